"""The sandbox behind `./run play`: a live session of the strategy on an emulated table, the
success estimates with a progress bar, and the exact odds that the estimates are measured against.

    cli           the command line: play, estimate, optimal, odds, grid
    options       the options' values and limits, and the OptionError that names a refused one
    commands      each command, computing one report (a dataclass)
    render        every report as text or JSON, in one place
    play          one live session on the emulated host, written into a session folder
    estimates     the module's estimates, counted as they run, beside the exact figures
    solver        the odds of a configuration, from the solver that suits its size
    exact_live    the exact outcome distribution of a live session on a fair wheel
    fast_live     the same in floating point at any size, with a proven bound on every figure
    exact_offline the exact success probability of the offline progression
    interval      the spread of an estimate around an exact probability
    charts        the success-against-base-unit chart

Pure Python around the real built modules; nothing here ships with them.
"""

import os as _os
import sys as _sys

# The emulated host must come first, ahead of the real pyautogui installed in the environment,
# before anything here imports a host module.
HOST_DIR = _os.path.join(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__))), "host")
if _sys.path[:1] != [HOST_DIR]:
    if HOST_DIR in _sys.path:
        _sys.path.remove(HOST_DIR)
    _sys.path.insert(0, HOST_DIR)
