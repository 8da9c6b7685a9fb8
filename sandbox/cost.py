"""What a configuration costs, beside its chance: the figures a careful player weighs
(figures.SHOWN), worked out from the live odds (exact rationals, or floats with their bounds),
each with its own bound. One function per figure, under the figure's name (`@computes`), but
for a solver's column shown as it is (figures.COLUMNS, by the same name), which needs none; a
figure may read others from `figures`, which computes each once, when it is first asked for.

A quotient's bound follows from its parts':
|a/b - a'/b'| <= (|a - a'| + |a'/b'| |b - b'|) / (|b'| - |b - b'|).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction

from .figures import SHOWN, TABLE_LIMIT_WORD, TIED, balance_column
from .money import LiveOdds, cents

_WON, _LOST = "Won", "Lost"
# A float's own rounding in the few operations here, beside the bounds of its parts.
_SLACK = 1e-12
# The bounds of the parts, given to 1e-16 or so, each taken a little wider for the rounding of
# the sums and products that make a figure of them.
_BOUND_ROUNDING = 1e-9


@dataclass(frozen=True)
class Figure:
    value: object  # a Fraction where the odds are exact, else a float
    bound: float  # how far the exact value may lie from it (0: exact)

    def __float__(self) -> float:
        return float(self.value)


@dataclass(frozen=True)
class Cost:
    """The figures of figures.SHOWN by name (a Figure, None where there is none, or a plain
    amount), each also an attribute: cost.net."""

    figures: dict
    flat: bool  # these are the figures of flat betting of the base unit

    def __getattr__(self, name):
        figures = self.__dict__.get("figures")
        if figures is not None and name in figures:
            return figures[name]
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")


def _bound(odds: LiveOdds, name: str) -> float:
    return 0.0 if odds.bounds is None else odds.bounds[name]


def _figure(value, bound, exact: bool) -> Figure:
    if exact:
        return Figure(value, 0.0)
    return Figure(value, bound * (1 + _BOUND_ROUNDING) + _SLACK * (1 + abs(float(value))))


def _ratio(a: Figure, b: Figure, exact: bool) -> Figure | None:
    """a / b with its bound, or None where b may be 0."""
    if b.value == 0 or not abs(float(b.value)) > b.bound:
        return None
    value = a.value / b.value
    bound = (a.bound + abs(float(value)) * b.bound) / (abs(float(b.value)) - b.bound)
    return _figure(value, bound if math.isfinite(bound) else math.inf, exact)


def _start(odds: LiveOdds):
    """The initial balance as the figures count it: in whole cents, a Fraction where they are
    exact (a float amount would make an exact figure a float)."""
    if odds.bounds is None:
        return Fraction(cents(odds.initial_balance), 100)
    return odds.initial_balance


def _column(odds: LiveOdds, name: str) -> Figure:
    """A solver's figure as it is, with its bound."""
    return Figure(odds.figures[name], _bound(odds, name))


def _net_where(odds: LiveOdds, word: str) -> Figure:
    """E[net; word]: the balances where the session ends with `word`, less the start there."""
    start, p = _start(odds), _column(odds, word)
    balance = balance_column(word)
    return _figure(
        odds.figures[balance] - start * p.value,
        _bound(odds, balance) + abs(start) * p.bound,
        odds.bounds is None,
    )


# --- the figures, by name -------------------------------------------------------------------------

COMPUTE: dict = {}  # figure name -> its function (odds, figures) -> Figure, None or an amount


def computes(function):
    COMPUTE[function.__name__] = function
    return function


class _Figures(dict):
    """The figures of one odds, each computed once, when it is first asked for."""

    def __init__(self, odds: LiveOdds):
        super().__init__()
        self.odds = odds

    def __missing__(self, name):
        compute = COMPUTE.get(name)
        if compute is None:  # a solver's column shown as it is, with its bound
            value = self[name] = _column(self.odds, name)
        else:
            value = self[name] = compute(self.odds, self)
        return value


@computes
def won(odds, figures):
    return _column(odds, _WON)


@computes
def net(odds, figures):
    return _figure(
        odds.expected_balance - _start(odds),
        _bound(odds, "expected_balance"),
        odds.bounds is None,
    )


@computes
def per_staked(odds, figures):
    return _ratio(figures["net"], figures["staked"], odds.bounds is None)


@computes
def staked(odds, figures):
    return _column(odds, "expected_staked")


@computes
def average_win(odds, figures):
    return _ratio(_net_where(odds, _WON), figures["won"], odds.bounds is None)


@computes
def average_rest(odds, figures):
    exact = odds.bounds is None
    won_net, total = _net_where(odds, _WON), figures["net"]
    rest_net = _figure(total.value - won_net.value, total.bound + won_net.bound, exact)
    p_won = figures["won"]
    return _ratio(rest_net, Figure(1 - p_won.value, p_won.bound), exact)


def _average_of(odds, word) -> Figure | None:
    """The net result of the sessions that end with `word`, on average; None where none may."""
    return _ratio(_net_where(odds, word), _column(odds, word), odds.bounds is None)


@computes
def average_lost(odds, figures):
    return _average_of(odds, _LOST)


@computes
def average_tied(odds, figures):
    """A tie ends where it started: its net result is 0, wherever there is one."""
    p = _column(odds, TIED)
    if p.value == 0 or not abs(float(p.value)) > p.bound:
        return None
    return Figure(0, 0.0)


@computes
def average_table_limit(odds, figures):
    return _average_of(odds, TABLE_LIMIT_WORD)


@computes
def table_limit(odds, figures):
    return _column(odds, TABLE_LIMIT_WORD)


@computes
def half_limit(odds, figures):
    return odds.max_loss / 2


@computes
def spins(odds, figures):
    return _column(odds, "expected_spins")


def cost_of(odds: LiveOdds) -> Cost:
    figures = _Figures(odds)
    return Cost({s.name: figures[s.name] for s in SHOWN}, flat=odds.flat)


def shown_bounds(cost: Cost | None, names) -> list:
    """The bounds of these figures of a cost, where it has them."""
    if cost is None:
        return []
    found = (cost.figures[name] for name in names)
    return [f.bound for f in found if isinstance(f, Figure)]
