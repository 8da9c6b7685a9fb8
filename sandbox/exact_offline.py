"""The exact success probability of the offline progression that Tall_Heron_Simulator plays,
and the expected final balance of one such session, on a fair single-zero wheel.

The progression stakes 1, 2, 4, ... rounded base units u until a win, and a win after any number
of losses gains u. So a session is a run of progressions from the balances B = I, I + u,
I + 2u, ... below the target, and the progression from B fails only when its first m stakes all
lose, m being the number of doubled stakes that fit above the loss floor F from B: the largest m
with (2**m - 1) * u <= B - F. With q = 19/37 the chance of a losing spin,

    P(yes) = product over the progressions of (1 - q**m).

That formula holds where the amounts are ints, whose arithmetic is exact. With floats the
simulator's balance gathers rounding errors, different along every path, that decide the bound
tests wherever the exact value sits on a bound. Float operations are monotone, and so is the
session in its balance (a higher balance fits at least as many stakes and is at least as near the
target, spin for spin), so every balance the simulator can hold at the start of its n-th
progression lies between the lowest and the highest that the float operations give from the
bounds of the (n-1)-th, and the figures lie between those of the two extreme balances. Where both
fit the same stakes at every progression the two bounds meet and the figure is exact.

Where they do not (a balance that sits on a bound after float noise), every balance that the
simulator can hold at the start of a progression is followed with its probability, in float64,
all the balances of one progression at once: the figures then carry a proven bound on their
rounding. The dynamic programming over every balance and stake, in exact integers, stays as the
reference for small sessions.

Each method has a limit on the work it takes on (stakes, progressions, balances followed), and
raises TooLarge beyond it rather than grow in memory or time: `solver.offline_odds` picks the
method and the sandbox then says that the figure is left out.
"""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction

from model import offline as rules

WINNING = rules.WINNING_POCKETS  # the results 1 to 18
LOSING = rules.LOSING_POCKETS  # 0 and 19 to 36
POCKETS = WINNING + LOSING

DEFAULT_MAX_STATES = 400_000
# The product formula's exact figures grow by about 5 bits for every stake that can be lost.
MAX_FORMULA_STAKES = 200_000
_FLOAT_SCALE = 2**1074  # every finite float times this is an integer


class TooLarge(Exception):
    def __init__(self, what: str):
        super().__init__(what)


@dataclass(frozen=True)
class OfflineOdds:
    probability: Fraction  # of the answer "yes"
    expected_balance: Fraction  # final balance of a session
    method: str  # "product formula", "bracketed progressions" or "dynamic programming"
    states: int  # balances and stakes followed (the progressions, for the formula)
    # Half the width of the bracket that holds the exact figure (0: the figure is exact).
    probability_bound: Fraction = Fraction(0)
    balance_bound: Fraction = Fraction(0)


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
        fail = q**m
        survive = 1 - fail
        lost = (2**m - 1) * u
        # Sessions failing at the i-th of these progressions end at balance + i*u - lost.
        geometric = _sum_powers(survive, count)
        weighted = _sum_index_powers(survive, count)
        expected += probability * fail * ((balance - lost) * geometric + u * weighted)
        probability *= survive**count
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
    return (1 - x**n) / (1 - x)


def _sum_index_powers(x: Fraction, n: int) -> Fraction:
    """0*x**0 + 1*x**1 + ... + (n-1)*x**(n-1)."""
    if x == 1:
        return Fraction(n * (n - 1), 2)
    return (x - n * x**n + (n - 1) * x ** (n + 1)) / (1 - x) ** 2


def dynamic_programming(
    base_unit, initial_balance, goal, max_loss, *, max_states=DEFAULT_MAX_STATES
) -> OfflineOdds:
    """The exact figures for any amounts, over the very numbers the simulator computes.

    A state is the simulator's (balance, bet_amount) before a spin, moved by the rules' own
    offline step; its figures are integers over 37**depth (and over 2**1074 for the balance), so
    that no fraction is reduced on the way.
    """
    start = rules.offline_start(base_unit, initial_balance)
    if rules.stake_never_ends(start[1]):
        return _no_spin(initial_balance, goal)

    powers = [1]

    def power(n):
        while len(powers) <= n:
            powers.append(powers[-1] * POCKETS)
        return powers[n]

    figures = {}  # state -> (yes numerator, balance numerator, depth)
    stack = [(start, False)]
    followed = 0
    while stack:
        state, expanded = stack.pop()
        if state in figures and not expanded:
            continue
        if not rules.offline_goes_on(state, initial_balance, goal, max_loss):
            yes = int(rules.offline_answer(state, initial_balance, goal) == "yes")
            figures[state] = (yes, int(Fraction(state[0]) * _FLOAT_SCALE), 0)
            continue
        moves = rules.offline_moves(state, base_unit)
        if expanded:
            depth = 1 + max(figures[following][2] for _, following in moves)
            yes = balance = 0
            for pockets, following in moves:
                yes_f, balance_f, depth_f = figures[following]
                scale = pockets * power(depth - 1 - depth_f)
                yes += yes_f * scale
                balance += balance_f * scale
            figures[state] = (yes, balance, depth)
            continue
        followed += 1
        if followed > max_states:
            raise TooLarge(f"more than {max_states} states")
        stack.append((state, True))
        for _, following in moves:
            if following not in figures:
                stack.append((following, False))
    yes, balance, depth = figures[start]
    return OfflineOdds(
        Fraction(yes, power(depth)),
        Fraction(balance, power(depth) * _FLOAT_SCALE),
        "dynamic programming",
        followed,
    )


# The final balances of the two extreme sessions differ by float noise alone when they fit the
# same stakes: a bracket this narrow is printed as it is rather than followed state by state.
BALANCE_SLACK = Fraction(1, 10**9)
MAX_PROGRESSIONS = 2_000_000
# The float masses: balances and stakes followed (each costs some 25 ns, array-wise), and
# progressions (each some 100 us of the interpreter's own): about a second at most.
MAX_MASS_STATES = 20_000_000
MAX_MASS_PROGRESSIONS = 12_000
# The bracket's exact sums: 2,000 progressions of 10 stakes (a sum of 2e7) take half a second,
# 10,000 of 5 (2.5e8) fifteen seconds.
MAX_BRACKET_WORK = 40_000_000


def _progression(state, base_unit, fits, length=None):
    """The simulator's float operations along one progression from a state, by the rules' own
    step (model.offline): the number of stakes that fit the floor (the target is not tested),
    the balance after each of them is lost and the balance after a win at each level. With a
    length, that many stakes are followed whether they fit or not."""
    count = 0
    lost = [state[0]]
    won = []
    while fits(state) if length is None else count < length:
        (_, after_win), (_, state) = rules.offline_moves(state, base_unit)
        won.append(after_win[0])
        lost.append(state[0])
        count += 1
    return count, lost, won


def bracketed(base_unit, initial_balance, goal, max_loss, *, closed_only=False):
    """Exact bounds on the figures of the simulator's float session, one progression at a time:
    the lowest and the highest balance it can hold at the start of each progression. With
    closed_only, None as soon as the two bounds fit different stakes (the probability's bracket
    would not close), before the long exact sums."""
    _, stake = rules.offline_start(base_unit, initial_balance)
    if rules.stake_never_ends(stake):
        return _no_spin(initial_balance, goal)
    target = initial_balance + goal

    def fits(state):
        return rules.offline_fits(state, initial_balance, max_loss)

    steps = []  # (low, high, stakes fitting from low, from high, low's losses, high's losses)
    stakes = work = 0
    low = high = initial_balance
    while True:
        if rules.offline_reached(low, initial_balance, goal):
            steps.append((low, high, 0, 0, None, None))
            break
        m_low, lost_low, won_low = _progression((low, stake), base_unit, fits)
        m_high, lost_high, won_high = _progression((high, stake), base_unit, fits)
        if m_high > m_low:  # the low balance followed along the longer paths too
            _, lost_low, won_low = _progression((low, stake), base_unit, fits, m_high)
        if closed_only and (m_low != m_high or high >= target):
            return None
        steps.append((low, high, m_low, m_high, lost_low, lost_high))
        # The exact sums below, one per progression, are over 37**(the stakes after it): their
        # cost grows with the sum of those stakes over the progressions.
        stakes += m_high
        work += stakes
        if work > MAX_BRACKET_WORK:
            raise TooLarge(
                f"more than {MAX_BRACKET_WORK} stakes summed over the bracketed progressions"
            )
        if m_high == 0 or len(steps) > MAX_PROGRESSIONS:
            if m_high:
                raise TooLarge(f"more than {MAX_PROGRESSIONS} progressions")
            break
        low, high = min(won_low[:m_high]), max(won_high[:m_high])

    # Backwards, in integers over 37**T (probabilities) and 37**T * 2**1074 (balances), T the
    # stakes of the high balance from here on: so the candidates of a step share a denominator.
    p_low = p_high = 1  # numerators of the figures of the step after the current one
    e_low = e_high = 0
    power = 1  # 37 ** T of the step after
    total = 0
    for low, high, m_low, m_high, lost_low, lost_high in reversed(steps):
        if low >= target:
            p_low = p_high = 1
            e_low, e_high = _scaled(low), _scaled(high)
            power, total = 1, 0
            continue
        top = POCKETS**m_high

        def chance(m, m_high=m_high):  # of surviving m losing chances, over 37**m_high
            return (POCKETS**m - LOSING**m) * POCKETS ** (m_high - m)

        def fail(m, m_high=m_high):  # of losing all m, over 37**m_high
            return LOSING**m * POCKETS ** (m_high - m)

        new_p_low = chance(m_low) * p_low if m_low else 0
        new_p_high = top * power if high >= target else chance(m_high) * p_high
        lows = [
            chance(m) * e_low + fail(m) * power * _scaled(lost_low[m])
            for m in range(m_low, m_high + 1)
        ]
        highs = [
            chance(m) * e_high + fail(m) * power * _scaled(lost_high[m])
            for m in range(m_low, m_high + 1)
        ]
        if high >= target:
            lows.append(top * power * _scaled(target))
            highs.append(top * power * _scaled(high))
        p_low, p_high = new_p_low, new_p_high
        e_low, e_high = min(lows), max(highs)
        power *= top
        total += m_high
    probability = (Fraction(p_low, power), Fraction(p_high, power))
    balance = (Fraction(e_low, power * _FLOAT_SCALE), Fraction(e_high, power * _FLOAT_SCALE))
    return OfflineOdds(
        sum(probability) / 2,
        sum(balance) / 2,
        "bracketed progressions",
        len(steps),
        (probability[1] - probability[0]) / 2,
        (balance[1] - balance[0]) / 2,
    )


def _scaled(value) -> int:
    return int(Fraction(value) * _FLOAT_SCALE)


_UNIT_ROUNDOFF = 2.0**-53


def float_masses(
    base_unit, initial_balance, goal, max_loss, *, max_states=MAX_MASS_STATES
) -> OfflineOdds:
    """The simulator's float session followed progression by progression: every distinct balance
    at the start of a progression with its probability, in float64, and a proven bound on the
    rounding of the figures (sums and products of nonnegative terms only). All the balances of a
    progression take each step at once, by the rules' own step (model.offline) on an array.
    TooLarge beyond max_states states (a balance and a stake) followed: memory and time grow
    with the states, never beyond that."""
    import numpy as np

    _, stake = rules.offline_start(base_unit, initial_balance)
    if rules.stake_never_ends(stake):
        return _no_spin(initial_balance, goal)
    if float(initial_balance) != initial_balance:
        raise TooLarge("an initial balance beyond float64")
    win, lose = WINNING / POCKETS, LOSING / POCKETS
    balances = np.array([initial_balance], dtype=float)
    masses = np.array([1.0])
    yes = 0.0
    final = 0.0  # sum of mass times final balance
    magnitude = 0.0  # sum of mass times |final balance|, for the bound
    depth = 0  # rounding steps that any mass has been through
    progressions = 0
    followed = 0
    while len(balances):
        progressions += 1
        if progressions > MAX_MASS_PROGRESSIONS:
            raise TooLarge(f"more than {MAX_MASS_PROGRESSIONS} progressions")
        done = rules.offline_reached(balances, initial_balance, goal)
        if done.any():
            yes += masses[done].sum()
            final += (masses[done] * balances[done]).sum()
            magnitude += (masses[done] * np.abs(balances[done])).sum()
            balances, masses = balances[~done], masses[~done]
            if not len(balances):
                break
        # The balances are ascending, and every step is monotone in the balance: the balances
        # whose next stake fits are a suffix, so each level works on a slice of the one before.
        successors, weights = [], []
        state, chance = (balances, stake), masses
        levels = 0
        while True:
            fits = rules.offline_fits(state, initial_balance, max_loss)
            cut = len(fits) - int(np.count_nonzero(fits))
            if cut:  # every stake so far lost and the next one does not fit
                final += float(chance[:cut] @ state[0][:cut])
                magnitude += float(chance[:cut] @ np.abs(state[0][:cut]))
            if cut == len(fits):
                break
            state, chance = (state[0][cut:], state[1]), chance[cut:]
            followed += len(chance)
            if followed > max_states:
                raise TooLarge(f"more than {max_states} states")
            (_, (after_win, _)), (_, state) = rules.offline_moves(state, base_unit)
            successors.append(after_win)
            weights.append(chance * win)
            chance = chance * lose
            levels += 1
        if not successors:
            break
        # Each level's balances are ascending (the step is monotone): a stable sort merges the
        # runs, then equal balances pool their masses.
        merged = np.concatenate(successors)
        order = np.argsort(merged, kind="stable")
        merged = merged[order]
        firsts = np.flatnonzero(np.concatenate(([True], merged[1:] != merged[:-1])))
        balances = merged[firsts]
        masses = np.add.reduceat(np.concatenate(weights)[order], firsts)
        terms = int(np.diff(np.append(firsts, len(merged))).max())
        depth += levels + 1 + terms
    # Every figure is a sum of nonnegative products, each through at most `depth` roundings and
    # the final sums: gamma_k of their magnitudes covers every rounding on the way.
    k = depth + 2 * progressions + 4
    gamma = k * _UNIT_ROUNDOFF / (1 - k * _UNIT_ROUNDOFF)
    margin = 1 + 1e-9
    return OfflineOdds(
        Fraction(float(yes)),
        Fraction(float(final)),
        "probability masses in floating point",
        progressions,
        Fraction(float(gamma * max(yes, 1e-300) * margin + 2.0**-1074)),
        Fraction(float(gamma * magnitude * margin + 2.0**-1074)),
    )
