"""The outcome distribution of one live session in floating point, at any size, with a proven
bound on the error of every figure.

The money process is the one of `money`, which `exact_live` follows exactly (the same stakes,
half returns, stop tests and result words, evaluated on the same float64 numbers as Python
evaluates them), laid out on a grid of cells (`fast_grid`; flat betting's, `fast_flat`).

The linear system of the expected figures is then solved by elimination in the order of the chain
keys, from the lowest up (`fast_elimination`). A loss stays in its chain, a zero falls to a lower
chain, a win leads to the first cell of the chain one stake up: so when a chain is solved,
everything below it is known in terms of the pending first cells above (one per residue of the
keys modulo the stake), and its own first cell is eliminated in favour of the next one. The
factors are probabilities, the pivots at least 18/37: no growth, no cancellation. Every figure's
value is then checked against the equations themselves (`fast_bound`): the residual of each
equation is computed with integer weights (37 times the equation, so no weight is rounded) and a
bound on its own rounding, and the error at the start is at most the expected number of spins
from the start times the largest residual (the inverse of the transient matrix is nonnegative and
maps the ones to the expected spins).
"""

from __future__ import annotations

import contextlib

from .fast_bound import error_bounds
from .fast_elimination import Layout, solve
from .fast_flat import FlatGrid, flat_odds
from .fast_grid import Grid, no_spin, odds_of
from .money import LIVE_MAX_STATES, LiveOdds, MoneyProcess


def float_odds(
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    max_color,
    la_partage,
    max_states=LIVE_MAX_STATES,
    progress=None,
    flat=False,
) -> LiveOdds:
    """The floating-point route alone, at any size (the exact one is the reference)."""
    money = MoneyProcess(base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat)
    if flat:
        return flat_odds(money, FlatGrid(money, max_states))
    return grid_odds(money, Grid(money, max_states), progress)


def grid_odds(money, grid, progress=None, steps=None) -> LiveOdds:
    """The figures of a money process whose grid is laid out; steps(name), where given, a
    context that shows a step whose progress is not counted (the solve's is, by progress)."""
    if grid.start is None:
        return no_spin(money)
    steps = steps or (lambda name: contextlib.nullcontext())
    with steps("writing the equations"):
        system = grid.system()
        layout = Layout(system)
    tick = progress(grid.states) if progress is not None else None
    try:
        values = solve(system, tick, layout)
    finally:
        if tick is not None:
            tick.close()
    with steps("proving the error bounds"):
        bounds = error_bounds(system, values)
    return odds_of(money, grid.states, values[system.start], bounds)
