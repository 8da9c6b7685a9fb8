"""The host's random wheel, emulated: a fair single-zero wheel from one seeded generator.

spin_wheel is the simulator's innermost call, so it does nothing but draw: six random bits,
redrawn when they exceed 36, give each of the 37 pockets exactly the same chance. The emulated
host reseeds the wheel at every reset, with the reset's seed.
"""

import random

from emulated_host import host as _host

_wheel = random.Random()
_draw_bits = _wheel.getrandbits


def spin_wheel():
    while True:
        pocket = _draw_bits(6)
        if pocket < 37:
            return pocket


def seed(n=None):
    """Reseeds the wheel; the same seed gives the same spins. None seeds from the system."""
    _wheel.seed(n)


_host.add_wheel(__name__, seed)
