"""The odds of one configuration, from the solver that suits it: the front that every command
asks (odds, grid, optimal, estimate), so that which method answers is decided in one place.

- The live session: exact rationals (`exact_live`) where the money process has few states or
  amounts that float64 does not carry as the session's own numbers; above that, floating point
  with a proven bound on every figure (`fast_live`). Both are limited to max_states states of
  the money process and raise TooLarge beyond it, before memory or time grows with them.
- The offline progression: the product formula for int amounts (exact), else the simulator's
  float balances bracketed progression by progression, else every float balance followed with
  its probability (`exact_offline`); each has its own limit and raises OfflineTooLarge beyond it.
"""

from __future__ import annotations

import contextlib

from . import exact_live, exact_offline, fast_live
from .exact_live import NotSolvable  # noqa: F401  (the chains did not have the expected shape)
from .exact_offline import OfflineOdds
from .exact_offline import TooLarge as OfflineTooLarge  # noqa: F401
from .fast_flat import FlatGrid
from .fast_grid import Grid, Unsuitable
from .money import (
    LIVE_MAX_STATES,
    LiveOdds,
    MoneyProcess,
    TooLarge,  # noqa: F401  (the live money process has more states than allowed)
)

EXACT_STATES = 3000  # up to this many states the exact rationals take well under a second


def live_odds(
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    max_color,
    la_partage,
    max_states=LIVE_MAX_STATES,
    exact_states=EXACT_STATES,
    progress=None,
    flat=False,
    steps=None,
) -> LiveOdds:
    """The outcome of one live session: in exact rationals where the states are at most
    exact_states (or the amounts are beyond float64), else in floating point with a proven bound
    on every figure. progress(total), where given, returns a callable told how many states each
    step solved, with a close(); it is asked for only where the floating-point route runs.
    flat: the same figures for flat betting of the base unit, the baseline of the progression.
    steps(name), where given, is a context that shows a step whose progress is not counted."""
    amounts = (base_unit, initial_balance, goal, max_loss)
    steps = steps or _unshown
    money = MoneyProcess(*amounts, max_color, la_partage, flat)
    try:
        with steps("laying out the states"):
            grid = FlatGrid(money, max_states) if flat else Grid(money, max_states)
    except Unsuitable:
        grid = None
    if grid is None or grid.states <= exact_states:
        return exact_live.live_odds(
            *amounts,
            max_color=max_color,
            la_partage=la_partage,
            max_states=max_states,
            flat=flat,
        )
    if flat:
        return fast_live.flat_odds(money, grid)
    return fast_live.grid_odds(money, grid, progress, steps)


def _unshown(name):
    return contextlib.nullcontext()


def offline_odds(base_unit, initial_balance, goal, max_loss) -> OfflineOdds:
    """The simulator's progression: exact for int amounts; for floats the bracket where it
    closes (its two ends then differ by float noise alone) within its limit, else the float
    masses."""
    amounts = (base_unit, initial_balance, goal, max_loss)
    if all(type(a) is int for a in amounts):
        return exact_offline.product_formula(*amounts)
    try:
        bracket = exact_offline.bracketed(*amounts, closed_only=True)
    except exact_offline.TooLarge:
        bracket = None
    if bracket is not None and bracket.balance_bound <= exact_offline.BALANCE_SLACK:
        return bracket
    return exact_offline.float_masses(*amounts)
