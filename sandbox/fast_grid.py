"""The money process of a live session laid out on a grid of cells, in floating point: the
layout that the floating-point route (`fast_live`) solves.

A cell is a chain key (balance plus stake, in cents) and a level (losses since the last win).
The balance of a cell is the nearest float to its cents, as round(x, 2) leaves it, except after a
La Partage zero, whose half return is added unrounded: such a balance is a second variant of its
cell, with the same moves but its own stop tests. The states a session can reach are found by a
breadth-first search over that grid. The figures' columns are figures.COLUMNS, money in cents.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .figures import COLUMN_NAMES, COLUMNS, Stop, column
from .money import LiveOdds, MoneyProcess, TooLarge, cents, check_memory

# Columns of a figure vector: figures.COLUMNS, in their order; money in cents.
FIGURES = len(COLUMNS)
# The figures that a stop gives, and those that every spin adds to.
AT_STOP = tuple(i for i, c in enumerate(COLUMNS) if c.at_stop is not None)
PER_SPIN = tuple(i for i, c in enumerate(COLUMNS) if c.per_spin is not None)
SPINS = column("expected_spins")  # the expected spins: the error bound's multiplier
_EXACT_INT = 2**50  # amounts beyond this are left to the exact computation


class Unsuitable(ValueError):
    """Amounts that float64 does not carry as the live session's own numbers."""


def plain(value) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Unsuitable(f"not a plain amount: {value!r}")
    if isinstance(value, int) and abs(value) >= _EXACT_INT:
        raise Unsuitable(f"{value!r} is beyond what float64 carries exactly")
    if not math.isfinite(value) or abs(value) >= _EXACT_INT / 100:
        raise Unsuitable(f"{value!r} is too large for cents in float64")
    return float(value)


class Stops:
    """Where a move stops the session: its result word (-1: it does not stop) and the final
    balance in cents, one per cell; with the configuration's initial balance and loss limit in
    cents, what the figures' at_stop read."""

    def __init__(self, count, limits):
        self.word = np.full(count, -1, dtype=np.int8)
        self.cents = np.zeros(count)
        self.limits = limits  # (initial balance, loss limit), in cents

    def set(self, where, stops):
        self.word[where], self.cents[where] = stops

    def column(self, figure):
        """What the stops give one figure (figures.COLUMNS' at_stop), nothing where the figure
        only grows with the spins."""
        at_stop = COLUMNS[figure].at_stop
        if at_stop is None:
            return np.zeros(len(self.word))
        return np.asarray(at_stop(Stop(self.word, self.cents, *self.limits)), dtype=float)


def stop_limits(money) -> tuple:
    return cents(money.initial_balance), cents(money.max_loss)


def stop_words(balance, target, floor_plus, initial):
    """model.live.result_word on an array of balances that stop at one stake (the stop reason
    being the loss limit where the first test fails), with their cents."""
    won = balance >= target
    lost = ~won & ~(balance >= floor_plus) & (balance != initial)
    tied = ~won & ~lost & (balance == initial)
    word = np.select([won, lost, tied], [0, 1, 2], 3).astype(np.int8)
    return word, np.rint(balance * 100)


@dataclass
class System:
    """The reachable cells in elimination order (keys up, levels down within a key), each with
    its three moves: a target cell (or -1) and, when the move stops the session, the figures of
    the stop. Weights are out of 37."""

    key: np.ndarray  # key index of each cell (ascending)
    level: np.ndarray
    states: np.ndarray  # states of the money process in each cell: its reached nodes, 1 or 2
    win: np.ndarray  # target cell or -1
    loss: np.ndarray
    zero: np.ndarray
    win_stop: Stops  # the result word and final balance where the move stops the session
    loss_stop: Stops
    zero_stop: Stops
    loss_weight: int
    zero_weight: int
    start: int
    win_step: int  # a win moves the key index by this much
    ring: dict  # level -> the zero's drop in key indices (levels where a zero moves the cell)
    stake_cents: np.ndarray  # the stake of each cell, in cents


class Grid:
    """The cells of the money process and those that a session reaches from its start.

    A cell is (chain key, level): the key is the balance plus the stake, in cents, and the
    level counts the losses since the last win, which picks the stake. Keys are counted by their
    index on a lattice (`key_index`): `key_origin` cents at index 0, `key_step` cents apart."""

    def __init__(self, money: MoneyProcess, max_states: int):
        self.money = money
        m = money
        self.initial, _, _ = (plain(v) for v in (m.initial_balance, m.goal, m.max_loss))
        self.stakes = [plain(s) for s in m.stakes]
        self.target = float(m.initial_balance + m.goal)
        # (initial_balance - max_loss) + stake, by level, as the continuation test adds them.
        self.floor_plus = [float((m.initial_balance - m.max_loss) + s) for s in m.stakes]
        self.max_color = m.max_color
        self.levels = self._levels_that_go_on()

        stake_cents = [cents(s) for s in m.stakes]
        if any(c <= 0 or c * 2 != c2 for c, c2 in zip(stake_cents, stake_cents[1:])):
            raise Unsuitable("stakes that do not double in whole cents")
        for s, c in zip(self.stakes, stake_cents):
            if s != c / 100:
                raise Unsuitable(f"a stake of {s!r} is not a whole number of cents")
        self.stake_cents = stake_cents
        initial_cents = cents(m.initial_balance)
        if m.initial_balance != initial_cents / 100:
            raise Unsuitable("an initial balance that is not a whole number of cents")
        la_partage = bool(m.zero_weight)
        # The half return of model.live.la_partage_zero, by level.
        self.halves = [round(0.5 * s, 2) for s in m.stakes] if la_partage else None
        self.half_cents = [cents(h) for h in self.halves] if la_partage else None

        # How each move changes the key: a loss keeps it (the stake doubles as the balance
        # loses it), a win starts the chain one first stake up, a La Partage zero at a level
        # lowers it by that level's stake less its half return (the zero's drop). So every key
        # that the start reaches is the start's plus a multiple of the gcd of these moves.
        start_key = initial_cents + stake_cents[0]
        key_step = stake_cents[0]
        self.zero_drop = {}  # level -> the zero's drop, in cents
        if la_partage:
            for level in range(self.levels):
                drop = stake_cents[level] - self.half_cents[level]
                if drop < 0:
                    raise Unsuitable("a half return above the stake")
                self.zero_drop[level] = drop
                if drop:
                    key_step = math.gcd(key_step, drop)
        self.key_step = key_step
        # The range of keys of cells that go on, with two cents of margin for the float tests:
        # below the target plus a first stake (no cell above goes on), and above the loss floor
        # plus twice the stake at some level. Without La Partage no move lowers the key, so
        # nothing below the start's key is reached: the range is the goal's, not the loss's.
        high = max(math.ceil(self.target * 100) + 2, initial_cents) + stake_cents[0]
        if la_partage and self.levels:
            low = min(
                math.floor(self.floor_plus[level] * 100) - 2 + stake_cents[level]
                for level in range(self.levels)
            )
            low = min(low, start_key)
        else:
            low = start_key
        low -= (low - start_key) % key_step  # onto the start's lattice
        self.key_origin = low
        self.nkeys = (high - low) // key_step + 1
        self.start = None
        self.states = 0
        if self.levels == 0:
            return
        # With La Partage nearly every cell of the range is reached (zeros walk a chain down to
        # the floor), and each costs some 60 bytes while the search runs: a range far beyond
        # the states allowed is refused before it is laid out. Measured, a session reaches
        # from 0.77 (La Partage: a cell's variant is a second state) to 1.11 (small ranges,
        # their two cents of margin) states per cell of the range, so twice the states allowed
        # refuses none that fits. (At eight times, Salon Rouge 0.2/100000/10/100000, 1.5e7
        # cells, was laid out and searched before its refusal: 12 s and 1.6 GB.)
        cells = 0
        for level in range(self.levels):
            lowest = math.floor(self.floor_plus[level] * 100) - 2 + stake_cents[level]
            highest = math.ceil(self.target * 100) + 2 + stake_cents[level]
            cells += max(0, min(highest, high) - max(lowest, low)) // key_step + 1
        if cells > 2 * max_states + 100_000:
            raise TooLarge(max_states)
        check_memory(cells)  # a raised --max-states: before the machine runs out
        self._build(max_states)

    def _levels_that_go_on(self) -> int:
        """Levels at which some balance goes on: the stake fits the colour maximum (the last
        stake of the ladder does not) and the room between the loss floor and the target."""
        m = self.money
        levels = 0
        while (
            levels < len(m.stakes) - 1
            and (m.initial_balance - m.max_loss) + m.stakes[levels] < m.initial_balance + m.goal
        ):
            levels += 1
        return levels

    def balance_of(self, key_index, level):
        """The canonical balance of cells: their cents as round(x, 2) leaves them (after
        model.live.debit and model.live.win)."""
        return (self.key_origin + key_index * self.key_step - self.stake_cents[level]) / 100

    def goes_on(self, balance, level):
        """model.live.stop_reason(...) is None, on an array of balances at one level: the same
        float operations in the same order, the loss floor plus the stake taken from set-up."""
        ok = (balance >= self.floor_plus[level]) & (balance < self.target)
        if not self.stakes[level] <= self.max_color:
            ok &= False
        return ok

    def words(self, balance, level):
        """The result words (by index) and final balances in cents of sessions that stop with
        these balances at this level: model.live.result_word on an array, the stop reason being
        the loss limit where the first test fails."""
        return stop_words(balance, self.target, self.floor_plus[level], self.initial)

    def _build(self, max_states):
        """The cells that the start reaches, by a breadth-first search over the nodes where the
        session goes on. A node is a cell's canonical balance or, after a La Partage zero, its
        variant: the debited balance plus the unrounded half return, which has the cell's moves
        (the next debit rounds it) but its own stop tests."""
        keys, levels = np.arange(self.nkeys), self.levels
        la_partage = self.half_cents is not None
        canonical = np.empty((levels, self.nkeys))
        canonical_goes_on = np.zeros((levels, self.nkeys), dtype=bool)
        for level in range(levels):
            canonical[level] = self.balance_of(keys, level)
            canonical_goes_on[level] = self.goes_on(canonical[level], level)
        variant_goes_on = np.zeros((levels, self.nkeys), dtype=bool)
        variant_differs = np.zeros((levels, self.nkeys), dtype=bool)
        zero_drop = {}  # level -> the zero's drop in key indices
        if la_partage:
            for level in range(levels):
                drop = self.zero_drop[level]
                zero_drop[level] = drop // self.key_step
                # The balance that a zero from the cell `drop` cents up leaves in this one.
                debited = (
                    self.key_origin + keys * self.key_step + drop - 2 * self.stake_cents[level]
                ) / 100
                variant = debited + self.halves[level]  # model.live.la_partage_zero
                variant_differs[level] = variant != canonical[level]
                variant_goes_on[level] = variant_differs[level] & self.goes_on(variant, level)
        del canonical
        # Node ids: every canonical cell that goes on, then every variant that goes on.
        canonicals = int(canonical_goes_on.sum())
        nodes = canonicals + int(variant_goes_on.sum())
        id_type = np.int32 if nodes < 2**31 - 1 else np.int64
        canonical_id = np.full((levels, self.nkeys), -1, dtype=id_type)
        canonical_id[canonical_goes_on] = np.arange(canonicals, dtype=id_type)
        variant_id = np.full((levels, self.nkeys), -1, dtype=id_type)
        variant_id[variant_goes_on] = np.arange(canonicals, nodes, dtype=id_type)
        canonical_level, canonical_key = np.nonzero(canonical_goes_on)
        variant_level, variant_key = np.nonzero(variant_goes_on)
        node_level = np.concatenate([canonical_level, variant_level]).astype(id_type)
        node_key = np.concatenate([canonical_key, variant_key]).astype(id_type)
        del canonical_level, canonical_key, variant_level, variant_key
        win_step = self.stake_cents[0] // self.key_step

        def edges(target_level, target_key, zero=False):
            """(source, target) of the moves into these cells, those outside the range left."""
            inside = (target_key >= 0) & (target_key < self.nkeys) & (target_level < levels)
            sources = np.flatnonzero(inside).astype(id_type)
            tl, tk = target_level[inside], target_key[inside]
            targets = canonical_id[tl, tk]
            if zero:  # a zero's own balance, where it differs from the cell's
                targets = np.where(variant_differs[tl, tk], variant_id[tl, tk], targets)
            kept = targets >= 0
            return sources[kept], targets[kept]

        moves = [
            # a win: the first cell of the chain one first stake up
            edges(np.zeros_like(node_level), node_key + win_step),
            # a loss: the next level of the same chain
            edges(node_level + 1, node_key),
        ]
        if la_partage:
            drops = np.array([zero_drop[level] for level in range(levels)], dtype=id_type)
            moves.append(edges(node_level, node_key - drops[node_level], zero=True))
        sources = np.concatenate([s for s, _ in moves])
        targets = np.concatenate([t for _, t in moves])
        del moves
        from scipy.sparse import csr_matrix  # here, not at the top: play never pays for scipy
        from scipy.sparse.csgraph import breadth_first_order

        graph = csr_matrix(
            (np.ones(len(sources), dtype=np.int8), (sources, targets)), shape=(nodes, nodes)
        )
        del sources, targets
        start_key = (cents(self.money.initial_balance) + self.stake_cents[0] - self.key_origin) // (
            self.key_step
        )
        start = canonical_id[0, start_key]
        if start < 0:
            return
        reached = breadth_first_order(graph, int(start), directed=True, return_predecessors=False)
        del graph
        self.states = len(reached)
        if self.states > max_states:
            raise TooLarge(max_states)
        # A cell is reached when either of its nodes is; it holds as many states as it has
        # reached nodes, one or two.
        is_variant = reached >= canonicals
        self._cell_states = np.zeros((levels, self.nkeys), dtype=np.int8)
        for nodes_reached in (reached[~is_variant], reached[is_variant]):
            self._cell_states[node_level[nodes_reached], node_key[nodes_reached]] += 1
        self._going = canonical_goes_on
        self._zero_drop = zero_drop
        self.start = (start_key, 0)

    def system(self) -> System:
        """The reached cells in elimination order, each with its three moves."""
        levels, nkeys = self.levels, self.nkeys
        key_of, level_of = np.nonzero((self._cell_states > 0).T)  # keys up, then levels up
        order = np.lexsort((-level_of, key_of))  # levels down within a key
        key_of, level_of = key_of[order], level_of[order]
        count = len(key_of)
        index = np.full((levels, nkeys), -1, dtype=np.int64)
        index[level_of, key_of] = np.arange(count)
        win_step = self.stake_cents[0] // self.key_step
        cell_cents = self.key_origin + key_of * self.key_step  # each cell's key in cents

        # A win: the first cell of the chain one first stake up, where the session goes on; the
        # balance is the key's (the stake was won back, doubled).
        win = np.full(count, -1, dtype=np.int64)
        limits = stop_limits(self.money)
        win_stop = Stops(count, limits)
        up = key_of + win_step
        inside = up < nkeys
        win[inside] = np.where(self._going[0, up[inside]], index[0, up[inside]], -1)
        stops = win < 0
        win_stop.set(stops, self.words(cell_cents[stops] / 100, 0))

        # A loss: the next level of the same chain; the balance is the key less twice the stake.
        loss = np.full(count, -1, dtype=np.int64)
        loss_stop = Stops(count, limits)
        next_level = level_of + 1
        inside = next_level < levels
        loss[inside] = np.where(
            self._going[next_level[inside], key_of[inside]],
            index[next_level[inside], key_of[inside]],
            -1,
        )
        for level in range(levels):
            stops = (loss < 0) & (level_of == level)
            if stops.any():
                balance = (cell_cents[stops] - 2 * self.stake_cents[level]) / 100
                loss_stop.set(stops, self.words(balance, level + 1))

        # A La Partage zero: the same level, the zero's drop down, its own stop tests.
        zero = np.full(count, -1, dtype=np.int64)
        zero_stop = Stops(count, limits)
        if self.half_cents is not None:
            for level in range(levels):
                here = level_of == level
                if not here.any():
                    continue
                down = key_of[here] - self._zero_drop[level]
                debited = (cell_cents[here] - 2 * self.stake_cents[level]) / 100
                balance = debited + self.halves[level]  # model.live.la_partage_zero
                going_on = self.goes_on(balance, level) & (down >= 0)
                target = np.full(len(down), -1, dtype=np.int64)
                target[going_on] = index[level, down[going_on]]
                if (target[going_on] < 0).any():
                    raise AssertionError("a zero leads to a cell that was not reached")
                zero[here] = target
                if (~going_on).any():
                    zero_stop.set(
                        np.flatnonzero(here)[~going_on], self.words(balance[~going_on], level)
                    )
        return System(
            key=key_of,
            level=level_of,
            states=self._cell_states[level_of, key_of],
            win=win,
            loss=loss,
            zero=zero,
            win_stop=win_stop,
            loss_stop=loss_stop,
            zero_stop=zero_stop,
            loss_weight=self.money.loss_weight,
            zero_weight=self.money.zero_weight,
            start=int(index[0, self.start[0]]),
            win_step=win_step,
            ring={level: d for level, d in self._zero_drop.items() if d > 0},
            stake_cents=np.asarray(self.stake_cents, dtype=float)[level_of],
        )


def no_spin(money) -> LiveOdds:
    """Not a single spin: the session stops where it starts."""
    stop = money.stop((money.initial_balance, 0))
    figures = np.zeros(FIGURES)
    for i in AT_STOP:
        figures[i] = float(COLUMNS[i].at_stop(stop))
    return odds_of(money, 0, figures, np.zeros(FIGURES))


def odds_of(money, states, figures, bounds) -> LiveOdds:
    scale = [c.scale for c in COLUMNS]  # money in cents
    return LiveOdds(
        figures={n: float(figures[i]) * s for i, (n, s) in enumerate(zip(COLUMN_NAMES, scale))},
        states=states,
        initial_balance=money.initial_balance,
        goal=money.goal,
        max_loss=money.max_loss,
        stake=money.stakes[0],
        bounds={n: float(bounds[i]) * s for i, (n, s) in enumerate(zip(COLUMN_NAMES, scale))},
        flat=money.flat,
    )
