"""Fair baselines beside the strategy: the simplest ways of staking that a player could use under
the same goal, loss limit and table.

- Flat betting of the base unit: the same stake at every spin (its figures come from the live
  solvers, `solver.live_odds(..., flat=True)`).
- Flat betting of the stake that best reaches the goal: every stake that the table's chips make,
  that its colour maximum takes and that the loss limit lets be lost once, ranked here by its
  chance, the best (the smallest of equals) then solved as the base unit's is.
- One bet of the goal: the smallest stake the chips make that reaches the goal with one win, bet
  once.

Flat betting of a stake s is a walk on the balances: it plays while the balance can lose s above
the floor, so with the floor's slack L and the goal G it can lose A = floor(L / e) steps of e
and must win C = ceil(G / e), where e is the lattice the walk moves on. Without La Partage e = s
and the walk is the gambler's ruin, whose chance from A steps above ruin with A + C at the top is
(1 - r**A) / (1 - r**(A + C)), r = 19 / 18 (Feller, An Introduction to Probability Theory and
Its Applications I, 3rd ed., 1968, XIV.2). With La Partage a zero loses d = s - h(s), so e =
gcd(s, d) and the walk moves up s / e, down s / e or down d / e: a banded system, solved as one.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from model import live as rules

from .limit import Unsolvable, _greedy_valid, cents, half_return
from .money import TooLarge

POCKETS = rules.POCKETS
WIN = rules.COLOUR_POCKETS


def host_number(amount_cents: int):
    """An amount in cents as the host would pass it: whole amounts as ints."""
    return amount_cents // 100 if amount_cents % 100 == 0 else amount_cents / 100


def valid_stakes(max_loss, *, chips, max_color) -> np.ndarray:
    """Every stake (int cents) that the chips make, the colour maximum takes and the loss limit
    lets be lost once, increasing."""
    top = min(cents(round(max_loss, 2)), math.floor(round(max_color * 100, 6)))
    candidates = np.arange(1, max(top, 0) + 1, dtype=np.int64)
    return candidates[_greedy_valid(candidates, chips)]


def _ruin(a: np.ndarray, c: np.ndarray) -> np.ndarray:
    """The gambler's ruin on an even-money chance of a single-zero wheel: the chance of C steps
    up before A steps down, in a form that neither overflows nor cancels."""
    lr = math.log((POCKETS - WIN) / WIN)
    return np.exp(-c * lr) * np.expm1(-a * lr) / np.expm1(-(a + c) * lr)


def _la_partage_walk(up: int, down: int, a: int, c: int) -> float:
    """The chance that a walk from A, moving +up (18 in 37), -up (18) or -down (1), reaches A + C
    before it stands below `up` (where the stake no longer fits)."""
    from scipy.linalg import solve_banded

    top = a + c
    n = top - up  # unknowns: positions up .. top - 1
    if n <= 0:
        return 1.0 if a >= top else 0.0
    if a < up:
        return 0.0
    band = np.zeros((2 * up + 1, n))
    rhs = np.zeros(n)
    band[up] = POCKETS
    rows = np.arange(n)
    position = rows + up
    for weight, step in ((WIN, up), (WIN, -up), (1, -down)):
        target = position + step
        inside = (target >= up) & (target < top)
        # matrix[row, col] sits at band[up + row - col, col]
        col = target[inside] - up
        np.add.at(band, (up + rows[inside] - col, col), -weight)
        rhs[target >= top] += weight
    values = solve_banded((up, up), band, rhs, check_finite=False)
    return float(values[a - up])


def flat_chances(
    initial_balance, goal, max_loss, *, chips, max_color, la_partage, max_states=2_000_000
):
    """(stakes in cents, the chance of flat betting of each) at this table. With La Partage, a
    stake whose walk has more than max_states balances raises TooLarge, as the live solvers
    do."""
    stakes = valid_stakes(max_loss, chips=chips, max_color=max_color)
    loss_c, goal_c = cents(round(max_loss, 2)), cents(round(goal, 2))
    if not la_partage:
        return stakes, _ruin(loss_c // stakes, -(-goal_c // stakes))
    chances = np.empty(len(stakes))
    seen = {}
    for k, s in enumerate(stakes.tolist()):
        d = s - half_return(s)
        e = math.gcd(s, d) if d else s
        walk = (s // e, d // e, loss_c // e, -(-goal_c // e))
        if walk[2] + walk[3] > max_states:
            raise TooLarge(max_states)
        if walk not in seen:
            seen[walk] = _la_partage_walk(*walk)
        chances[k] = seen[walk]
    return stakes, chances


def best_flat_stake(
    initial_balance, goal, max_loss, *, chips, max_color, la_partage, max_states=2_000_000
):
    """The stake whose flat betting best reaches the goal, as the host passes amounts, and its
    chance; the smallest of equally good ones."""
    stakes, chances = flat_chances(
        initial_balance,
        goal,
        max_loss,
        chips=chips,
        max_color=max_color,
        la_partage=la_partage,
        max_states=max_states,
    )
    if not len(stakes):
        raise Unsolvable("no stake that the chips make fits the loss limit and the maximum")
    best = int(np.argmax(chances))
    return host_number(int(stakes[best])), float(chances[best])


@dataclass(frozen=True)
class OneBet:
    """One bet of the goal: exact figures."""

    stake: object  # as the host passes amounts
    chance: Fraction
    net: Fraction  # the expected net result
    staked: Fraction  # what is staked: the one stake
    spins: int = 1


def one_bet(initial_balance, goal, max_loss, *, chips, max_color, la_partage) -> OneBet:
    """The smallest stake the chips make that reaches the goal with one win, bet once; Unsolvable
    where the colour maximum or the loss limit does not take it."""
    goal_c = cents(round(goal, 2))
    stakes = valid_stakes(max_loss, chips=chips, max_color=max_color)
    reach = stakes[stakes >= goal_c]
    if not len(reach):
        largest = min(cents(round(max_loss, 2)), math.floor(round(max_color * 100, 6)))
        why = "the loss limit" if cents(round(max_loss, 2)) <= largest else "the colour maximum"
        raise Unsolvable(f"no single stake reaches the goal within {why}")
    s = int(reach[0])
    stake = Fraction(s, 100)
    kept = Fraction(half_return(s), 100) if la_partage else Fraction(0)
    zero = 1 if la_partage else 0
    lose = POCKETS - WIN - zero
    net = (WIN * stake - lose * stake - zero * (stake - kept)) / POCKETS
    return OneBet(host_number(s), Fraction(WIN, POCKETS), net, stake)
