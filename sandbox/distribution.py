"""The distribution of one live session's net result, from the money process (`money`), not
sampled: the probability of every final net, in whole cents.

Where the session ends is where the money process is absorbed: every stop of a move from a state
in which the session goes on adds that state's expected visits times the move's weight (out of
37) to the probability of the stop's net. So the distribution is the expected visits of every
state, a forward quantity: visits n solve n = e + P^T n (e the start, P the moves between states
where the session goes on), the transpose of the system that the figures solve.

The process is not a sweep in one direction. A win sends the balance a first stake up and the
level back to 0, a loss keeps the chain key (balance plus stake) and raises the level, but on a La
Partage table a zero lowers the key by the stake less its half return at the same level: a loss,
then a zero at the doubled stake, then a win comes back to the same state. So the visits are
solved, not swept:

- exactly, in rationals (`exact_net`), by sparse elimination over the states in the order keys
  up, levels down (the order of the figures' elimination; on a table without La Partage the
  process has no cycle and the elimination is a sweep), for small cases and for amounts that
  float64 does not carry as the session's own numbers;
- in floating point (`float_net`), on the grid of cells that the figures' route lays out
  (`fast_grid`), by the same chain-by-chain elimination as the figures (sandbox/native) with the
  keys taken from the top down: a zero then falls to a chain not yet solved, which reads the
  falling cell's row from the ring, and a chain's wins (all its cells', summed) feed the first
  cell of the chain one first stake down, the pending slot.

The floating-point distribution carries a proven bound on its error in total (the L1 distance to
the exact one), from the equations themselves (`visits_error`): whatever the elimination did, the
residual r = n - e - P^T n of the computed visits bounds it, as the exact visits' error is N^T r
with N = (I - P)^-1 nonnegative, and every state's one-step stops times N sum to one (the session
ends with probability 1), so sum_t |p_t - p*_t| <= sum_i |r_i|. The residual is computed with
integer weights and a bound on its own rounding (Higham, Accuracy and Stability of Numerical
Algorithms, 2nd ed., SIAM, 2002, section 3.1), and so is the sum of the stops' masses.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from .money import LIVE_MAX_STATES, POCKETS, WINNING_POCKETS, MoneyProcess, TooLarge, cents

# Up to this many states the rationals answer: on a table without La Partage every move but a
# zero points up the order of the elimination, which is then a sweep (3000 states: 0.1 s); with
# La Partage the fill and the rationals grow fast with the states (a stake of 1: 486 states in
# 0.3 s, 1200 in 4 s; of 0.25, whose half return makes every cent a key: 178 in 0.2 s, 514 in
# 6.5 s).
EXACT_STATES = 3000
EXACT_CYCLIC_STATES = 200
# The exact route's limit where the amounts leave it no other.
EXACT_MAX_STATES, EXACT_MAX_CYCLIC_STATES = 20000, 600
UNIT_ROUNDOFF = 2.0**-53
SLACK = 1e-9  # covers the few roundings of the bound's own sums, many times over


def gamma(n) -> float:
    """gamma_n = n u / (1 - n u), the relative error of n roundings (Higham, Lemma 3.1)."""
    return n * UNIT_ROUNDOFF / (1 - n * UNIT_ROUNDOFF)


@dataclass(frozen=True)
class NetDistribution:
    """The net results of one session (final balance less the initial one), in whole cents,
    ascending and distinct, with their probabilities: Fractions where exact, else floats whose
    total distance to the exact probabilities (the sum of the differences' magnitudes) is at
    most `bound`."""

    cents: tuple  # ints, ascending
    probabilities: tuple  # Fraction or float, one per net
    states: int  # states of the money process in which the session goes on
    bound: float = 0.0  # 0: the probabilities are exact rationals

    @property
    def exact(self) -> bool:
        return self.bound == 0 and all(isinstance(p, Fraction) for p in self.probabilities)

    @property
    def total(self):
        """The probabilities' sum: 1 where exact, within the bound of 1 otherwise."""
        return sum(self.probabilities)

    def mean_cents(self):
        """The expected net in cents (a Fraction where exact); within bound * the largest net's
        magnitude of the exact mean otherwise."""
        return sum(c * p for c, p in zip(self.cents, self.probabilities))

    def mean(self):
        """The expected net in the table's currency."""
        return self.mean_cents() / 100

    def variance_cents(self):
        """The net's variance in cents squared (a Fraction where exact): the spread that a mean
        of sessions is weighed against."""
        mean = self.mean_cents()
        return sum((c - mean) ** 2 * p for c, p in zip(self.cents, self.probabilities))

    def mean_bound(self) -> float:
        """A bound on the float mean's error in cents (0 where exact)."""
        if self.bound == 0:
            return 0.0
        largest = max(abs(c) for c in self.cents)
        return self.bound * largest * (1 + SLACK) + gamma(len(self.cents) + 1) * sum(
            abs(c) * float(p) for c, p in zip(self.cents, self.probabilities)
        )

    def cumulative(self) -> list:
        """P(net <= cents[i]) for each i."""
        out, running = [], 0
        for p in self.probabilities:
            running += p
            out.append(running)
        return out

    def quantile(self, q) -> int:
        """The smallest net (in cents) whose cumulative probability reaches q (0 < q <= 1)."""
        if not 0 < q <= 1:
            raise ValueError(f"a quantile is taken at a level in (0, 1], not {q!r}")
        if self.bound:  # floats: the cumulative sums at once
            cumulative = np.cumsum(np.asarray(self.probabilities, dtype=float))
            at = int(np.searchsorted(cumulative, float(q)))
            return self.cents[min(at, len(self.cents) - 1)]
        running = 0
        for c, p in zip(self.cents, self.probabilities):
            running += p
            if running >= q:
                return c
        return self.cents[-1]  # float sums a rounding short of 1

    def probability(self, test) -> object:
        """The probability of the nets (in cents) that pass test."""
        return sum(p for c, p in zip(self.cents, self.probabilities) if test(c))

    @property
    def worst(self) -> tuple:
        """(the lowest net in cents, its probability)."""
        return self.cents[0], self.probabilities[0]

    @property
    def best(self) -> tuple:
        return self.cents[-1], self.probabilities[-1]


def _from_masses(masses: dict, states: int, bound: float = 0.0) -> NetDistribution:
    kept = sorted((c, p) for c, p in masses.items() if p)
    return NetDistribution(
        cents=tuple(int(c) for c, _ in kept),
        probabilities=tuple(p for _, p in kept),
        states=states,
        bound=bound,
    )


def session_net(
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    max_color,
    la_partage,
    max_states=LIVE_MAX_STATES,
    exact_states=None,
    progress=None,
) -> NetDistribution:
    """The distribution of one live session's net result (the strategy's progression): exact
    rationals where the states are at most exact_states (None: EXACT_STATES, with La Partage
    EXACT_CYCLIC_STATES) or the amounts are beyond float64, else floats with a proven bound.
    Raises TooLarge beyond max_states states; progress as the figures' front takes it
    (solver.live_odds)."""
    from .fast_grid import Grid, Unsuitable

    amounts = (base_unit, initial_balance, goal, max_loss)
    money = MoneyProcess(*amounts, max_color, la_partage)
    if exact_states is None:
        exact_states = EXACT_CYCLIC_STATES if la_partage else EXACT_STATES
    try:
        grid = Grid(money, max_states)
    except Unsuitable:
        grid = None
    if grid is None:
        cap = EXACT_MAX_CYCLIC_STATES if la_partage else EXACT_MAX_STATES
        return exact_net(money, min(max_states, cap))
    if grid.states <= exact_states:
        return exact_net(money, max_states)
    return float_net(money, grid, progress)


# --- exact rationals ----------------------------------------------------------------------------


def exact_net(money: MoneyProcess, max_states=EXACT_MAX_STATES) -> NetDistribution:
    """The distribution in exact rationals, over the states of the money process as the session's
    own numbers give them."""
    start = (money.initial_balance, 0)
    initial = cents(money.initial_balance)
    if not money.goes_on(start):
        return _from_masses({cents(start[0]) - initial: Fraction(1)}, 0)
    # Every state in which the session goes on, its moves to such states and its stops.
    index = {start: 0}
    order = [start]
    moves = []  # per state: [(weight, target index)]
    stops = []  # per state: [(weight, net cents)]
    i = 0
    while i < len(order):
        state = order[i]
        i += 1
        going, stopping = [], []
        for weight, following in money.next_states(state):
            if money.goes_on(following):
                j = index.get(following)
                if j is None:
                    if len(order) >= max_states:
                        raise TooLarge(max_states)
                    j = index[following] = len(order)
                    order.append(following)
                going.append((weight, j))
            else:
                stopping.append((weight, cents(following[0]) - initial))
        moves.append(going)
        stops.append(stopping)
    count = len(order)
    # Row t: n_t - sum over the moves s -> t of weight / 37 n_s = [t is the start], kept as
    # integers over 37: 37 n_t - sum weight n_s = 37 [t is the start].
    rows = [dict() for _ in range(count)]
    for t in range(count):
        rows[t][t] = Fraction(POCKETS)
    for s, going in enumerate(moves):
        for weight, t in going:
            rows[t][s] = rows[t].get(s, 0) - weight
    rhs = [Fraction(0)] * count
    rhs[0] = Fraction(POCKETS)
    # Keys up, levels down, as the figures' elimination goes: of the orders tried the one with
    # the least fill (keys down took seven times as long on 486 La Partage states).
    rank = sorted(range(count), key=lambda s: (money.cell(order[s])[0], -order[s][1], s))
    position = [0] * count
    for p, s in enumerate(rank):
        position[s] = p
    refs = [set() for _ in range(count)]  # variable -> the rows not yet eliminated holding it
    for t, row in enumerate(rows):
        for v in row:
            if v != t:
                refs[v].add(t)
    for s in rank:
        row = rows[s]
        pivot = row[s]
        for t in refs[s]:
            if position[t] < position[s]:
                continue  # an eliminated row keeps its later variables for the substitution
            other = rows[t]
            factor = other.pop(s) / pivot
            for v, c in row.items():
                if v == s:
                    continue
                value = other.get(v, 0) - factor * c
                if value:
                    other[v] = value
                    if v != t:
                        refs[v].add(t)
                else:
                    other.pop(v, None)
                    refs[v].discard(t)
            rhs[t] -= factor * rhs[s]
        refs[s] = set()
    visits = [Fraction(0)] * count
    for s in reversed(rank):
        row = rows[s]
        value = rhs[s]
        for v, c in row.items():
            if v != s:
                value -= c * visits[v]
        visits[s] = value / row[s]
    masses: dict = {}
    for s, stopping in enumerate(stops):
        for weight, net in stopping:
            masses[net] = masses.get(net, 0) + visits[s] * weight / POCKETS
    total = sum(masses.values())
    if total != 1:
        raise ArithmeticError(f"the stops' probabilities add up to {total}")
    return _from_masses(masses, count)


# --- floating point -----------------------------------------------------------------------------


def float_net(money: MoneyProcess, grid, progress=None, solve=None) -> NetDistribution:
    """The distribution in floating point on the laid-out grid, with its proven bound. solve
    (system, progress) -> visits: the native elimination where not given."""
    if grid.start is None:
        stop = money.stop((money.initial_balance, 0))  # no spin: exactly where it starts
        return _from_masses({stop.cents - stop.initial_cents: Fraction(1)}, 0)
    system = grid.system()
    tick = progress(grid.states) if progress is not None else None
    try:
        visits = (solve or native_visits)(system, tick)
    finally:
        if tick is not None:
            tick.close()
    nets, masses, rounding = stop_masses(system, visits, cents(money.initial_balance))
    bound = (visits_error(system, visits) + rounding) * (1 + SLACK)
    return NetDistribution(
        cents=tuple(int(c) for c in nets),
        probabilities=tuple(float(p) for p in masses),
        states=grid.states,
        bound=bound,
    )


def _moves(system):
    """(weight, target, stops) of each kind of move that has pockets."""
    moves = [
        (WINNING_POCKETS, system.win, system.win_stop),
        (system.loss_weight, system.loss, system.loss_stop),
    ]
    if system.zero_weight:
        moves.append((system.zero_weight, system.zero, system.zero_stop))
    return moves


def stop_masses(system, visits, initial_cents):
    """(nets in cents ascending, their probabilities, a bound on the probabilities' rounding
    in total): every stop's weight / 37 times its cell's visits, summed by net."""
    parts_net, parts_mass = [], []
    for weight, _, stops in _moves(system):
        stopping = np.flatnonzero(stops.word >= 0)
        parts_net.append(stops.cents[stopping] - initial_cents)
        parts_mass.append(visits[stopping] * weight / POCKETS)  # two roundings each
    nets = np.concatenate(parts_net).astype(np.int64)
    mass = np.concatenate(parts_mass)
    values, summed, most = _summed_by(nets, mass)
    # Each term is within gamma_2 of its exact value and each sum of k terms within gamma_k of
    # theirs (nonnegative terms, so of the computed total too, the excess covered by SLACK).
    rounding = gamma(2 + most) * float(summed.sum()) * (1 + SLACK)
    keep = summed > 0
    return values[keep], summed[keep], rounding


def _summed_by(keys, weights):
    """(the distinct keys ascending, the weights summed by key, the most terms of one sum): by
    counting over the keys' range where it is small, else by sorting."""
    low, high = int(keys.min()), int(keys.max())
    if high - low < 8 * len(keys) + 1000:
        shifted = keys - low
        summed = np.bincount(shifted, weights=weights, minlength=high - low + 1)
        counts = np.bincount(shifted, minlength=high - low + 1)
        present = np.flatnonzero(counts)
        return present + low, summed[present], int(counts.max())
    order = np.argsort(keys, kind="stable")
    ordered = keys[order]
    starts = np.concatenate([[0], np.flatnonzero(np.diff(ordered)) + 1])
    counts = np.diff(np.append(starts, len(ordered)))
    return ordered[starts], np.add.reduceat(weights[order], starts), int(counts.max())


def visits_error(system, visits) -> float:
    """A proven bound on sum_i |r_i|, r = n - e - P^T n for the computed visits n (the module's
    docstring: the distribution's L1 error before the stops' own rounding)."""
    count = len(visits)
    inflow = np.zeros(count)
    magnitude = np.zeros(count)
    terms = np.full(count, 2)  # 37 n_i and the start
    for weight, target, _ in _moves(system):
        going = np.flatnonzero(target >= 0)
        contribution = weight * visits[going]
        inflow += np.bincount(target[going], weights=contribution, minlength=count)
        magnitude += np.bincount(target[going], weights=np.abs(contribution), minlength=count)
        terms += np.bincount(target[going], minlength=count)
    start = np.zeros(count)
    start[system.start] = POCKETS
    residual = POCKETS * visits - start - inflow
    magnitude += POCKETS * np.abs(visits) + start
    # A sum of m products with exact integer weights, in any order, is within gamma_m of the
    # exact sum times the terms' magnitudes; their computed sum is itself at least 1 - gamma_m
    # of the exact one, so gamma_(2m) on the computed magnitudes covers both.
    per_cell = (
        np.abs(residual)
        + np.array([gamma(2 * t) for t in range(terms.max() + 1)])[terms] * magnitude
    )
    return float(per_cell.sum()) * (1 + gamma(count)) / POCKETS * (1 + SLACK)


def reference_visits(system, progress=None):
    """The visits by a sparse direct solve of (I - P^T) n = e: the reference that the native
    elimination is held to (its fill makes it slow and large on long chains)."""
    from scipy.sparse import coo_matrix, identity
    from scipy.sparse.linalg import spsolve

    count = len(system.key)
    rows, cols, data = [], [], []
    for weight, target, _ in _moves(system):
        going = np.flatnonzero(target >= 0)
        rows.append(target[going])
        cols.append(going)
        data.append(np.full(len(going), weight / POCKETS))
    transposed = coo_matrix(
        (np.concatenate(data), (np.concatenate(rows), np.concatenate(cols))), shape=(count, count)
    ).tocsc()
    start = np.zeros(count)
    start[system.start] = 1.0
    visits = spsolve((identity(count, format="csc") - transposed).tocsc(), start)
    if progress is not None:
        progress(int(system.states.sum()))
    return np.asarray(visits, dtype=float)


def native_visits(system, progress=None):
    """The visits by the chain-by-chain elimination, keys from the top down (ForwardLayout)."""
    import sandbox_elimination

    from .fast_elimination import native_arguments

    layout = ForwardLayout(system)
    values = np.empty((len(layout.rows), 1))
    sandbox_elimination.solve_forward(
        values=values,
        figures=1,
        progress=progress,
        collect=layout.collect,
        **native_arguments(layout),
    )
    visits = np.empty(len(system.key))
    visits[layout.cell] = values[:, 0]
    return visits


class ForwardLayout:
    """The visits' equations for the chain-by-chain elimination, keys from the top down.

    Every cell's visits, divided by its pivot (37, less the zero's weight where a zero leaves the
    cell where it is):

        n_i = (37 [start] + 18 u_i + w n(loss source) + z n(zero source)) / pivot_i

    where u_i, for a cell at level 0, is the visits of the chain one first stake down summed over
    its cells whose win goes on (the chain's collector). In the order keys down, levels up, the
    loss source is the row before (the recurrence), the zero source a chain already solved (read
    from the ring, where the source wrote its row), and u_i the chain solved later: the pending
    slot of its residue, which the chain one first stake down eliminates with its collector
    (the sum of its rows that `collect` weights) in place of a first cell."""

    def __init__(self, system):
        key, level = system.key, system.level
        count = len(key)
        top = int(key.max())
        mirrored = top - key  # chains in the order keys down
        order = np.lexsort((level, mirrored))  # keys down, levels up
        self.cell = order  # the system's cell of each row
        position = np.empty(count, dtype=np.int64)
        position[order] = np.arange(count)
        k = mirrored[order]
        win_step = system.win_step
        residues = np.flatnonzero(np.bincount(k % win_step, minlength=win_step))
        self.slots = len(residues)
        width = 1 + self.slots
        slot_of_row = np.searchsorted(residues, k % win_step) + 1
        cells = np.arange(count)
        pivot = np.full(count, float(POCKETS))
        pivot[system.zero == cells] -= system.zero_weight
        rows = np.zeros((count, width + 1))
        rows[position[system.start], 0] = POCKETS
        # The wins' targets (level-0 cells) take the collector of the chain below as `next`.
        won_into = np.zeros(count, dtype=bool)
        won_into[system.win[system.win >= 0]] = True
        rows[position[won_into], width] = WINNING_POCKETS
        rows /= pivot[order][:, None]
        # The loss from the cell a level down, the row before, where it leads to this cell.
        loss_factor = np.zeros(count)
        source = np.flatnonzero(system.loss >= 0)
        loss_factor[position[system.loss[source]]] = system.loss_weight
        self.loss_factor = loss_factor / pivot[order]
        if np.any(position[system.loss[source]] != position[source] + 1):
            raise AssertionError("a loss that does not lead to the next row")
        self.collect = np.where(system.win[order] >= 0, 1.0, 0.0)
        self.rows = rows
        self.chain_starts = np.concatenate([[0], np.flatnonzero(np.diff(k)) + 1])
        self.holds_first = np.add.reduceat(self.collect, self.chain_starts) > 0
        self.chain_slot = slot_of_row[self.chain_starts]
        self.chain_states = np.add.reduceat(
            system.states[order].astype(np.int64), self.chain_starts
        )
        # The ring: per level whose zero moves the cell, one row per residue of the mirrored
        # key modulo the zero's drop; a falling cell writes its row there, the cell it falls to
        # reads it.
        ring_offset, ring_size = {}, 0
        for lvl, drop in sorted(system.ring.items()):
            ring_offset[lvl] = ring_size
            ring_size += min(drop, top + 1)
        self.ring_size = ring_size
        falls = np.flatnonzero((system.zero >= 0) & (system.zero != cells))
        ring_position = np.full(count, -1, dtype=np.int64)
        for lvl, drop in system.ring.items():
            here = falls[level[falls] == lvl]
            ring_position[here] = ring_offset[lvl] + (top - key[here]) % drop
        writers = position[falls]
        readers = position[system.zero[falls]]
        by_writer = np.argsort(writers)
        self.write_cell = writers[by_writer]
        self.write_to = ring_position[falls][by_writer]
        by_reader = np.argsort(readers)
        self.fall_cell = readers[by_reader]
        self.fall_from = ring_position[falls][by_reader]
        self.fall_factor = system.zero_weight / pivot[system.zero[falls]][by_reader]
        if np.any(np.diff(self.fall_cell) == 0):
            raise AssertionError("a cell that two zeros fall to")


# --- many sessions ------------------------------------------------------------------------------
#
# The net of n consecutive independent sessions is the n-fold convolution of one session's
# distribution, on the lattice that one session's nets lie on: the lowest net plus whole steps of
# the greatest common divisor of the nets' differences.
#
# Where the work is small, every count n is convolved directly from the one before (every entry a
# sum of nonnegative products, within gamma_k of its exact value). Else the distribution's
# transform, of a power-of-two length M that holds all the sessions' nets, is raised to the n-th
# power entry by entry and transformed back, at the counts that the figures and the chart show.
# Its error is bounded with Higham's Theorem 24.2 (Accuracy and Stability of Numerical
# Algorithms, 2nd ed., SIAM, 2002): the computed transform is within eps_F = log2(M) eta / (1 -
# log2(M) eta) of the exact one in the 2-norm, eta = mu + gamma_4 (sqrt(2) + mu), the twiddle
# factors within mu = 4u (taken for the library's power-of-two real transforms). With E = eps_F
# sqrt(M) |p|_2, every entry of the transform is within E of one at most 1 in magnitude, so its
# n-th power is within n (1 + E)^(n-1) E entry by entry, the n - 1 complex products add at most
# (n - 1) sqrt(2) gamma_2 (1 + E)^n (Higham, Lemma 3.5), and the transform back adds eps_F times
# its result: in the 2-norm the computed distribution is within n (1 + E)^(n-1) eps_F |p|_2 +
# (n - 1) sqrt(2) gamma_2 (1 + E)^n + eps_F (1 + E)^n (1 + n sqrt(2) gamma_2) of the exact one,
# and in L1 within sqrt(the support's length) times that (entries outside the support, and
# negative ones, are set to 0, which only brings them nearer). One session's own error carries
# over as (1 + b)^n - 1 in L1.
#
# The chance that a bankroll is gone is a different walk: the bankroll after each session, on the
# same lattice, where a bankroll that no longer covers one session's loss limit stops playing
# (absorbed); each step convolves only the bankrolls still playing, directly or by FFT (each
# step's L1 error then sqrt(length) (3 eps_F + u), the same theorem for two transforms and one
# back, every transform of a vector of total at most 1 at most 1 in magnitude).

DIRECT_WORK = 4_000_000  # products of a direct convolution, at most, else FFT
MAX_POINTS = 1 << 21  # the lattice points of the sum of all the sessions, at most (40 inverse
# transforms of that length take about a second)
CHART_POINTS = 40  # session counts whose figures are computed by powers, at most
MAX_WALK_WORK = 6_000_000_000  # operations of the bankroll's walk, at most (about a second)
PERCENTILES = (5, 25, 50, 75, 95)
_TWIDDLE = 4 * UNIT_ROUNDOFF


class TooManyPoints(ValueError):
    """The sum of the sessions spans more lattice points than the sandbox convolves."""


def fft_error(length: int) -> float:
    """eps_F of a power-of-two transform of this length (Higham, Theorem 24.2)."""
    levels = max(1, (length - 1).bit_length())
    eta = _TWIDDLE + gamma(4) * (math.sqrt(2) + _TWIDDLE)
    return levels * eta / (1 - levels * eta)


@dataclass(frozen=True)
class Lattice:
    """One session's nets as a lattice: net = low + step * index, index 0 .. len(masses) - 1."""

    low: int  # cents
    step: int  # cents
    masses: np.ndarray  # float, per index
    bound: float  # L1 bound of the masses' error

    @classmethod
    def of(cls, d: NetDistribution) -> Lattice:
        low = d.cents[0]
        step = 0
        for c in d.cents[1:]:
            step = math.gcd(step, c - low)
        step = step or 1
        masses = np.zeros((d.cents[-1] - low) // step + 1)
        for c, p in zip(d.cents, d.probabilities):
            masses[(c - low) // step] = float(p)
        # Fractions round once to float each: within u of themselves, u in total.
        rounding = UNIT_ROUNDOFF if d.bound == 0 else 0.0
        return cls(low, step, masses, d.bound + rounding)


def convolve(a: np.ndarray, b: np.ndarray) -> tuple:
    """(a * b, the L1 bound of its computation's error, how it was computed) for nonnegative a
    and b of total at most 1 each (within their own bounds)."""
    length = len(a) + len(b) - 1
    mass = max(float(a.sum()), 1.0) * max(float(b.sum()), 1.0)
    if len(a) * len(b) <= DIRECT_WORK:
        out = np.convolve(a, b)
        terms = min(len(a), len(b))
        return out, gamma(terms + 1) * mass * (1 + SLACK), "direct"
    from scipy import fft

    size = 1 << (length - 1).bit_length()
    out = fft.irfft(fft.rfft(a, size) * fft.rfft(b, size), size)[:length]
    np.maximum(out, 0.0, out=out)  # the exact values are not negative: clipping only nears them
    error = math.sqrt(length) * (3 * fft_error(size) + UNIT_ROUNDOFF) * mass * (1 + SLACK)
    return out, error, "fft"


@dataclass(frozen=True)
class SessionsSpread:
    """The net of `sessions` consecutive independent sessions, at the counts `counts` (1 and
    `sessions` among them), and (with a bankroll) the chance that it is gone after each count."""

    sessions: int
    low: int  # cents: the lowest net after all the sessions; a net is low + step * index
    step: int
    masses: np.ndarray  # the probabilities of the nets after all the sessions, by index
    bound: float  # L1 bound of the error of every count's masses
    method: str  # "direct" (every count from the one before) or "fft" (powers of the transform)
    counts: tuple  # the session counts whose figures follow, ascending
    percentiles: tuple  # per count: the PERCENTILES' nets in cents
    ahead: tuple  # per count: the chance of ending above 0
    bankroll_cents: int | None = None
    threshold_cents: int | None = None  # a bankroll below this no longer covers a session
    gone: tuple | None = None  # per count n = 1 .. sessions: the chance it is gone after n
    gone_bound: float = 0.0
    walk_methods: tuple = ()

    def mean_cents(self) -> float:
        nets = self.low + self.step * np.arange(len(self.masses))
        return float(np.dot(nets, self.masses))

    def quantile(self, q) -> int:
        return _lattice_quantile(self.masses, q, self.low, self.step)


def _lattice_quantile(masses, q, low, step) -> int:
    cumulative = np.cumsum(masses)
    index = int(np.searchsorted(cumulative, q * cumulative[-1] if q >= 1 else q))
    return low + step * min(index, len(masses) - 1)


def shown_counts(sessions: int, most: int = CHART_POINTS) -> list:
    """The session counts that the figures are given at: all where they are few, else `most`
    of them spread from 1 to `sessions`."""
    if sessions <= most:
        return list(range(1, sessions + 1))
    return sorted({round(1 + k * (sessions - 1) / (most - 1)) for k in range(most)})


def check_sessions(one: NetDistribution, sessions: int, bankroll=False) -> None:
    """Raises TooManyPoints where the sum of the sessions (or the bankroll's walk) is beyond
    what is convolved."""
    lattice = Lattice.of(one)
    width = len(lattice.masses)
    points = sessions * (width - 1) + 1
    if points > MAX_POINTS:
        raise TooManyPoints(
            f"{sessions} sessions of these amounts span {points:,} points of the cent grid "
            f"(steps of {lattice.step / 100:.2f}), more than the {MAX_POINTS:,} that the sandbox "
            "convolves"
        )
    if bankroll:
        work = walk_work(width, sessions)
        if work > MAX_WALK_WORK:
            raise TooManyPoints(
                f"the bankroll's walk over {sessions} sessions of these amounts takes about "
                f"{work:,.0f} operations, more than the {MAX_WALK_WORK:,} that the sandbox "
                "spends on it"
            )


def walk_work(width: int, sessions: int) -> float:
    """About the operations of the bankroll's walk: each step a direct convolution where it is
    small (its products), else three transforms (some 5 M log2 M operations each)."""
    work = 0.0
    for k in range(1, sessions + 1):
        length = (k - 1) * (width - 1) + 1  # at most, before a bankroll stops
        if length * width <= DIRECT_WORK:
            work += length * width
        else:
            size = 1 << (length + width - 2).bit_length()
            work += 15 * size * size.bit_length()
    return work


def many_sessions(one: NetDistribution, sessions: int, bankroll_cents=None, max_loss_cents=None):
    """The net after 1 .. sessions independent sessions (SessionsSpread); with a bankroll (and
    the loss limit, in cents) the chance that it is gone: before each session the bankroll must
    cover the session's loss limit, the most a session can lose."""
    if sessions < 1:
        raise ValueError("at least one session")
    check_sessions(one, sessions, bankroll_cents is not None)
    lattice = Lattice.of(one)
    p = lattice.masses
    width = len(p)
    direct = sessions * (sessions + 1) // 2 * width * width <= DIRECT_WORK * 4
    counts = list(range(1, sessions + 1)) if direct else shown_counts(sessions)
    percentiles, ahead, bound = [], [], 0.0

    def record(n, masses):
        low = n * lattice.low
        percentiles.append(
            tuple(_lattice_quantile(masses, q / 100, low, lattice.step) for q in PERCENTILES)
        )
        nets = low + lattice.step * np.arange(len(masses))
        ahead.append(float(masses[nets > 0].sum()))

    if direct:
        total = p
        for n in counts:
            if n > 1:
                total = np.convolve(total, p)
                bound += gamma(width + 1) * (1 + bound)
            record(n, total)
        bound += (1 + lattice.bound) ** sessions - 1
    else:
        from scipy import fft

        size = 1 << (sessions * (width - 1)).bit_length()  # above the last index
        eps = fft_error(size)
        norm = float(np.sqrt(np.dot(p, p)))
        transform = fft.rfft(p, size)
        e = eps * math.sqrt(size) * norm
        power, reached = np.ones_like(transform), 0
        g2 = math.sqrt(2) * gamma(2)
        for n in counts:
            while reached < n:
                power *= transform
                reached += 1
            length = n * (width - 1) + 1
            total = fft.irfft(power, size)[:length]
            np.maximum(total, 0.0, out=total)
            grow = (1 + e) ** n
            two_norm = n * (1 + e) ** (n - 1) * eps * norm + (n - 1) * g2 * grow
            two_norm += eps * grow * (1 + n * g2)
            bound = max(bound, math.sqrt(length) * two_norm + (1 + lattice.bound) ** n - 1)
            record(n, total)

    gone, gone_bound, walk_methods = None, 0.0, set()
    if bankroll_cents is not None:
        if bankroll_cents < max_loss_cents:
            raise ValueError("a bankroll below the loss limit never plays")
        gone = []
        # The bankrolls still playing, on the lattice alive_low + step * index.
        alive, alive_low = np.ones(1), bankroll_cents
        for _ in range(sessions):
            alive, error, how = convolve(alive, p)
            gone_bound += error + lattice.bound
            walk_methods.add(how)
            alive_low += lattice.low
            # Bankrolls alive_low + step * i below the loss limit stop: i below `first`.
            first = max(0, -(-(max_loss_cents - alive_low) // lattice.step))
            if first >= len(alive):
                alive, alive_low = np.zeros(1), max_loss_cents
            elif first:
                alive, alive_low = alive[first:], alive_low + first * lattice.step
            gone.append(min(1.0, max(0.0, 1.0 - float(alive.sum()))))
        gone_bound = (gone_bound + gamma(width + 2)) * (1 + SLACK)
    return SessionsSpread(
        sessions=sessions,
        low=sessions * lattice.low,
        step=lattice.step,
        masses=total,
        bound=bound * (1 + SLACK),
        method="direct" if direct else "fft",
        counts=tuple(counts),
        percentiles=tuple(percentiles),
        ahead=tuple(ahead),
        bankroll_cents=bankroll_cents,
        threshold_cents=max_loss_cents if bankroll_cents is not None else None,
        gone=tuple(gone) if gone is not None else None,
        gone_bound=gone_bound,
        walk_methods=tuple(sorted(walk_methods)),
    )
