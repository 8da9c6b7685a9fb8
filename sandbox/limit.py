"""The best chance that any way of staking on the even-money chances reaches the goal before the
loss limit, at a table with its chips, its colour maximum and, where it has it, La Partage.

The game. A balance x, in cents, lies between the loss floor F (the initial balance less the
loss limit) and the target T (the initial balance plus the goal). Before every spin the player
stakes any amount s that the table's chips make, that its colour maximum M takes, and that can be
lost without falling below the floor (x - s >= F), as the live session's own continuation test
asks; or stops. A win (18 pockets of 37) pays the stake back twice, x + s; a loss takes it, x - s;
on a La Partage table the zero (1 pocket) gives half of it back, x - s + round(s / 2, 2), as the
session settles it. Reaching x >= T is success; a balance where no stake fits is the end. Every
stake and every balance is a whole number of cents, so the reachable balances lie on the lattice
x = I + k g, where g is the greatest common divisor of every valid stake and of every zero's
loss s - h(s).

The value V(x) of the best way to play is the least solution of Bellman's equation (Bellman,
Dynamic Programming, 1957; Puterman, Markov Decision Processes, 1994, chapter 7)

    V(x) = max(0, max_s Q(x, s) / 37),   Q(x, s) = 18 V(x + s) + w V(x - s) + z V(x - s + h(s)),

with w + z = 19 (w = 18 and z = 1 with La Partage, else w = 19 and z = 0), V = 1 at and above
the target. For a game with a house edge, bold play (stake what reaches the goal, or all that may
still be lost) is optimal without a limit on the stake: Dubins and Savage, How to Gamble If You
Must (1965), chapter 5, and for stakes in whole units Ross, "Dubins and Savage's bold strategy is
optimal", Annals of Probability 2 (1974). With a house limit it may no longer be (Heath, Pruitt
and Sudderth, "Subfair red-and-black with a limit", Proc. AMS 35 (1972); Schweinsberg,
"Improving on bold play when the gambler is restricted", J. Appl. Prob. 42 (2005)), and La
Partage changes the game. So the dynamic programme decides, by policy iteration (Howard, Dynamic
Programming and Markov Processes, 1960):

1. Start from bold play within the table's chips and maximum: the smallest valid stake that
   reaches the target, or else the largest one that fits.
2. Evaluate the policy: solve its linear system 37 V = 18 V(win) + w V(loss) + z V(zero) (plus
   what the stops give) by Gauss-Seidel's sweeps, which solve each line of equal stakes (where
   the colour maximum holds the stake) as the tridiagonal system it is; by BiCGSTAB, and at
   last a sparse LU factorisation, where they do not settle.
3. Check every valid stake at every balance against the result. A branch and bound over the
   stakes does it without visiting each one: for a block of stakes [s0, s1] the three terms of Q
   are at most 18 U(x + s1) + w U(x - s0) + z U(x - d0), where U is the running maximum of V
   (nondecreasing, at least V) and d0 the least zero's loss s - h(s) of the block; a block whose
   bound is at most 37 V(x) + tolerance holds no better stake, and the others are halved down to
   single stakes, whose Q is computed as it is.
4. Where a single stake beats the policy by more than the tolerance, switch to the best such
   stake and go back to 2; otherwise stop.

The proof. Let phi(x) = (x - F) / e, where e is the least expected loss of one spin over every
valid stake (s / 37 without La Partage, (s - h(s)) / 37 with it). Every spin lowers the expected
phi by at least 1, whatever is staked. Let eps >= max_x (max_s Q(x, s) / 37 - V(x)), the
residual of the check, rounding included. Then W = V + eps phi satisfies max_s Q_W(x, s) / 37 <=
V(x) + eps + eps (phi(x) - 1) = W(x): W is excessive and at least every stop's value, so it is at
least the optimal value (the optimal value is the least excessive majorant of the stops' values,
Dubins and Savage chapter 2; Puterman, Theorem 7.2.2 in the positive case). So
V*(x) <= V(x) + eps phi(x). The other way, V is within eps' phi(x) of the certified policy's own
value (eps' its evaluation residual, by the same argument on that policy alone), and the policy's
value is at most V*. Both sides, with phi at the start = L / e, give the bound of the chance; the
policy's expected net, staked amount and spins are bounded the same way by their own residuals.

The loops over every balance (the sweeps, the residuals, the check) run in native calls
(sandbox/native/limit.cpp), the check on a thread per core; numpy and scipy state the same
loops here, the reference that the native ones are tested against.

The residuals are computed with integer weights (37 times each equation), so no weight is
rounded; their own rounding is at most 8 ulps of the largest term (three products, three sums,
Higham, Accuracy and Stability of Numerical Algorithms, 2002, section 3.1, gamma_n = n u / (1 -
n u) with u = 2**-53), added to eps.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from model import live as rules

POCKETS = rules.POCKETS
WIN = rules.COLOUR_POCKETS
BOLD_PLAY = "bold play"
OPTIMAL = "optimal stakes, not bold play"
# The check's threshold, in units of 37 V: stakes within it of the policy are proven no better by
# more than it. And how much better (per spin) a stake must be before the policy switches to it:
# more than the float noise of two equally good stakes, far below anything a percentage shows.
# What is left below it goes into eps, and so into the bound.
_TOLERANCE = 1e-13
_SWITCH = 1e-12
_UNIT_ROUNDOFF = 2.0**-53
_ROUNDING = 8 * _UNIT_ROUNDOFF  # gamma_8 up to a factor 1 + 8u, and 37 on every term
_MAX_ITERATIONS = 64
# The balances the sandbox weighs every stake at: as many as the money process has states at
# most (money.LIVE_MAX_STATES), so that the limit stands beside every live figure at the table's
# smallest base unit. The native loops take about a second at 600,000 balances.
MAX_BALANCES = 2_000_000
_SWEEPS = 60  # Gauss-Seidel's budget of sweeps per evaluation
_NATIVE_SWEEPS = 400  # the native sweeps' budget, each sweep far cheaper
_STEPS = 200  # then BiCGSTAB's, per figure
_SETTLED = 1e-15  # a sweep that moves no figure by more than this, relative to its size
_CHUNK = 4096  # balances checked at once


class TooLarge(Exception):
    """More balances than the computation was allowed to take on."""

    def __init__(self, states: int, limit: int):
        super().__init__(f"{states} balances, more than {limit}")
        self.states = states
        self.limit = limit


class Unsolvable(ValueError):
    """A game with no house edge or no stake at all (nothing to prove), or one whose policy
    iteration does not settle."""


@dataclass(frozen=True)
class Limit:
    """The best chance of reaching the goal, and what the policy that gets it costs."""

    chance: float  # the best probability of reaching the goal
    net: float  # the certified policy's expected net result
    staked: float  # its expected total staked
    spins: float  # its expected spins
    bounds: dict  # figure name -> how far the exact value may lie from the figure
    policy: str  # BOLD_PLAY where bold play is optimal here, else OPTIMAL
    states: int  # balances of the lattice in which a stake fits
    iterations: int  # the policies evaluated
    stake: float  # the first stake of the certified policy


def cents(amount) -> int:
    return round(amount * 100)


def _greedy_valid(stakes, chips):
    """Which stakes (int cents) the table's chips make exactly, split greedily largest first as
    the table splits them (emulated_host.model.split_into_chips)."""
    left = np.array(stakes, dtype=np.int64)
    for chip in sorted({cents(c) for c in chips}, reverse=True):
        left %= chip
    return left == 0


def half_return(stake_cents: int) -> int:
    """What a La Partage zero gives back of a stake, in cents: what the rules'
    la_partage_zero adds to a balance of nothing, on the stake as the host passes it."""
    stake = stake_cents // 100 if stake_cents % 100 == 0 else stake_cents / 100
    given_back, _ = rules.la_partage_zero(0, stake)
    return cents(given_back)


@dataclass(frozen=True)
class Game:
    """The lattice of balances and the valid stakes, in units of its step g."""

    step: int  # g, in cents
    low: int  # the lowest balance of the lattice at or above the floor, in cents
    n: int  # balances from low below the target
    start: int  # the initial balance's index
    stakes: np.ndarray  # the valid stakes, in units, increasing
    zero_loss: np.ndarray  # s - h(s) for each, in units (all 0 without La Partage)
    loss_weight: int  # w
    zero_weight: int  # z
    least_loss: Fraction  # e: the least expected loss of one spin, in cents (times 37: exact)

    @property
    def terms(self):
        return ((WIN, None), (self.loss_weight, "loss"), (self.zero_weight, "zero"))


def game(initial_balance, goal, max_loss, *, chips, max_color, la_partage) -> Game:
    """The game of these amounts, rounded as the live session rounds them, at this table."""
    start = cents(round(initial_balance, 2))
    goal_c, loss_c = cents(round(goal, 2)), cents(round(max_loss, 2))
    if goal_c <= 0 or loss_c <= 0:
        raise Unsolvable("a goal and a loss limit must be more than 0")
    # The largest stake that may ever fit: all there is above the floor below the target.
    top = min(goal_c + loss_c - 1, math.floor(round(max_color * 100, 6)))
    candidates = np.arange(1, top + 1, dtype=np.int64)
    stakes = candidates[_greedy_valid(candidates, chips)] if top >= 1 else candidates[:0]
    if not len(stakes):
        raise Unsolvable("no stake that the chips make fits the loss limit and the maximum")
    if la_partage:
        halves = np.array([half_return(int(s)) for s in stakes], dtype=np.int64)
    else:
        halves = np.zeros(len(stakes), dtype=np.int64)
    zero_loss = stakes - halves
    step = int(np.gcd.reduce(np.concatenate([stakes, zero_loss[zero_loss > 0]])))
    # The lattice: start + k step, from the lowest at or above the floor to the last below the
    # target.
    below = loss_c // step
    above = -(-goal_c // step)
    w, z = (WIN, 1) if la_partage else (POCKETS - WIN, 0)
    per_spin = zero_loss if la_partage else stakes  # 37 times each stake's expected loss
    least = int(per_spin.min())
    if least <= 0:
        raise Unsolvable("a stake whose zero returns it all is a fair bet: no bound holds")
    return Game(
        step=step,
        low=start - below * step,
        n=below + above,
        start=below,
        stakes=stakes // step,
        zero_loss=zero_loss // step,
        loss_weight=w,
        zero_weight=z,
        least_loss=Fraction(least, POCKETS),
    )


# --- policies -----------------------------------------------------------------------------------


def bold_policy(g: Game, target_cents: int) -> np.ndarray:
    """At every balance, the position (in g.stakes) of bold play's stake: the smallest valid
    stake that reaches the target where one fits, else the largest that fits; -1 where none
    fits."""
    index = np.arange(g.n)
    balance = g.low + index * g.step
    need = -(-(target_cents - balance) // g.step)  # units to the target, rounded up
    fits = np.searchsorted(g.stakes, index, side="right") - 1  # the largest stake <= index
    reach = np.searchsorted(g.stakes, need, side="left")  # the smallest stake >= need
    policy = np.where(reach <= fits, reach, fits)
    return np.where(fits >= 0, policy, -1)


def _moves(g: Game, policy: np.ndarray):
    """Each balance's stake in units (0 where none fits) and the indices its win, loss and zero
    lead to (n and above: at or above the target)."""
    playing = policy >= 0
    at = np.maximum(policy, 0)
    s = np.where(playing, g.stakes[at], 0)
    d = np.where(playing, g.zero_loss[at], 0)
    index = np.arange(g.n)
    return playing, s, (index + s, index - s, index - d)


# Columns of a policy's figures: the chance of reaching the target, the net result in units of
# the lattice's step, the total staked in the same units, the spins.
CHANCE, NET, STAKED, SPINS = range(4)
# Which figures a native evaluation sweeps, a bit each: policy iteration improves on the chance
# alone, and needs the others only of bold play and of the policy it ends with.
ALL_FIGURES = 0b1111
CHANCE_ONLY = 1 << CHANCE


def _equations(g: Game, policy: np.ndarray):
    """The policy's linear system, 37 times each equation: (matrix, constants)."""
    from scipy.sparse import csr_matrix

    n = g.n
    playing, s, moves = _moves(g, policy)
    index = np.arange(n)
    rows, cols = [index], [index]
    data = [np.where(playing, float(POCKETS), 1.0)]
    rhs = np.zeros((n, 4))
    rhs[~playing, NET] = (index - g.start)[~playing]  # stops where it stands
    for weight, target in zip((WIN, g.loss_weight, g.zero_weight), moves):
        if not weight:
            continue
        inside = playing & (target < n)
        rows.append(index[inside])
        cols.append(target[inside])
        data.append(np.full(int(inside.sum()), -float(weight)))
        out = playing & (target >= n)  # at or above the target: won, the net where it lands
        rhs[out, CHANCE] += weight
        rhs[out, NET] += weight * (target[out] - g.start)
    rhs[playing, STAKED] = POCKETS * s[playing]
    rhs[playing, SPINS] = POCKETS
    matrix = csr_matrix(
        (np.concatenate(data), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n)
    )
    return matrix, rhs


def evaluate(g: Game, policy: np.ndarray, guess=None, native=True, figures=ALL_FIGURES):
    """The policy's figures at every balance (columns CHANCE, NET, STAKED, SPINS) and the
    largest residual of each column per spin (over 37), rounding included.

    Balances in increasing order put every loss and zero below the diagonal and every win above
    it, so Gauss-Seidel's sweep, x = L^-1 (c - U x), follows every run of losses to its end at
    once and has only the wins left to iterate: a few dozen sweeps where the policy plays
    boldly, from `guess` (the last policy's figures, which differ from these only where the
    policy changed). Where the sweeps do not settle within their budget, a sparse LU
    factorisation solves the system. Either way the residual is computed afresh from the
    equations, and it alone is relied on.

    native: the sweeps in one native call (sandbox/native/limit.cpp), which also solves each
    line of equal stakes (where the colour maximum holds the stake) at once; else in scipy, the
    reference the native ones are held to. figures: which columns the native sweeps solve (a bit
    each); the others keep the guess's values, and their residuals are those of the guess. The
    scipy route solves them all."""
    if native:
        return _evaluate_natively(g, policy, guess, figures)
    from scipy.sparse import tril, triu
    from scipy.sparse.linalg import spsolve_triangular

    matrix, rhs = _equations(g, policy)
    lower, upper = tril(matrix, format="csr"), triu(matrix, k=1, format="csr")
    values = rhs / matrix.diagonal()[:, None] if guess is None else guess
    for _ in range(_SWEEPS):
        following = spsolve_triangular(lower, rhs - upper @ values, lower=True)
        change = np.abs(following - values).max(axis=0)
        values = following
        if (change <= _SETTLED * np.maximum(1.0, np.abs(values).max(axis=0))).all():
            break
    else:
        values = _finish(matrix, rhs, values)
    residual = matrix @ values - rhs
    scale = (abs(matrix) @ np.abs(values)) + np.abs(rhs)
    error = (np.abs(residual) + _ROUNDING * scale).max(axis=0) / POCKETS
    return values, error


def _native_policy(g: Game, policy: np.ndarray) -> dict:
    """The policy as the native calls take it: each balance's stake and zero's loss, in units."""
    playing = policy >= 0
    at = np.maximum(policy, 0)
    return {
        "stake": np.where(playing, g.stakes[at], 0),
        "zero_loss": np.where(playing, g.zero_loss[at], 0),
        "loss_weight": g.loss_weight,
        "zero_weight": g.zero_weight,
        "start": g.start,
    }


def _evaluate_natively(g: Game, policy: np.ndarray, guess, figures):
    import sandbox_limit

    arrays = _native_policy(g, policy)
    values = np.zeros((g.n, 4)) if guess is None else np.array(guess, dtype=float, order="C")
    settled, _, error = sandbox_limit.evaluate(
        **arrays,
        values=values,
        sweeps=_NATIVE_SWEEPS,
        settled=_SETTLED,
        rounding=_ROUNDING,
        figures=figures,
    )
    if not settled:
        matrix, rhs = _equations(g, policy)
        columns = [f for f in range(rhs.shape[1]) if figures >> f & 1]
        values = np.ascontiguousarray(_finish(matrix, rhs, values, columns))
        error = sandbox_limit.residuals(**arrays, values=values, rounding=_ROUNDING)
    return values, np.array(error)


def _finish(matrix, rhs, values, columns=None):
    """What the sweeps left unsettled, of these columns (all by default; the others are kept):
    BiCGSTAB from where they stopped, where timid stakes make long runs of wins that the sweeps
    climb one a sweep; sparse LU for a column where that does not settle either. Each column is
    solved on its own, so that its figures do not depend on which others are solved with it."""
    from scipy.sparse.linalg import bicgstab, splu

    settled = np.array(values, dtype=float)
    lu = None
    for column in range(rhs.shape[1]) if columns is None else columns:
        settled[:, column], info = bicgstab(
            matrix, rhs[:, column], x0=values[:, column], rtol=_SETTLED, atol=0.0, maxiter=_STEPS
        )
        if info != 0:
            lu = splu(matrix.tocsc()) if lu is None else lu
            settled[:, column] = lu.solve(np.ascontiguousarray(rhs[:, column]))
    return settled


def improvements(g: Game, chance: np.ndarray, native=True):
    """The check of every valid stake at every balance against the chances: (balances, their
    best stake's position in g.stakes, its Q) where a stake beats 37 V by more than the
    tolerance (the smallest of equally good ones), and eps, the largest excess of max_s Q / 37
    over V that the check leaves unproven elsewhere (rounding included).

    native: the branch and bound in one native call (sandbox/native/limit.cpp), depth first
    balance by balance, each balance's bar raised to its best stake found so far; else in
    numpy, a few thousand balances at a time, the reference the native one is held to."""
    if native:
        import sandbox_limit

        best = np.empty(g.n, dtype=np.int64)
        best_q = np.empty(g.n)
        sandbox_limit.check(
            chance=np.ascontiguousarray(chance, dtype=float),
            stakes=g.stakes,
            zero_loss=g.zero_loss,
            loss_weight=g.loss_weight,
            zero_weight=g.zero_weight,
            tolerance=_TOLERANCE,
            best=best,
            best_q=best_q,
        )
        i = np.flatnonzero(best >= 0)
        return (i, best[i], best_q[i], _eps(chance, i, best_q[i]))
    top = int(g.stakes[-1])
    extended = np.concatenate([chance, np.ones(top + 1)])
    check = _Check(
        g,
        chance,
        extended,
        np.maximum.accumulate(extended),
        np.minimum.accumulate(g.zero_loss[::-1])[::-1],  # the least zero's loss over [a, end]
        POCKETS * chance + _TOLERANCE,
    )
    fits = np.searchsorted(g.stakes, np.arange(g.n), side="right") - 1
    playing = np.flatnonzero(fits >= 0)
    found = [check.balances(playing[k : k + _CHUNK], fits) for k in range(0, len(playing), _CHUNK)]
    i = np.concatenate([f[0] for f in found]) if found else np.zeros(0, dtype=np.int64)
    a = np.concatenate([f[1] for f in found]) if found else np.zeros(0, dtype=np.int64)
    q = np.concatenate([f[2] for f in found]) if found else np.zeros(0)
    # The best stake of each balance that has better ones, the smallest of equals.
    order = np.lexsort((a, -q, i))
    i, a, q = i[order], a[order], q[order]
    first = np.ones(len(i), dtype=bool)
    first[1:] = i[1:] != i[:-1]
    i, a, q = i[first], a[first], q[first]
    return i, a, q, _eps(chance, i, q)


def _eps(chance, i, q) -> float:
    """The largest excess of max_s Q / 37 over V that a check leaves, rounding included: the
    tolerance where no stake beats the bar, else the best stakes' excess."""
    eps = (_TOLERANCE + _ROUNDING * POCKETS) / POCKETS + max(0.0, -float(chance.min()))
    if len(i):
        eps = max(eps, float((q / POCKETS - chance[i]).max()) + _ROUNDING)
    return eps


@dataclass(frozen=True)
class _Check:
    g: Game
    chance: np.ndarray
    extended: np.ndarray  # the chances, then 1 at and above the target
    envelope: np.ndarray  # their running maximum: nondecreasing, at least the chance
    least_zero: np.ndarray
    bar: np.ndarray  # 37 V + the tolerance

    def balances(self, at, fits):
        """The branch and bound over the stakes of these balances (a few thousand at a time, so
        that their open blocks are what memory holds): (balance, stake position, Q) of every
        single stake that beats the bar."""
        g, stakes = self.g, self.g.stakes
        w, z = float(g.loss_weight), float(g.zero_weight)
        lo = np.zeros(len(at), dtype=np.int64)
        hi = fits[at]
        found_i, found_a, found_q = [], [], []
        while len(at):
            single = lo == hi
            if single.any():
                i, a = at[single], lo[single]
                s = stakes[a]
                q = (
                    WIN * self.extended[i + s]
                    + w * self.chance[i - s]
                    + z * self.chance[i - g.zero_loss[a]]
                )
                better = q > self.bar[i]
                found_i.append(i[better])
                found_a.append(a[better])
                found_q.append(q[better])
                at, lo, hi = at[~single], lo[~single], hi[~single]
                if not len(at):
                    break
            bound = (
                WIN * self.envelope[at + stakes[hi]]
                + w * self.envelope[at - stakes[lo]]
                + z * self.envelope[at - self.least_zero[lo]]
            )
            still = bound > self.bar[at]
            at, lo, hi = at[still], lo[still], hi[still]
            mid = (lo + hi) // 2
            at = np.concatenate([at, at])
            lo, hi = np.concatenate([lo, mid + 1]), np.concatenate([mid, hi])
        if not found_i:
            return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), np.zeros(0)
        return np.concatenate(found_i), np.concatenate(found_a), np.concatenate(found_q)


def solve(g: Game, target_cents: int, max_iterations: int = _MAX_ITERATIONS, native=True):
    """Policy iteration from bold play: (bold play's figures, the final figures, the final
    policy, eps of the last check, evaluation residuals, iterations). The final policy passes
    the check: no valid stake anywhere beats it by more than the tolerance. native: the
    evaluations and checks in native calls, else in numpy and scipy."""
    policy = bold_policy(g, target_cents)
    bold = None
    values = None
    for iteration in range(1, max_iterations + 1):
        # Bold play's figures all; then the chances alone (the improvements weigh nothing else),
        # until the policy that passes the check has its other figures solved too, from bold
        # play's. The chances are swept just as with the other figures: the same policies follow.
        figures = ALL_FIGURES if bold is None else CHANCE_ONLY
        values, residuals = evaluate(g, policy, values, native=native, figures=figures)
        if bold is None:
            bold = (values, residuals)
        i, a, q, eps = improvements(g, values[:, CHANCE], native=native)
        switch = q / POCKETS - values[i, CHANCE] > _SWITCH
        if not switch.any():
            if figures != ALL_FIGURES:
                values, residuals = evaluate(
                    g, policy, values, native=native, figures=ALL_FIGURES & ~CHANCE_ONLY
                )
            return bold, (values, residuals), policy, eps, iteration
        policy = policy.copy()
        policy[i[switch]] = a[switch]
    raise Unsolvable(f"policy iteration did not settle in {max_iterations} steps")


def best_chance(
    initial_balance, goal, max_loss, *, chips, max_color, la_partage, max_states, native=True
) -> Limit:
    """The best chance of reaching the goal at this table, with its proven bound, and the cost
    of the policy that gets it (bold play's where bold play gets it). TooLarge beyond max_states
    balances; Unsolvable where no stake fits or no bound holds. native: the loops over the
    balances in native calls (the default), else in numpy and scipy."""
    g = game(
        initial_balance, goal, max_loss, chips=chips, max_color=max_color, la_partage=la_partage
    )
    if g.n > max_states:
        raise TooLarge(g.n, max_states)
    target = cents(round(initial_balance, 2)) + cents(round(goal, 2))
    bold, final, policy, eps, iterations = solve(g, target, native=native)
    # phi at the start: the loss limit over the least expected loss of a spin, in spins.
    phi = float(Fraction(cents(round(max_loss, 2))) / g.least_loss)
    start = g.start
    chance_bound = max(eps, final[1][CHANCE]) * phi
    # Bold play names the limit where its own chance is the best one within the bound.
    is_bold = bold[0][start, CHANCE] >= final[0][start, CHANCE] - chance_bound
    values, residuals = bold if is_bold else final
    chosen = bold_policy(g, target) if is_bold else policy
    unit = g.step / 100  # a lattice step in money
    first = chosen[start]
    return Limit(
        chance=float(final[0][start, CHANCE]),
        net=float(values[start, NET]) * unit,
        staked=float(values[start, STAKED]) * unit,
        spins=float(values[start, SPINS]),
        bounds={
            "chance": chance_bound,
            "net": residuals[NET] * phi * unit,
            "staked": residuals[STAKED] * phi * unit,
            "spins": residuals[SPINS] * phi,
        },
        policy=BOLD_PLAY if is_bold else OPTIMAL,
        states=g.n,
        iterations=iterations,
        stake=int(g.stakes[first]) * unit if first >= 0 else 0,
    )
