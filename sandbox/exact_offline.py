"""The exact success probability of the offline progression that Tall_Heron_Simulator plays,
and the expected final balance of one such session, on a fair single-zero wheel.

The progression stakes 1, 2, 4, ... rounded base units u until a win, and a win after any number
of losses gains u. So a session is a run of progressions from the balances B = I, I + u,
I + 2u, ... below the target, and the progression from B fails only when its first m stakes all
lose, m being the number of doubled stakes that fit above the loss floor F from B: the largest m
with (2**m - 1) * u <= B - F. With q = 19/37 the chance of a losing spin,

    P(yes) = product over the progressions of (1 - q**m).

That formula holds where the amounts are ints, whose arithmetic is exact. With floats the
simulator's balance gathers rounding errors that decide the bound tests wherever the exact value
sits on a bound, so there the same session is followed by dynamic programming over every balance
and stake that the simulator's own float operations can produce.
"""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction

POCKETS = 37
WINNING = 18  # the results 1 to 18
LOSING = POCKETS - WINNING  # 0 and 19 to 36

DEFAULT_MAX_STATES = 400_000
# The product formula's exact figures grow by about 5 bits for every stake that can be lost.
MAX_FORMULA_STAKES = 200_000
_FLOAT_SCALE = 2 ** 1074  # every finite float times this is an integer


class TooLarge(Exception):
    def __init__(self, what: str):
        super().__init__(what)


@dataclass(frozen=True)
class OfflineOdds:
    probability: Fraction  # of the answer "yes"
    expected_balance: Fraction  # final balance of a session
    method: str  # "product formula" or "dynamic programming"
    states: int  # balances and stakes followed (the progressions, for the formula)


def offline_odds(base_unit, initial_balance, goal, max_loss, *,
                 max_states=DEFAULT_MAX_STATES) -> OfflineOdds:
    amounts = (base_unit, initial_balance, goal, max_loss)
    if all(type(a) is int for a in amounts):
        return product_formula(*amounts)
    return dynamic_programming(*amounts, max_states=max_states)


def _no_spin(initial_balance, goal) -> OfflineOdds:
    reached = initial_balance >= initial_balance + goal
    return OfflineOdds(Fraction(int(reached)), Fraction(initial_balance), "no spin", 0)


def product_formula(base_unit: int, initial_balance: int, goal: int, max_loss: int) -> OfflineOdds:
    """The exact figures for int amounts, one factor per progression, grouped by m."""
    u = round(base_unit, 2)
    if u <= 0:
        return _no_spin(initial_balance, goal)  # the simulator plays no spin with such a stake
    target = initial_balance + goal
    floor = initial_balance - max_loss
    q = Fraction(LOSING, POCKETS)

    probability = Fraction(1)  # that every progression so far survived
    expected = Fraction(0)  # contributions of the sessions that already failed
    progressions = 0
    stakes = 0
    balance = initial_balance
    while balance >= floor + u and balance < target:
        m = _stakes_that_fit(balance - floor, u)
        # The progressions from here on that fit the same m stakes, and stay below the target.
        same_m = (((2 ** (m + 1) - 1) * u - (balance - floor)) + u - 1) // u
        below_target = (target - balance + u - 1) // u
        count = min(same_m, below_target)
        stakes += m * count
        if stakes > MAX_FORMULA_STAKES:
            raise TooLarge(f"more than {MAX_FORMULA_STAKES} stakes in the product formula")
        fail = q ** m
        survive = 1 - fail
        lost = (2 ** m - 1) * u
        # Sessions failing at the i-th of these progressions end at balance + i*u - lost.
        geometric = _sum_powers(survive, count)
        weighted = _sum_index_powers(survive, count)
        expected += probability * fail * ((balance - lost) * geometric + u * weighted)
        probability *= survive ** count
        progressions += count
        balance += count * u
    reached = balance >= target
    if not reached:
        # No stake fits at all: the session ends here with the balance it has.
        expected += probability * balance
        return OfflineOdds(Fraction(0), expected, "product formula", progressions)
    expected += probability * balance
    return OfflineOdds(probability, expected, "product formula", progressions)


def _stakes_that_fit(room: int, u: int) -> int:
    """The largest m with (2**m - 1) * u <= room."""
    m = 0
    while (2 ** (m + 1) - 1) * u <= room:
        m += 1
    return m


def _sum_powers(x: Fraction, n: int) -> Fraction:
    """x**0 + x**1 + ... + x**(n-1)."""
    if x == 1:
        return Fraction(n)
    return (1 - x ** n) / (1 - x)


def _sum_index_powers(x: Fraction, n: int) -> Fraction:
    """0*x**0 + 1*x**1 + ... + (n-1)*x**(n-1)."""
    if x == 1:
        return Fraction(n * (n - 1), 2)
    return (x - n * x ** n + (n - 1) * x ** (n + 1)) / (1 - x) ** 2


def dynamic_programming(base_unit, initial_balance, goal, max_loss, *,
                        max_states=DEFAULT_MAX_STATES) -> OfflineOdds:
    """The exact figures for any amounts, over the very numbers the simulator computes.

    A state is (balance, losses since the last win); its figures are integers over 37**depth
    (and over 2**1074 for the balance), so that no fraction is reduced on the way.
    """
    first_stake = round(base_unit, 2)
    if first_stake <= 0:
        return _no_spin(initial_balance, goal)
    stakes = [first_stake]

    def stake(level):
        while len(stakes) <= level:
            stakes.append(2 * stakes[-1])
        return stakes[level]

    def goes_on(balance, level):
        return (balance >= initial_balance - max_loss + stake(level)
                and balance < initial_balance + goal)

    powers = [1]

    def power(n):
        while len(powers) <= n:
            powers.append(powers[-1] * POCKETS)
        return powers[n]

    figures = {}  # state -> (yes numerator, balance numerator, depth)
    start = (initial_balance, 0)
    stack = [(start, False)]
    followed = 0
    while stack:
        state, expanded = stack.pop()
        if state in figures and not expanded:
            continue
        balance, level = state
        if not goes_on(balance, level):
            yes = int(balance >= initial_balance + goal)
            figures[state] = (yes, int(Fraction(balance) * _FLOAT_SCALE), 0)
            continue
        debited = balance - stake(level)
        won = (debited + stake(level) * 2, 0)
        lost = (debited, level + 1)
        if expanded:
            yes_w, bal_w, depth_w = figures[won]
            yes_l, bal_l, depth_l = figures[lost]
            depth = 1 + max(depth_w, depth_l)
            scale_w = WINNING * power(depth - 1 - depth_w)
            scale_l = LOSING * power(depth - 1 - depth_l)
            figures[state] = (yes_w * scale_w + yes_l * scale_l,
                              bal_w * scale_w + bal_l * scale_l, depth)
            continue
        followed += 1
        if followed > max_states:
            raise TooLarge(f"more than {max_states} states")
        stack.append((state, True))
        for following in (won, lost):
            if following not in figures:
                stack.append((following, False))
    yes, balance, depth = figures[start]
    return OfflineOdds(Fraction(yes, power(depth)),
                       Fraction(balance, power(depth) * _FLOAT_SCALE),
                       "dynamic programming", followed)
