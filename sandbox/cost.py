"""What a configuration costs, beside its chance: the figures a careful player weighs, worked out
from the live odds (exact rationals, or floats with their bounds), each with its own bound.

The expected net result per session and per unit staked, the average win of a session that is
won and the average result of the rest, the average loss of a "Lost" session, the chance of
losing more than half the loss limit, and the expected spins. A quotient's bound follows from
its parts': |a/b - a'/b'| <= (|a - a'| + |a'/b'| |b - b'|) / (|b'| - |b - b'|).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

from .exact_live import LiveOdds

_WON, _LOST = "Won", "Lost"
# A float's own rounding in the few operations here, beside the bounds of its parts.
_SLACK = 1e-12


@dataclass(frozen=True)
class Figure:
    value: object  # a Fraction where the odds are exact, else a float
    bound: float  # how far the exact value may lie from it (0: exact)

    def __float__(self) -> float:
        return float(self.value)


@dataclass(frozen=True)
class Cost:
    won: Figure  # the probability of "Won"
    net: Figure  # the expected net result of one session
    staked: Figure  # the expected total staked in one session
    per_staked: Figure | None  # net per unit staked; None where nothing is staked
    average_win: Figure | None  # the net result of a session that is won, on average
    average_rest: Figure | None  # the net result of the sessions that are not won, on average
    average_lost: Figure | None  # the net result of a "Lost" session, on average
    deep_loss: Figure  # the probability of losing more than half the loss limit
    spins: Figure  # the expected settled spins
    half_limit: object  # half the loss limit, the deep loss's threshold
    flat: bool  # these are the figures of flat betting of the base unit


def _bound(odds: LiveOdds, name: str) -> float:
    return 0.0 if odds.bounds is None else odds.bounds[name]


def _figure(value, bound, exact: bool) -> Figure:
    if exact:
        return Figure(value, 0.0)
    return Figure(value, bound * (1 + 1e-9) + _SLACK * (1 + abs(float(value))))


def _ratio(a: Figure, b: Figure, exact: bool) -> Figure | None:
    """a / b with its bound, or None where b may be 0."""
    if b.value == 0 or not abs(float(b.value)) > b.bound:
        return None
    value = a.value / b.value
    bound = (a.bound + abs(float(value)) * b.bound) / (abs(float(b.value)) - b.bound)
    return _figure(value, bound if math.isfinite(bound) else math.inf, exact)


def cost_of(odds: LiveOdds) -> Cost:
    exact = odds.bounds is None
    start = odds.initial_balance
    p_won = Figure(odds.probabilities[_WON], _bound(odds, _WON))
    p_lost = Figure(odds.probabilities[_LOST], _bound(odds, _LOST))
    balance_bound = _bound(odds, "expected_balance")
    net = _figure(odds.expected_balance - start, balance_bound, exact)
    staked = Figure(odds.expected_staked, _bound(odds, "expected_staked"))
    # E[net; "Won"] and E[net; "Lost"]: the balances where it is won (lost), less the start there.
    won_net = _figure(
        odds.won_balance - start * p_won.value,
        _bound(odds, "won_balance") + abs(start) * p_won.bound,
        exact,
    )
    lost_net = _figure(
        odds.lost_balance - start * p_lost.value,
        _bound(odds, "lost_balance") + abs(start) * p_lost.bound,
        exact,
    )
    rest_net = _figure(net.value - won_net.value, net.bound + won_net.bound, exact)
    not_won = Figure(1 - p_won.value, p_won.bound)
    return Cost(
        won=p_won,
        net=net,
        staked=staked,
        per_staked=_ratio(net, staked, exact),
        average_win=_ratio(won_net, p_won, exact),
        average_rest=_ratio(rest_net, not_won, exact),
        average_lost=_ratio(lost_net, p_lost, exact),
        deep_loss=Figure(odds.deep_loss, _bound(odds, "deep_loss")),
        spins=Figure(odds.expected_spins, _bound(odds, "expected_spins")),
        half_limit=odds.max_loss / 2,
        flat=odds.flat,
    )
