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

import math
from dataclasses import dataclass
from fractions import Fraction

from model import offline as rules

WINNING = rules.WINNING_POCKETS  # the results 1 to 18
LOSING = rules.LOSING_POCKETS  # 0 and 19 to 36
POCKETS = WINNING + LOSING

BRACKET_MAX_STATES = 400_000  # the bracket's limit on the balances and stakes it follows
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
    if rules.stake_never_ends(u):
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
    base_unit, initial_balance, goal, max_loss, *, max_states=BRACKET_MAX_STATES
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
# The float masses: balances and stakes followed, and progressions. Measured on this machine
# (15 cores, shared): a state moved in a lattice costs some 3 ns, one followed one by one some
# 25 ns, a progression some 150 us of the interpreter's own. Salon Rouge 0.01/1000/100/990
# (1,990,434 live states; 10,002 progressions, 2.0e8 states, 1.7e5 of them one by one) takes
# 1.0 to 2.0 s, 0.2/9000/2000/8990 (1,947,613 live states; 10,002 progressions, 3.3e8 states)
# 2.2 to 2.6 s. The limits keep one figure within about 4 s, whatever the amounts.
MAX_MASS_STATES = 1_000_000_000
MAX_SINGLE_STATES = 20_000_000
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
_SMALLEST_NORMAL = 2.0**-1022
# A lattice splits into at most this many lattices of a wider spacing in one progression; beyond
# that, or where a move takes its balances out of one binade, they are followed one by one.
_MAX_SPLIT = 64
# A pooling grid holds at most this many slots per balance (plus a few), else the balances sort.
_GRID_SLACK = 4


class _Lattice:
    """Balances base + j * spacing for j = 0, 1, ..., len(mass) - 1, with their masses. Every
    one whose mass is not 0 is a float that the simulator can hold, and so are the first and the
    last (trimmed so); spacing is a power of two; count: the slots with mass; index: the slot
    of the first balance in the lattice it was cut from."""

    __slots__ = ("base", "spacing", "mass", "count", "index")

    def __init__(self, base, spacing, mass, count, index=0):
        self.base, self.spacing, self.mass, self.count = base, spacing, mass, count
        self.index = index

    @property
    def top(self):
        return self.base + (len(self.mass) - 1) * self.spacing

    def values(self, base=None):
        """The balances (from another first balance, translated), exact where a mass is held:
        j * spacing is a power of two times an int, and a sum that is a float is exact."""
        import numpy as np

        return (self.base if base is None else base) + np.arange(len(self.mass)) * self.spacing


def _trimmed(base, spacing, mass, offset=0, step=1):
    """The lattice of mass[offset::step] (balances base + (offset + j*step) * spacing), without
    the slots at either end that hold no mass; None if none holds any."""
    import numpy as np

    view = mass[offset::step] if step > 1 or offset else mass
    held = np.flatnonzero(view)
    if not len(held):
        return None
    first, last = int(held[0]), int(held[-1])
    index = offset + first * step
    return _Lattice(
        base + index * spacing, spacing * step, view[first : last + 1], len(held), index
    )


# _POWERS[e] == 2.0**e over the exponents that normal floats and their units in the last place
# take (negative indices count from the end of the list, as the negative exponents do; 2**1024
# is past the floats: inf).
_POWERS = [math.ldexp(1.0, e) if e < 1024 else math.inf for e in range(1025)]
_POWERS += [math.ldexp(1.0, e) for e in range(-1075, 0)]


def _translation(x, c, out_lo, out_hi, spacing):
    """How the move y = fl(x + c) treats a lattice whose lowest balance x gives out_lo and whose
    highest gives out_hi: 1 when it translates every balance of the lattice by the same exact
    amount (out_lo - x); m > 1 when it does so on each of the m lattices of m times the spacing
    that the lattice splits into (each to be asked again); 0 when not shown here.

    Why: rounding is monotone, so fl(v_lo) > 2**(e-1) and fl(v_hi) < 2**e (both strict) put
    every exact sum v = x' + c of the lattice inside the open binade (2**(e-1), 2**e), whose
    floats are the multiples of u = 2**(e-53) (2**e included), so the move rounds v to the
    nearest multiple of u, a tie to the even one. A balance x' = x + t*s of the lattice (spacing
    s, a power of two) has v' = v + t*s: for s >= 2u the nearest multiple, and in a tie the even
    one, move by t*s as well; for s == u the same holds unless v is a tie (its error exactly u/2,
    found exactly by the two-sum below). Otherwise the lattices of spacing u (2u after a tie)
    through each residue are asked again, each with its own lowest balance."""
    if not (_SMALLEST_NORMAL <= out_lo and out_hi < math.inf):
        return 0
    fraction, e = math.frexp(out_lo)
    if fraction == 0.5 or out_hi >= _POWERS[e]:
        return 0
    s = x + c
    if s != out_lo:  # the rules' move is not this one sum: nothing is assumed
        return 0
    u = _POWERS[e - 53]
    if 2 * u <= spacing:
        return 1
    virtual = s - x  # the two-sum: s + err == x + c exactly (no overflow: s is finite)
    err = (x - (s - virtual)) + (c - virtual)
    tie = abs(err) == u / 2
    if u == spacing and not tie:
        return 1
    return int((2 * u if tie else u) / spacing)


class _Run:
    """One float-masses computation: the amounts, the tests, the figures summed so far and what
    their bound needs: the roundings on the longest path of any mass (depth), the longest single
    sum (inner), the accumulations into the totals (events), and a count of every rounding made
    (roundings, for those that fall below the normal range and so are not relative)."""

    def __init__(self, base_unit, initial_balance, goal, max_loss, stake, limits):
        self.base_unit, self.initial, self.goal, self.max_loss = (
            base_unit,
            initial_balance,
            goal,
            max_loss,
        )
        self.stake = stake
        self.max_states, self.max_singles = limits
        self.yes = 0.0
        self.final = 0.0  # sum of mass times final balance
        self.magnitude = 0.0  # sum of mass times |final balance|
        self.depth = self.inner = self.events = self.roundings = 0
        self.largest = 0.0  # the largest |balance| that enters a figure
        self.followed = 0  # balances and stakes followed
        self.singles = 0  # of them one by one
        self.win = [0.0]  # win[k]: the chance of k - 1 losses then a win, rounded once
        self.lose = [1.0]  # lose[k]: the chance of k losses, rounded once (exact for k = 0)

    def fits(self, state):
        return rules.offline_fits(state, self.initial, self.max_loss)

    def reached(self, balance):
        return rules.offline_reached(balance, self.initial, self.goal)

    def factors(self, levels):
        while len(self.win) <= levels:
            k = len(self.win)
            # Quotients of ints: each correctly rounded, once.
            self.win.append(WINNING * LOSING ** (k - 1) / POCKETS**k)
            self.lose.append(LOSING**k / POCKETS**k)

    def count(self, followed, one_by_one=False):
        self.followed += followed
        if self.followed > self.max_states:
            raise TooLarge(f"more than {self.max_states} states")
        if one_by_one:
            self.singles += followed
            if self.singles > self.max_singles:
                raise TooLarge(f"more than {self.max_singles} states followed one by one")

    def stop(self, masses, balances, factor, reached=False):
        """Sessions that end here: the masses at these ascending balances, times factor."""
        import numpy as np

        n = len(masses)
        if not n:
            return
        self.roundings += 4 * n + 6
        self.largest = max(self.largest, abs(float(balances[0])), abs(float(balances[-1])))
        if not factor:
            return  # a chance below the float range: within the bound's underflow term
        self.inner = max(self.inner, n)
        self.events += 1
        if reached:
            self.yes += factor * float(masses.sum())
        total = float(masses @ balances)
        self.final += factor * total
        if balances[0] < 0:
            total = float(masses @ np.abs(balances))
        self.magnitude += factor * total

    # --- one progression -------------------------------------------------------------------

    def from_lattice(self, lattice):
        """The successors of a lattice's progression, or None where it has to be followed one
        by one (nothing of it is summed then). A successor: (first balance after a win,
        spacing, masses, the chance of a win there, the number of chances summed in it)."""
        pending, successors, stops = [(lattice, None)], [], []
        while pending:
            part, resumed = pending.pop()
            moved = self._moved(part, resumed)
            if moved is None:
                return None
            if moved[0] == "split":
                _, split, lo, wins = moved
                for offset in range(split):
                    sub = _trimmed(part.base, part.spacing, part.mass, offset, split)
                    if sub is not None:
                        # Up to the stake that splits it, the lattice was translated as a whole:
                        # each part's balances there are the lowest's, moved by its own slots.
                        first = sub.index * part.spacing
                        last = first + (len(sub.mass) - 1) * sub.spacing
                        ends = ((lo[0] + first, lo[1]), (lo[0] + last, lo[1]))
                        pending.append((sub, (ends, [win + first for win in wins])))
                continue
            wins, last, levels = moved
            self.factors(levels)
            # The stakes whose wins land on the same balances: one chance, their sum.
            landings = {}
            for k, win in enumerate(wins, 1):
                landings.setdefault(win, []).append(self.win[k])
            for win, chances in landings.items():
                total = 0.0
                for chance in chances:  # in order: len(chances) - 1 roundings
                    total += chance
                successors.append((win, part.spacing, part.mass, total, len(chances)))
            stops.append((part, last, levels))
        for part, last, levels in stops:
            self.count(part.count * levels)
            self.stop(part.mass, part.values(last), self.lose[levels])
        return successors

    def _moved(self, lattice, resumed=None):
        """A lattice's progression from its two ends, by the rules' own step: the balances after
        a win at each stake and after every stake is lost, from the lowest balance, and the
        number of stakes; or ("split", m, the lowest's state, its wins so far) where a move
        translates each of the m lattices of m times the spacing but not the whole (the parts go
        on from that state); or None (its balances differ in the stakes that fit, or a move is
        not shown to translate them). resumed: the two ends' states and the wins so far."""
        spacing = lattice.spacing
        if resumed is None:
            lo, hi = (lattice.base, self.stake), (lattice.top, self.stake)
            wins = []
        else:
            (lo, hi), wins = resumed
        while self.fits(hi):
            if not self.fits(lo):
                return None
            (_, (win_lo, _)), (_, next_lo) = rules.offline_moves(lo, self.base_unit)
            (_, (win_hi, _)), (_, next_hi) = rules.offline_moves(hi, self.base_unit)
            # Its two moves: the stake is debited, then on a win twice the stake comes back.
            debit = _translation(lo[0], -lo[1], next_lo[0], next_hi[0], spacing)
            back = _translation(next_lo[0], lo[1] * 2, win_lo, win_hi, spacing)
            if not (debit and back):
                return None
            if debit > 1 or back > 1:
                split = max(debit, back)
                return ("split", split, lo, wins) if split <= _MAX_SPLIT else None
            wins.append(win_lo)
            lo, hi = next_lo, next_hi
        return wins, lo[0], len(wins)

    def from_arrays(self, values, masses):
        """One progression from every balance, one by one (ascending, with their masses), all
        at once on an array by the rules' own step. Every step is monotone in the balance, so the
        balances whose next stake fits are a suffix, and each level works on a slice of the one
        before. A successor: (balances after a win at the k-th stake, None, masses, the chance
        of k - 1 losses and a win, 1)."""
        import numpy as np

        done = self.reached(values)
        if done.any():
            self.stop(masses[done], values[done], 1.0, reached=True)
            values, masses = values[~done], masses[~done]
        successors = []
        state, chance = (values, self.stake), masses
        level = 0
        while len(chance):
            fitting = self.fits(state)
            cut = len(fitting) - int(np.count_nonzero(fitting))
            if cut:  # every stake so far lost and the next one does not fit
                self.factors(level)
                self.stop(chance[:cut], state[0][:cut], self.lose[level])
                state, chance = (state[0][cut:], state[1]), chance[cut:]
                if not len(chance):
                    break
            self.count(len(chance), one_by_one=True)
            (_, (after_win, _)), (_, state) = rules.offline_moves(state, self.base_unit)
            level += 1
            self.factors(level)
            successors.append((after_win, None, chance, self.win[level], 1))
        return successors

    # --- pooling ---------------------------------------------------------------------------

    def pooled(self, successors):
        """The balances at the start of the next progression, with equal balances' masses
        summed, and the most terms summed into one balance. A lattice where the successors lie
        within a factor 2 of each other: every difference between them is then exact (Sterbenz),
        and every balance a multiple of the smallest one's unit in the last place; else sorted
        arrays."""
        import numpy as np

        lows = [s[0] if s[1] is not None else float(s[0][0]) for s in successors]
        highs = [
            s[0] + (len(s[2]) - 1) * s[1] if s[1] is not None else float(s[0][-1])
            for s in successors
        ]
        low, high = min(lows), max(highs)
        held = sum(len(s[2]) for s in successors)
        self.roundings += 2 * held
        if _SMALLEST_NORMAL <= low and high <= 2 * low and high < math.inf:
            grid = min(
                [math.ldexp(1.0, math.frexp(low)[1] - 53)] + [s[1] for s in successors if s[1]]
            )
            size = int((high - low) / grid) + 1
            if size <= _GRID_SLACK * held + 1024:
                return self._on_grid(successors, low, grid, size)
        values = np.concatenate(
            [s[0] if s[1] is None else _Lattice(s[0], s[1], s[2], 0).values() for s in successors]
        )
        weights = np.concatenate([s[2] * s[3] for s in successors])
        order = np.argsort(values, kind="stable")
        values = values[order]
        firsts = np.flatnonzero(np.concatenate(([True], values[1:] != values[:-1])))
        masses = np.add.reduceat(weights[order], firsts)
        terms = int(np.diff(np.append(firsts, len(values))).max())
        terms += max(s[4] for s in successors) - 1
        return (values[firsts], masses), terms

    def _on_grid(self, successors, low, grid, size):
        import numpy as np

        pooled = np.zeros(size)
        singles = [s for s in successors if s[1] is None]
        # A term's sums: those of its chance, then one per lattice and per single in its slot.
        terms = len(successors) - len(singles) + max(s[4] for s in successors) - 1
        if singles:
            # balance - low is exact, and so is its quotient by the grid's power of two.
            slots = np.concatenate([((s[0] - low) / grid).astype(np.int64) for s in singles])
            weights = np.concatenate([s[2] * s[3] for s in singles])
            pooled += np.bincount(slots, weights, minlength=size)  # in order, slot by slot
            terms += int(np.bincount(slots, minlength=size).max())
        for base, spacing, mass, chance, _ in successors:
            if spacing is not None:
                first = int((base - low) / grid)
                step = int(spacing / grid)
                pooled[first : first + (len(mass) - 1) * step + 1 : step] += mass * chance
        return _trimmed(low, grid, pooled), terms


def float_masses(
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    max_states=MAX_MASS_STATES,
    max_single_states=MAX_SINGLE_STATES,
    shortcut=True,
) -> OfflineOdds:
    """The simulator's float session followed progression by progression: every distinct balance
    at the start of a progression with its probability, in float64, and a proven bound on the
    rounding of the figures (sums and products of nonnegative terms only). TooLarge beyond
    max_states states (a balance and a stake) followed, or max_single_states of them followed
    one by one: memory and time grow with the states, never beyond that.

    The balances of one progression are mostly within float noise of each other: thousands of
    distinct floats a few units in the last place apart. They are kept as a lattice (a first
    balance, a spacing, a mass per slot). Where the moves of a progression translate the whole
    lattice (see _translation), its two ends alone take the rules' own step (model.offline), and
    the successors are the lattice's masses laid on the next grid at the ends' offsets. Where
    they do not, every balance takes each step, all at once on an array, by the same step.
    shortcut=False takes that way everywhere."""
    import numpy as np

    _, stake = rules.offline_start(base_unit, initial_balance)
    if rules.stake_never_ends(stake):
        return _no_spin(initial_balance, goal)
    if float(initial_balance) != initial_balance:
        raise TooLarge("an initial balance beyond float64")
    target = initial_balance + goal
    if target != target:  # a NaN target: the loop's test `balance < target` ends it at once
        return _no_spin(initial_balance, goal)
    limits = (max_states, max_single_states)
    run = _Run(base_unit, initial_balance, goal, max_loss, stake, limits)
    distribution = (np.array([initial_balance], dtype=float), np.array([1.0]))
    progressions = 0
    while distribution is not None:
        progressions += 1
        if progressions > MAX_MASS_PROGRESSIONS:
            raise TooLarge(f"more than {MAX_MASS_PROGRESSIONS} progressions")
        successors = None
        if isinstance(distribution, _Lattice):
            if run.reached(distribution.base):  # and so every balance above it
                run.stop(distribution.mass, distribution.values(), 1.0, reached=True)
                break
            if shortcut and not run.reached(distribution.top):
                successors = run.from_lattice(distribution)
            if successors is None:
                held = np.flatnonzero(distribution.mass)
                distribution = (distribution.values()[held], distribution.mass[held])
        if successors is None:
            successors = run.from_arrays(*distribution)
        if not successors:
            break
        distribution, terms = run.pooled(successors)
        # A pooled mass: its chance's one rounding, the product, then at most `terms` sums.
        run.depth += 2 + terms
    return _bounded(run, progressions)


def _bounded(run, progressions) -> OfflineOdds:
    """The figures with their bounds. Every figure is a sum of nonnegative products (a mass
    times a balance for the final balance), each through at most depth roundings of its mass,
    one of its product, inner - 1 of its sum, two of the chance it is scaled by and events of
    the totals: gamma_k of their magnitudes covers them all, and of the magnitudes computed,
    gamma_k / (1 - gamma_k). A rounding below the normal range has an absolute error of at most
    2**-1075 instead, carried into a figure with a weight of at most 1 (at most the largest
    balance, for the balance)."""
    k = run.depth + run.inner + run.events + 4
    unit = Fraction(_UNIT_ROUNDOFF)
    gamma = k * unit / (1 - k * unit)
    relative = gamma / (1 - gamma)
    tiny = Fraction(run.roundings + 1, 2**1074)
    return OfflineOdds(
        Fraction(run.yes),
        Fraction(run.final),
        "probability masses in floating point",
        progressions,
        relative * Fraction(run.yes) + tiny,
        relative * Fraction(run.magnitude) + tiny * (1 + Fraction(run.largest)),
    )
