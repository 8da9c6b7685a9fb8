"""The outcome distribution of one live session in floating point, at any size, with a proven
bound on the error of every figure.

The money process is the one of `exact_live` (the same stakes, half returns, stop tests and result
words, evaluated on the same float64 numbers as Python evaluates them), laid out on a grid of
cells: a cell is a chain key (balance plus stake, in cents) and a level (losses since the last
win). The balance of a cell is the nearest float to its cents, as round(x, 2) leaves it, except
after a La Partage zero, whose half return is added unrounded: such a balance is a second variant
of its cell, with the same moves but its own stop tests. The states a session can reach are found
by a breadth-first search over that grid.

The linear system of the expected figures is then solved by elimination in the order of the chain
keys, from the lowest up. A loss stays in its chain, a zero falls to a lower chain, a win leads
to the first cell of the chain one stake up: so when a chain is solved, everything below it is
known in terms of the pending first cells above (one per residue of the keys modulo the stake),
and its own first cell is eliminated in favour of the next one. The factors are probabilities,
the pivots at least 18/37: no growth, no cancellation. Every figure's value is then checked
against the equations themselves: the residual of each equation is computed with integer weights
(37 times the equation, so no weight is rounded) and a bound on its own rounding, and the error at
the start is at most the expected number of spins from the start times the largest residual (the
inverse of the transient matrix is nonnegative and maps the ones to the expected spins).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from . import exact_live
from .exact_live import (
    FIGURES,
    OUTCOMES,
    POCKETS,
    WINNING_POCKETS,
    MoneyProcess,
    TooLarge,
    cents,
)

# Columns of a figure vector: the four result words, the final balance in cents, the spins, the
# total staked in cents, the final balance in cents where the word is "Won" and where it is
# "Lost", and whether more than half the loss limit is lost.
_WORDS = 4
_BALANCE, _SPINS, _STAKED, _WON_BALANCE, _LOST_BALANCE, _DEEP_LOSS = range(4, 10)
_FIGURES = 10
# The figures that only a stop gives (the others, spins and stakes, grow at every spin).
_AT_STOP = (*range(_WORDS), _BALANCE, _WON_BALANCE, _LOST_BALANCE, _DEEP_LOSS)
_UNIT_ROUNDOFF = 2.0**-53
_EXACT_INT = 2**50  # amounts beyond this are left to the exact computation


class Unsuitable(ValueError):
    """Amounts that float64 does not carry as the live session's own numbers."""


def _plain(value) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Unsuitable(f"not a plain amount: {value!r}")
    if isinstance(value, int) and abs(value) >= _EXACT_INT:
        raise Unsuitable(f"{value!r} is beyond what float64 carries exactly")
    if not math.isfinite(value) or abs(value) >= _EXACT_INT / 100:
        raise Unsuitable(f"{value!r} is too large for cents in float64")
    return float(value)


def float_odds(
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    max_color,
    la_partage,
    max_states=2_000_000,
    progress=None,
    flat=False,
) -> exact_live.LiveOdds:
    """The floating-point route alone, at any size (the exact one is the reference)."""
    money = MoneyProcess(base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat)
    if flat:
        return flat_odds(money, FlatGrid(money, max_states))
    return grid_odds(money, Grid(money, max_states), progress)


def grid_odds(money, grid, progress=None) -> exact_live.LiveOdds:
    """The figures of a money process whose grid is laid out."""
    if grid.start is None:
        return _no_spin(money)
    system = grid.system()
    tick = progress(grid.states) if progress is not None else None
    try:
        values = _solve(system, tick)
    finally:
        if tick is not None:
            tick.close()
    bounds = _error_bounds(system, values)
    return _result(money, grid.states, values[system.start], bounds)


def _no_spin(money) -> exact_live.LiveOdds:
    """Not a single spin: the session stops where it starts."""
    b = money.initial_balance
    figures = np.zeros(_FIGURES)
    word = OUTCOMES.index(money.word((b, 0)))
    figures[word] = 1
    figures[_BALANCE] = cents(b)
    figures[_WON_BALANCE] = cents(b) if word == 0 else 0
    figures[_LOST_BALANCE] = cents(b) if word == 1 else 0
    figures[_DEEP_LOSS] = 1 if money.deep_loss(b) else 0
    return _result(money, 0, figures, np.zeros(_FIGURES))


def _result(money, states, figures, bounds) -> exact_live.LiveOdds:
    names = list(OUTCOMES) + list(FIGURES)
    # in cents: the balances and the stakes
    scale = [1.0] * _WORDS + [0.01, 1.0, 0.01, 0.01, 0.01, 1.0]
    value = {n: float(figures[i]) * s for i, (n, s) in enumerate(zip(names, scale))}
    return exact_live.LiveOdds(
        probabilities={w: value[w] for w in OUTCOMES},
        **{n: value[n] for n in FIGURES},
        states=states,
        initial_balance=money.initial_balance,
        goal=money.goal,
        max_loss=money.max_loss,
        stake=money.stakes[0],
        bounds={n: float(bounds[i]) * s for i, (n, s) in enumerate(zip(names, scale))},
        flat=money.flat,
    )


# --- the grid of cells --------------------------------------------------------------------------


class _Stops:
    """Where a move stops the session: its result word (-1: it does not stop), the final balance
    in cents and whether it lost more than half the loss limit, one per cell."""

    def __init__(self, count):
        self.word = np.full(count, -1, dtype=np.int8)
        self.cents = np.zeros(count)
        self.deep = np.zeros(count, dtype=bool)

    def set(self, where, stops):
        self.word[where], self.cents[where], self.deep[where] = stops

    def column(self, figure):
        """One figure of the stops: a word's indicator, a balance, the deep loss's indicator, or
        nothing for the spins and the stakes."""
        if figure < _WORDS:
            return (self.word == figure).astype(float)
        if figure == _BALANCE:
            return np.where(self.word >= 0, self.cents, 0.0)
        if figure == _WON_BALANCE:
            return np.where(self.word == 0, self.cents, 0.0)
        if figure == _LOST_BALANCE:
            return np.where(self.word == 1, self.cents, 0.0)
        if figure == _DEEP_LOSS:
            return ((self.word >= 0) & self.deep).astype(float)
        return np.zeros(len(self.word))


def _stop_words(balance, target, floor_plus, initial, initial_cents, max_loss_cents):
    """model.live.result_word on an array of balances that stop at one stake (the stop reason
    being the loss limit where the first test fails), with their cents and whether they lost
    more than half the loss limit."""
    won = balance >= target
    lost = ~won & ~(balance >= floor_plus) & (balance != initial)
    tied = ~won & ~lost & (balance == initial)
    word = np.select([won, lost, tied], [0, 1, 2], 3).astype(np.int8)
    final = np.rint(balance * 100)
    return word, final, 2 * (initial_cents - final) > max_loss_cents


@dataclass
class _System:
    """The reachable cells in elimination order (keys up, levels down within a key), each with
    its three moves: a target cell (or -1) and, when the move stops the session, the figures of
    the stop. Weights are out of 37."""

    key: np.ndarray  # key index of each cell (ascending)
    level: np.ndarray
    states: np.ndarray  # states of the money process in each cell: its reached nodes, 1 or 2
    win: np.ndarray  # target cell or -1
    loss: np.ndarray
    zero: np.ndarray
    win_stop: _Stops  # the result word and final balance where the move stops the session
    loss_stop: _Stops
    zero_stop: _Stops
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
        self.initial, _, _ = (_plain(v) for v in (m.initial_balance, m.goal, m.max_loss))
        self.stakes = [_plain(s) for s in m.stakes]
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
        m = self.money
        return _stop_words(
            balance,
            self.target,
            self.floor_plus[level],
            self.initial,
            cents(m.initial_balance),
            cents(m.max_loss),
        )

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

    def system(self) -> _System:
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
        win_stop = _Stops(count)
        up = key_of + win_step
        inside = up < nkeys
        win[inside] = np.where(self._going[0, up[inside]], index[0, up[inside]], -1)
        stops = win < 0
        win_stop.set(stops, self.words(cell_cents[stops] / 100, 0))

        # A loss: the next level of the same chain; the balance is the key less twice the stake.
        loss = np.full(count, -1, dtype=np.int64)
        loss_stop = _Stops(count)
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
        zero_stop = _Stops(count)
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
        return _System(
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


# --- flat betting -------------------------------------------------------------------------------


class FlatGrid:
    """Flat betting's states: the stake is always the base unit, so a state is its balance, on a
    lattice of cents (the start plus whole steps of the stake and of what a La Partage zero
    keeps). As on the progression's grid a cell's balance is its cents as round(x, 2) leaves
    them, and a zero's unrounded half return makes a second variant of a cell, with the same
    moves but its own stop tests. The system is solved by a sparse LU factorisation and bounded
    by the same residual argument."""

    def __init__(self, money: MoneyProcess, max_states: int):
        m = money
        self.money = money
        stake = _plain(m.stakes[0])
        self.initial = _plain(m.initial_balance)
        for amount in (m.goal, m.max_loss):
            _plain(amount)
        sc = cents(m.stakes[0])
        if sc <= 0 or stake != sc / 100:
            raise Unsuitable(f"a stake of {stake!r} is not a whole number of cents")
        ic = cents(m.initial_balance)
        if m.initial_balance != ic / 100:
            raise Unsuitable("an initial balance that is not a whole number of cents")
        self.sc, self.stake = sc, stake
        lp = bool(m.zero_weight)
        self.half = round(0.5 * m.stakes[0], 2) if lp else None  # model.live.la_partage_zero
        kept = sc - cents(self.half) if lp else sc  # what a zero takes from the balance
        if kept < 0:
            raise Unsuitable("a half return above the stake")
        self.g = math.gcd(sc, kept) if kept else sc
        self.kept = kept
        self.target = float(m.initial_balance + m.goal)
        self.floor_plus = float((m.initial_balance - m.max_loss) + m.stakes[0])
        self.plays = m.stakes[0] <= m.max_color
        low = min(math.floor(self.floor_plus * 100) - 2, ic)
        high = max(math.ceil(self.target * 100) + 2, ic)
        low -= (low - ic) % self.g
        self.k0 = low
        self.n = (high - low) // self.g + 1
        self.start = None
        self.states = 0
        if not self.plays:
            return
        if self.n > 8 * max_states + 100_000:
            raise TooLarge(max_states)
        self._build(max_states, ic)

    def goes_on(self, balance):
        """model.live.stop_reason(...) is None, on an array of balances."""
        return (balance >= self.floor_plus) & (balance < self.target)

    def words(self, balance):
        m = self.money
        return _stop_words(
            balance,
            self.target,
            self.floor_plus,
            self.initial,
            cents(m.initial_balance),
            cents(m.max_loss),
        )

    def _build(self, max_states, ic):
        n, g = self.n, self.g
        keys = np.arange(n)
        canon = (self.k0 + keys * g) / 100
        going = self.goes_on(canon)
        up, down = self.sc // g, self.kept // g
        # The variant a zero leaves in cell k: the balance debited from the cell it fell from,
        # plus the unrounded half.
        lp = self.half is not None
        if lp:
            debited = (self.k0 + keys * g + self.kept - self.sc) / 100
            noisy = debited + self.half
            noisy_going = (noisy != canon) & self.goes_on(noisy)
        else:
            noisy = canon
            noisy_going = np.zeros(n, dtype=bool)
        canon_id = np.full(n, -1, dtype=np.int64)
        canon_id[going] = np.arange(int(going.sum()))
        noisy_id = np.full(n, -1, dtype=np.int64)
        noisy_id[noisy_going] = int(going.sum()) + np.arange(int(noisy_going.sum()))
        nodes = int(going.sum() + noisy_going.sum())
        cell = np.concatenate([np.flatnonzero(going), np.flatnonzero(noisy_going)])

        def moves(shift, zero):
            """The target node of every node's move (or -1) and its stops."""
            k = cell + shift
            inside = (k >= 0) & (k < n)
            kc = np.clip(k, 0, n - 1)
            if zero:
                # debited (round(x, 2) leaves its cents), then the unrounded half return
                landed = (self.k0 + cell * g - self.sc) / 100 + self.half
                target = np.where(landed == canon[kc], canon_id[kc], noisy_id[kc])
            else:
                landed = (self.k0 + k * g) / 100
                target = canon_id[kc]
            target = np.where(inside, target, -1)
            stops = _Stops(nodes)
            stopping = target < 0
            if stopping.any():
                stops.set(stopping, self.words(landed[stopping]))
            return target, stops

        win, win_stop = moves(up, False)
        loss, loss_stop = moves(-up, False)
        if lp:
            zero, zero_stop = moves(-down, True)
        else:
            zero, zero_stop = np.full(nodes, -1, dtype=np.int64), _Stops(nodes)
        start = int(canon_id[(ic - self.k0) // g])
        if start < 0:
            return
        edges = [(win, 1), (loss, 1)] + ([(zero, 1)] if lp else [])
        src = np.concatenate([np.flatnonzero(t >= 0) for t, _ in edges])
        dst = np.concatenate([t[t >= 0] for t, _ in edges])
        from scipy.sparse import csr_matrix
        from scipy.sparse.csgraph import breadth_first_order

        graph = csr_matrix((np.ones(len(src), dtype=np.int8), (src, dst)), shape=(nodes, nodes))
        reached = np.sort(
            breadth_first_order(graph, start, directed=True, return_predecessors=False)
        )
        self.states = len(reached)
        if self.states > max_states:
            raise TooLarge(max_states)
        renumber = np.full(nodes, -1, dtype=np.int64)
        renumber[reached] = np.arange(len(reached))

        def kept_only(target, stops):
            t = target[reached]
            t = np.where(t >= 0, renumber[np.maximum(t, 0)], -1)
            kept = _Stops(len(reached))
            kept.word, kept.cents, kept.deep = (
                stops.word[reached],
                stops.cents[reached],
                stops.deep[reached],
            )
            return t, kept

        count = len(reached)
        # Each node's place by balance, a zero's variant beside its cell: the order in which the
        # system is a band.
        self.balance_order = np.argsort(
            2 * cell[reached] + (reached >= int(going.sum())), kind="stable"
        )
        w, ws = kept_only(win, win_stop)
        lo, ls = kept_only(loss, loss_stop)
        z, zs = kept_only(zero, zero_stop)
        self.start = int(renumber[start])
        self.system = _System(
            key=np.zeros(count, dtype=np.int64),
            level=np.zeros(count, dtype=np.int64),
            states=np.ones(count, dtype=np.int64),
            win=w,
            loss=lo,
            zero=z,
            win_stop=ws,
            loss_stop=ls,
            zero_stop=zs,
            loss_weight=self.money.loss_weight,
            zero_weight=self.money.zero_weight,
            start=self.start,
            win_step=0,
            ring={},
            stake_cents=np.full(count, float(self.sc)),
        )


def flat_odds(money, grid: FlatGrid) -> exact_live.LiveOdds:
    """Flat betting's figures: the system 37 x = 37 c + 18 x_win + w x_loss + z x_zero solved by
    a sparse LU factorisation, with the residual bound of the progression's route."""
    if grid.start is None:
        return _no_spin(money)
    from scipy.sparse import csr_matrix

    system = grid.system
    count = len(system.win)
    rows, cols, data = [np.arange(count)], [np.arange(count)], [np.full(count, float(POCKETS))]
    rhs = np.zeros((count, _FIGURES))
    for weight, target, stops in [
        (WINNING_POCKETS, system.win, system.win_stop),
        (system.loss_weight, system.loss, system.loss_stop),
        (system.zero_weight, system.zero, system.zero_stop),
    ]:
        if not weight:
            continue
        going = target >= 0
        rows.append(np.flatnonzero(going))
        cols.append(target[going])
        data.append(np.full(int(going.sum()), -float(weight)))
        for figure in _AT_STOP:
            rhs[:, figure] += weight * stops.column(figure)
    rhs[:, _SPINS] += POCKETS
    rhs[:, _STAKED] += POCKETS * system.stake_cents
    matrix = csr_matrix(
        (np.concatenate(data), (np.concatenate(rows), np.concatenate(cols))),
        shape=(count, count),
    )
    values = _banded_solve(matrix, rhs, grid.balance_order)
    bounds = _error_bounds(system, values)
    return _result(money, grid.states, values[system.start], bounds)


_MOST_BAND = 64  # beyond this half-width, a banded solve costs more than sparse LU's fill


def _banded_solve(matrix, rhs, order) -> np.ndarray:
    """matrix x = rhs, where the nodes taken in `order` make the matrix a narrow band (a walk
    on balances: its moves go a few cells up or down): a banded LU with partial pivoting, whose
    memory is the band's and no more. A wider band goes to sparse LU."""
    from scipy.linalg import solve_banded

    coo = matrix.tocoo()
    where = np.empty(len(order), dtype=np.int64)
    where[order] = np.arange(len(order))
    row, col = where[coo.row], where[coo.col]
    lower = int(max(0, (row - col).max(initial=0)))
    upper = int(max(0, (col - row).max(initial=0)))
    if max(lower, upper) > _MOST_BAND:
        from scipy.sparse.linalg import splu

        return splu(matrix.tocsc()).solve(rhs)
    band = np.zeros((lower + upper + 1, len(order)))
    np.add.at(band, (upper + row - col, col), coo.data)
    solved = solve_banded((lower, upper), band, rhs[order], check_finite=False)
    values = np.empty_like(solved)
    values[order] = solved
    return values


# --- the elimination ----------------------------------------------------------------------------
#
# Every cell i has one equation for each figure (the word indicators, the final balance, the
# spins). Out of 37 pockets, 18 win, w lose and z (La Partage: 1) meet the zero:
#
#     37 V_i = 37 c_i + 18 V(win_i) + w V(loss_i) + z V(zero_i)
#
# where c_i is one spin for the spins figure, and a move that stops the session contributes its
# stop's figures instead of a V. A zero that returns the whole stake leaves the cell where it was
# (its target is the cell itself): that term moves to the left, the pivot becomes 37 - z. Divided
# by the pivot, the equation reads V_i = (constants) + (win factor) V(win_i) + ... .
#
# The cells are solved chain by chain, keys up. Within a chain (one key, levels down) a loss
# leads to the row just before (the next level up sits before it), so the chain is the
# first-order recurrence
#
#     V_j = a_j + b_j V_(j-1),        b_j = w / pivot_j (0 where the loss stops the session),
#
# whose solution with the products P_j = b_1 ... b_j (P_0 = 1) is the prefix sum
#
#     V_j = P_j (a_0 / P_0 + a_1 / P_1 + ... + a_j / P_j),
#
# taken in three vector steps where no b_j inside the chain is 0, else row by row.
#
# The a_j hold more than constants. A zero falls to a lower chain, already solved; a win leads
# to the first cell (level 0) of the chain one first stake up, not solved yet. So every solved
# row is kept as constants plus one coefficient per slot: the value of a pending first cell, one
# per residue of the key index modulo the win step (between a chain and the one a first stake up,
# exactly one chain of each residue is pending). The extra column `next first` holds the
# coefficient of the first cell of the chain one first stake up while a chain is solved.
#
# When a chain holds its own first cell F (slot r, pending since a chain below won into it), its
# last row (level 0) reads F = last . (constants, slots, next first) with F itself among the
# slots, at coefficient last[r]. So
#
#     F = f . (constants, other slots, next first),      f = last / (1 - last[r]),  f[r] = 0,
#
# is put into every row of the chain (row += row[r] f), and slot r from then on stands for the
# next first cell: its column takes the `next first` column. Rows solved before this chain are
# brought to the same frame by the same affine map, x -> x + x[r] change with change = f and
# change[r] = f[next first] - 1; that is done lazily, below.
#
# Only the rows that zeros will fall to are needed again: a ring per level, holding the rows of
# the last `drop` chains at that level (the chain `drop` key indices down is the one a zero
# falls to). Rather than map every ring row at every chain, each row keeps a tag: the product of
# the chains' maps since it was written is kept for each tag, and is brought up to date (one
# rank-one update per chain) only for the tags of the current segment of chains; at the end of a
# segment every ring row is mapped once and the products start again from the identity.
#
# Once the top chain is solved, no slot is pending (a win above the top stops the session), so
# the slots are 0 in the last frame. From the top down, each chain's f then gives its first
# cell's value in the frame before it, and each chain's rows give its cells' figures from the
# slots' values in its frame.


class _Layout:
    """The arrays of the elimination: both statements of its loop read them. The indices are
    int64 and every array contiguous, as the native loop takes them."""

    def __init__(self, system: _System):
        key, level = system.key, system.level
        count = len(key)
        residues = np.unique(key % system.win_step)
        slot_of_cell = np.searchsorted(residues, key % system.win_step) + _FIGURES  # its column
        self.slots = len(residues)
        self.width = _FIGURES + self.slots  # constants and slots
        # The ring: for each level whose zero moves the cell, one row per key residue modulo the
        # zero's drop (no more chains than there are keys).
        ring_offset, ring_size = {}, 0
        for lvl, drop in sorted(system.ring.items()):
            ring_offset[lvl] = ring_size
            ring_size += min(drop, int(key[-1]) + 1)
        self.ring_size = ring_size
        ring_position = np.full(count, -1, dtype=np.int64)
        for lvl, drop in system.ring.items():
            here = level == lvl
            ring_position[here] = ring_offset[lvl] + key[here] % drop
        self.rows, self.loss_factor, zero_factor = _equation_rows(system, self.width)
        self.chain_starts = np.concatenate([[0], np.flatnonzero(np.diff(key)) + 1])
        self.chain_ends = np.concatenate([self.chain_starts[1:], [count]])
        self.holds_first = level[self.chain_ends - 1] == 0
        self.chain_slot = slot_of_cell[self.chain_starts]
        self.chain_states = np.add.reduceat(system.states.astype(np.int64), self.chain_starts)
        cells = np.arange(count)
        # Cells whose zero falls to a lower chain, where they read in the ring and the zero's
        # factor; cells that later zeros fall to, and where they are written in the ring.
        self.fall_cell = np.flatnonzero((system.zero >= 0) & (system.zero != cells))
        self.fall_from = ring_position[system.zero[self.fall_cell]]
        self.fall_factor = zero_factor[self.fall_cell]
        self.write_cell = np.flatnonzero(ring_position >= 0)
        self.write_to = ring_position[self.write_cell]


def _solve(system: _System, progress=None) -> np.ndarray:
    """The figures of every cell (rows in the system's order, columns the figures), by the
    elimination above in one native call. progress, where given, is told the states solved
    since it was last told, every few hundred chains."""
    import sandbox_elimination

    layout = _Layout(system)
    values = np.empty((len(layout.rows), _FIGURES))
    sandbox_elimination.solve(
        rows=layout.rows,
        values=values,
        loss_factor=layout.loss_factor,
        chain_starts=np.append(layout.chain_starts, len(layout.rows)),
        chain_slot=layout.chain_slot,
        holds_first=layout.holds_first.astype(np.int64),
        chain_states=layout.chain_states,
        fall_cell=layout.fall_cell,
        fall_from=layout.fall_from,
        fall_factor=layout.fall_factor,
        write_cell=layout.write_cell,
        write_to=layout.write_to,
        ring_size=layout.ring_size,
        figures=_FIGURES,
        progress=progress,
    )
    return values


_SEGMENT = None  # chains between two refreshes of the ring (None: balanced for each solve)


def _solve_in_numpy(system: _System, progress=None) -> np.ndarray:
    """The same elimination as _solve, its loop over the chains stated in numpy: the reference
    that the native loop is held to. progress, where given, is told the states of each chain."""
    layout = _Layout(system)
    rows, loss_factor = layout.rows, layout.loss_factor
    slots, width, ring_size = layout.slots, layout.width, layout.ring_size
    next_first = width  # the column of the chain one first stake up, while a chain is solved
    chain_starts, chain_ends = layout.chain_starts, layout.chain_ends
    ring = np.zeros((max(ring_size, 1), width))
    ring_tag = np.zeros(len(ring), dtype=np.int64)  # which product brings a row up to date
    identity = np.eye(width)
    # A refresh costs the ring's rows, each chain the segment's products: balance the two.
    segment = _SEGMENT or max(16, min(512, int(math.sqrt(ring_size / slots))))
    products = np.empty((segment + 1, width, width))
    products[0] = identity
    written = []  # ring positions written under each product of the segment
    used = 1

    chain_lengths = chain_ends - chain_starts
    chain_first_row = np.repeat(chain_starts, chain_lengths)  # every cell's chain's first row
    falling, fall_from = layout.fall_cell, layout.fall_from
    fall_row = falling - chain_first_row[falling]  # its row within the chain
    fall_factor = layout.fall_factor[:, None]
    fall_bounds = np.searchsorted(falling, chain_starts).tolist() + [len(falling)]
    writing, write_to = layout.write_cell, layout.write_to
    write_row = writing - chain_first_row[writing]
    write_bounds = np.searchsorted(writing, chain_starts).tolist() + [len(writing)]
    # Where a chain's falls or writes are one run of consecutive rows, a slice takes them.
    fall_runs = _runs(fall_row, fall_bounds)
    write_runs = _runs(write_row, write_bounds)
    # The recurrence's factors with b_0 = 1 at each chain's first row, and their products P_j
    # down each chain, one rank at a time over all chains at once.
    recurrence = loss_factor.copy()
    recurrence[chain_starts] = 1.0
    no_stop_inside = np.minimum.reduceat(recurrence, chain_starts) > 0  # every b_j > 0
    chain_products = recurrence.copy()
    for rank in range(1, int(chain_lengths.max())):
        at = chain_starts[chain_lengths > rank] + rank
        chain_products[at] *= chain_products[at - 1]
    chain_products = chain_products[:, None]
    holds_first = layout.holds_first.tolist()
    chain_slot = layout.chain_slot.tolist()
    chain_states = layout.chain_states.tolist()

    # Each chain is solved in place in its rows; the column of the next first cell is folded
    # into the chain's slot when the chain is done, so the solved rows are `rows`' first columns.
    chain_maps = []  # per chain: its first row, end, slot and f (None: no first cell of its own)
    for c, (first, end) in enumerate(zip(chain_starts.tolist(), chain_ends.tolist())):
        r = chain_slot[c]
        block = rows[first:end]
        # The zeros that fall to lower chains, with those rows brought to this frame: one
        # product per row maps its constants and its slots at once (a product's constant rows
        # are the identity's).
        fall_lo, fall_hi = fall_bounds[c], fall_bounds[c + 1]
        if fall_hi > fall_lo:
            positions = fall_from[fall_lo:fall_hi]
            current = np.matmul(ring[positions, None, :], products[ring_tag[positions]])[:, 0]
            at = fall_runs[c]
            if at >= 0:
                block[at : at + fall_hi - fall_lo, :width] += fall_factor[fall_lo:fall_hi] * current
            else:
                block[fall_row[fall_lo:fall_hi], :width] += fall_factor[fall_lo:fall_hi] * current
        # The chain's recurrence: V_j = a_j + b_j V_(j-1).
        if end - first > 1:
            if no_stop_inside[c]:  # the prefix sum: P_j * sum of a_i / P_i
                p = chain_products[first:end]
                np.divide(block, p, out=block)
                np.add.accumulate(block, axis=0, out=block)
                np.multiply(block, p, out=block)
            else:
                for j in range(1, end - first):
                    if loss_factor[first + j]:
                        block[j] += loss_factor[first + j] * block[j - 1]
        if holds_first[c]:
            # The first cell eliminated: F = last / (1 - last[r]) in every row, then slot r
            # stands for the next first cell.
            last = block[-1]
            f = last / (1.0 - last[r])
            f[r] = 0.0
            block += np.multiply.outer(block[:, r], f)
            block[:, r] = block[:, next_first]
            if ring_size:
                # The same map on the products of the segment: P += P[:, r] change (only the
                # slots' rows of a product can have a coefficient in slot r).
                change = f[:width].copy()
                change[r] = f[next_first] - 1.0
                products[:used, _FIGURES:] += (
                    products[:used, _FIGURES:, r, None] * change[None, None, :]
                )
        else:
            # No first cell here: nothing refers to slot r yet, which takes the next first cell.
            f = None
            block[:, r] += block[:, next_first]
        chain_maps.append((first, end, r, f))
        # The rows that later zeros fall to, into the ring, tagged with a fresh product.
        write_lo, write_hi = write_bounds[c], write_bounds[c + 1]
        if write_hi > write_lo:
            if used == len(products):
                ring = _refresh(ring, products, ring_tag, written)
                ring_tag[:] = 0
                products[0] = identity
                written = []
                used = 1
            positions = write_to[write_lo:write_hi]
            products[used] = identity
            at = write_runs[c]
            ring[positions] = (
                block[at : at + write_hi - write_lo, :width]
                if at >= 0
                else block[write_row[write_lo:write_hi], :width]
            )
            ring_tag[positions] = used
            written.append(positions)
            used += 1
        if progress is not None:
            progress(chain_states[c])
    return _back_substitute(rows[:, :width], chain_maps, chain_starts, chain_ends, slots)


def _equation_rows(system: _System, width: int):
    """Each cell's equation divided by its pivot: (rows, loss factor, zero factor). A row holds
    the constants (the stops' figures weighted, one spin) in the figures' columns and the win's
    factor in the `next first` column (column `width`) where the win leads to a cell."""
    count = len(system.key)
    cells = np.arange(count)
    pivot = np.full(count, float(POCKETS))
    pivot[system.zero == cells] -= system.zero_weight  # a zero that leaves the cell where it is
    rows = np.zeros((count, width + 1))
    moves = [
        (weight, stops)
        for weight, stops in [
            (WINNING_POCKETS, system.win_stop),
            (system.loss_weight, system.loss_stop),
            (system.zero_weight, system.zero_stop),
        ]
        if weight
    ]
    # Each figure's constants summed in a column of its own, contiguous, then put in its place.
    for figure in _AT_STOP:
        column = np.zeros(count)
        for weight, stops in moves:
            column += weight * stops.column(figure)
        rows[:, figure] = column
    rows[:, _SPINS] += POCKETS
    rows[:, _STAKED] += POCKETS * system.stake_cents
    rows[system.win >= 0, width] = WINNING_POCKETS
    rows /= pivot[:, None]
    loss_factor = np.where(system.loss >= 0, system.loss_weight / pivot, 0.0)
    return rows, loss_factor, system.zero_weight / pivot


def _back_substitute(rows, chain_maps, chain_starts, chain_ends, slots) -> np.ndarray:
    """From the top chain down: the slots' values in the frame after each chain (0 after the
    top), then the figures of a batch of chains' cells at once from their rows."""
    count = len(rows)
    values = np.empty((count, _FIGURES))
    window = np.zeros((slots, _FIGURES))  # slot values in the frame after the current chain
    batch = max(1, 4096 // slots)
    frames = np.empty((min(batch, len(chain_maps)), slots, _FIGURES))
    lengths = chain_ends - chain_starts
    width = _FIGURES + slots
    for top in range(len(chain_maps), 0, -batch):
        bottom = max(0, top - batch)
        for c in range(top - 1, bottom - 1, -1):
            frames[c - bottom] = window
            _, _, r, f = chain_maps[c]
            if f is not None:  # the chain's first cell, in the frame before the chain
                window[r - _FIGURES] = (
                    f[:_FIGURES] + f[_FIGURES:width] @ window + f[width] * window[r - _FIGURES]
                )
        lo, hi = chain_starts[bottom], chain_ends[top - 1]
        chain_of = np.repeat(np.arange(top - bottom), lengths[bottom:top])
        values[lo:hi] = (
            rows[lo:hi, :_FIGURES] + np.matmul(rows[lo:hi, None, _FIGURES:], frames[chain_of])[:, 0]
        )
    return values


def _runs(local, bounds):
    """Per chain, where its cells among these (ascending within the chain) are one run of
    consecutive rows, the first of them; else -1."""
    bounds = np.asarray(bounds)
    lo, hi = bounds[:-1], bounds[1:]
    runs = np.full(len(lo), -1, dtype=np.int64)
    some = hi > lo
    first, last = local[lo[some]], local[hi[some] - 1]
    runs[some] = np.where(last - first == hi[some] - lo[some] - 1, first, -1)
    return runs.tolist()


def _refresh(ring, products, ring_tag, written):
    """Every ring row brought to the current frame: the rows written before the segment through
    the segment's whole product, the others through the product since they were written."""
    fresh = ring[:, _FIGURES:] @ products[0, _FIGURES:, :]
    fresh[:, :_FIGURES] += ring[:, :_FIGURES]
    if written:
        positions = np.concatenate(written)
        part = np.matmul(
            ring[positions, None, _FIGURES:], products[ring_tag[positions], _FIGURES:, :]
        )[:, 0]
        part[:, :_FIGURES] += ring[positions, :_FIGURES]
        fresh[positions] = part
    return fresh


# --- the bound ----------------------------------------------------------------------------------


def _error_bounds(system: _System, values: np.ndarray) -> np.ndarray:
    """Proven bounds on |computed - exact| at the start, one per figure."""
    weight_win, weight_loss, weight_zero = WINNING_POCKETS, system.loss_weight, system.zero_weight
    moves = [
        (weight_win, system.win, system.win_stop),
        (weight_loss, system.loss, system.loss_stop),
    ]
    if weight_zero:
        moves.append((weight_zero, system.zero, system.zero_stop))
    # Each entry is a sum of at most 5 rounded products and sums: gamma_10 covers them with room.
    gamma = 10 * _UNIT_ROUNDOFF / (1 - 10 * _UNIT_ROUNDOFF)
    worst = np.zeros(_FIGURES)
    by_figure = np.ascontiguousarray(values.T)  # each figure's values contiguous
    for figure in range(_FIGURES):
        # 37 x - (37 c + 18 win + w loss + z zero): integer weights, so only the float
        # operations round. One figure at a time keeps the temporaries to single columns.
        x = by_figure[figure]
        constant = {_SPINS: POCKETS, _STAKED: POCKETS * system.stake_cents}.get(figure, 0.0)
        residual = POCKETS * x - constant
        magnitude = POCKETS * np.abs(x) + constant
        for weight, target, stops in moves:
            part = np.where(target >= 0, x[target], stops.column(figure))
            residual -= weight * part
            magnitude += weight * np.abs(part)
        worst[figure] = (np.abs(residual) + gamma * magnitude).max() / POCKETS
    worst *= 1 + 1e-9  # the rounding of this very computation
    # The inverse of the transient matrix is nonnegative and takes the ones to the expected spins.
    spins = values[system.start, _SPINS]
    rho = worst[_SPINS]
    if not rho < 0.5:
        return np.full(_FIGURES, np.inf)
    spins_up = spins * (1 + 1e-12) / (1 - rho)
    return spins_up * worst * (1 + 1e-9)
