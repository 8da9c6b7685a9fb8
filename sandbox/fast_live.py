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
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import breadth_first_order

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
    tick = progress(len(system.key)) if progress is not None else None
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
    win: np.ndarray  # target cell or -1
    loss: np.ndarray
    zero: np.ndarray
    win_stop: _Stops  # the result word and final balance where the move stops the session
    loss_stop: _Stops
    zero_stop: _Stops
    loss_weight: int
    zero_weight: int
    start: int
    key_step: int  # the win moves the key index by this much
    ring: dict  # level -> zero distance in key indices (levels with a zero that moves)
    stake_cents: np.ndarray  # the stake of each cell, in cents


class Grid:
    def __init__(self, money: MoneyProcess, max_states: int):
        self.money = money
        m = money
        initial, _, _ = (_plain(v) for v in (m.initial_balance, m.goal, m.max_loss))
        stakes = [_plain(s) for s in m.stakes]
        # Levels at which some balance goes on: the stake fits the colour maximum (the last
        # stake does not) and the room between the loss floor and the target.
        self.levels = 0
        while (
            self.levels < len(stakes) - 1
            and (m.initial_balance - m.max_loss) + m.stakes[self.levels]
            < m.initial_balance + m.goal
        ):
            self.levels += 1
        sc = [cents(s) for s in m.stakes]
        if any(c <= 0 or c * 2 != c2 for c, c2 in zip(sc, sc[1:])):
            raise Unsuitable("stakes that do not double in whole cents")
        for s, c in zip(stakes, sc):
            if s != c / 100:
                raise Unsuitable(f"a stake of {s!r} is not a whole number of cents")
        self.sc = sc
        self.stakes = stakes
        self.initial = initial
        self.target = float(m.initial_balance + m.goal)
        self.floor_plus = [float((m.initial_balance - m.max_loss) + s) for s in m.stakes]
        self.max_color = m.max_color
        lp = bool(m.zero_weight)
        # The half return of model.live.la_partage_zero, by level.
        self.halves = [round(0.5 * s, 2) for s in m.stakes] if lp else None
        hc = [cents(h) for h in self.halves] if lp else None
        self.hc = hc
        ic = cents(m.initial_balance)
        if m.initial_balance != ic / 100:
            raise Unsuitable("an initial balance that is not a whole number of cents")
        start_key = ic + sc[0]
        step = sc[0]
        if lp:
            for level in range(self.levels):
                d = sc[level] - hc[level]
                if d < 0:
                    raise Unsuitable("a half return above the stake")
                if d:
                    step = math.gcd(step, d)
        self.g = step
        self.residue = start_key % step
        # Keys (in cents) of every cell that can go on, with a margin for the float tests.
        low = (
            min(math.floor(self.floor_plus[i] * 100) - 2 + sc[i] for i in range(self.levels))
            if self.levels
            else start_key
        )
        high = max(math.ceil(self.target * 100) + 2, ic) + sc[0]
        low = min(low, start_key)
        low -= (low - self.residue) % step
        self.k0 = low  # cents of key index 0
        self.nkeys = (high - low) // step + 1
        self.start = None
        self.states = 0
        if self.levels == 0:
            return
        cells = 0
        for level in range(self.levels):
            lo = math.floor(self.floor_plus[level] * 100) - 2
            hi = math.ceil(self.target * 100) + 2
            cells += max(0, hi - lo) // step + 1
        if cells > 8 * max_states + 100_000:
            raise TooLarge(max_states)
        self._build(max_states)

    def balance_of(self, key_index, level):
        """The canonical balance of cells: their cents as round(x, 2) leaves them (after
        model.live.debit and model.live.win)."""
        return (self.k0 + key_index * self.g - self.sc[level]) / 100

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
        n, levels, g = self.nkeys, self.levels, self.g
        keys = np.arange(n)
        lp = self.hc is not None
        canon = np.empty((levels, n))
        going = np.zeros((levels, n), dtype=bool)
        for level in range(levels):
            canon[level] = self.balance_of(keys, level)
            going[level] = self.goes_on(canon[level], level)
        # The variant that a La Partage zero leaves: debited balance plus the unrounded half.
        noisy = np.full((levels, n), np.nan)
        noisy_going = np.zeros((levels, n), dtype=bool)
        distance = {}
        if lp:
            for level in range(levels):
                d = self.sc[level] - self.hc[level]
                distance[level] = d // g
                debited = (self.k0 + keys * g + d - 2 * self.sc[level]) / 100
                noisy[level] = debited + self.halves[level]  # model.live.la_partage_zero
                differs = noisy[level] != canon[level]
                noisy_going[level] = differs & self.goes_on(noisy[level], level)
                noisy[level][~differs] = np.nan
        # Nodes: every canonical cell that goes on, then every noisy variant that goes on.
        canon_id = np.full((levels, n), -1, dtype=np.int64)
        canon_id[going] = np.arange(int(going.sum()))
        ncanon = int(going.sum())
        noisy_id = np.full((levels, n), -1, dtype=np.int64)
        noisy_id[noisy_going] = ncanon + np.arange(int(noisy_going.sum()))
        nodes = ncanon + int(noisy_going.sum())
        cell_level = np.concatenate([np.nonzero(going)[0], np.nonzero(noisy_going)[0]])
        cell_key = np.concatenate([np.nonzero(going)[1], np.nonzero(noisy_going)[1]])
        step = self.sc[0] // g
        sources, targets = [], []
        ids = np.arange(nodes)
        # win: the first cell of the chain one stake up
        k = cell_key + step
        inside = k < n
        t = np.full(nodes, -1, dtype=np.int64)
        t[inside] = canon_id[0, k[inside]]
        sources.append(ids[t >= 0])
        targets.append(t[t >= 0])
        # loss: the next level of the same chain
        up = cell_level + 1
        inside = up < levels
        t = np.full(nodes, -1, dtype=np.int64)
        t[inside] = canon_id[up[inside], cell_key[inside]]
        sources.append(ids[t >= 0])
        targets.append(t[t >= 0])
        if lp:
            dist = np.array([distance[level] for level in range(levels)])[cell_level]
            k = cell_key - dist
            inside = k >= 0
            t = np.full(nodes, -1, dtype=np.int64)
            kl, kk = cell_level[inside], k[inside]
            variant = np.where(np.isnan(noisy[kl, kk]), canon_id[kl, kk], noisy_id[kl, kk])
            t[inside] = variant
            sources.append(ids[t >= 0])
            targets.append(t[t >= 0])
        src, dst = np.concatenate(sources), np.concatenate(targets)
        graph = csr_matrix((np.ones(len(src), dtype=np.int8), (src, dst)), shape=(nodes, nodes))
        start_key = (cents(self.money.initial_balance) + self.sc[0] - self.k0) // g
        start = canon_id[0, start_key]
        if start < 0:
            return
        reached = breadth_first_order(graph, int(start), directed=True, return_predecessors=False)
        self.states = len(reached)
        if self.states > max_states:
            raise TooLarge(max_states)
        # Cells: a cell is reached when either of its variants is.
        cell_reached = np.zeros((levels, n), dtype=bool)
        cell_reached[cell_level[reached], cell_key[reached]] = True
        self._cells = cell_reached
        self._canon, self._noisy = canon, noisy
        self._going, self._noisy_going = going, noisy_going
        self._distance = distance
        self.start = (start_key, 0)

    def system(self) -> _System:
        levels, n = self.levels, self.nkeys
        reached = self._cells
        key_of, level_of = np.nonzero(reached.T)  # ascending keys, then ascending levels
        # levels descending within a key
        order = np.lexsort((-level_of, key_of))
        key_of, level_of = key_of[order], level_of[order]
        count = len(key_of)
        index = np.full((levels, n), -1, dtype=np.int64)
        index[level_of, key_of] = np.arange(count)
        step = self.sc[0] // self.g
        lp = self.hc is not None

        win = np.full(count, -1, dtype=np.int64)
        win_stop = _Stops(count)
        k = key_of + step
        inside = k < n
        win[inside] = np.where(self._going[0, k[inside]], index[0, k[inside]], -1)
        stops = win < 0
        balance = (self.k0 + key_of[stops] * self.g) / 100
        win_stop.set(stops, self.words(balance, 0))

        loss = np.full(count, -1, dtype=np.int64)
        loss_stop = _Stops(count)
        up = level_of + 1
        inside = up < levels
        loss[inside] = np.where(
            self._going[up[inside], key_of[inside]], index[up[inside], key_of[inside]], -1
        )
        for level in range(levels):
            stops = (loss < 0) & (level_of == level)
            if stops.any():
                balance = (self.k0 + key_of[stops] * self.g - 2 * self.sc[level]) / 100
                loss_stop.set(stops, self.words(balance, level + 1))

        zero = np.full(count, -1, dtype=np.int64)
        zero_stop = _Stops(count)
        if lp:
            for level in range(levels):
                here = level_of == level
                if not here.any():
                    continue
                kk = key_of[here] - self._distance[level]
                debited = (self.k0 + key_of[here] * self.g - 2 * self.sc[level]) / 100
                balance = debited + self.halves[level]  # model.live.la_partage_zero
                ok = self.goes_on(balance, level) & (kk >= 0)
                target = np.full(len(kk), -1, dtype=np.int64)
                target[ok] = index[level, kk[ok]]
                if (target[ok] < 0).any():
                    raise AssertionError("a zero leads to a cell that was not reached")
                zero[here] = target
                if (~ok).any():
                    zero_stop.set(np.flatnonzero(here)[~ok], self.words(balance[~ok], level))
        start = int(index[0, self.start[0]])
        ring = {level: d for level, d in self._distance.items() if d > 0}
        return _System(
            key_of,
            level_of,
            win,
            loss,
            zero,
            win_stop,
            loss_stop,
            zero_stop,
            self.money.loss_weight,
            self.money.zero_weight,
            start,
            step,
            ring,
            np.asarray(self.sc, dtype=float)[level_of],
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
        w, ws = kept_only(win, win_stop)
        lo, ls = kept_only(loss, loss_stop)
        z, zs = kept_only(zero, zero_stop)
        self.start = int(renumber[start])
        self.system = _System(
            np.zeros(count, dtype=np.int64),
            np.zeros(count, dtype=np.int64),
            w,
            lo,
            z,
            ws,
            ls,
            zs,
            self.money.loss_weight,
            self.money.zero_weight,
            self.start,
            0,
            {},
            np.full(count, float(self.sc)),
        )


def flat_odds(money, grid: FlatGrid) -> exact_live.LiveOdds:
    """Flat betting's figures: the system 37 x = 37 c + 18 x_win + w x_loss + z x_zero solved by
    a sparse LU factorisation, with the residual bound of the progression's route."""
    if grid.start is None:
        return _no_spin(money)
    from scipy.sparse.linalg import splu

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
    ).tocsc()
    values = splu(matrix).solve(rhs)
    bounds = _error_bounds(system, values)
    return _result(money, grid.states, values[system.start], bounds)


# --- the elimination ----------------------------------------------------------------------------


_SEGMENT = None  # chains between two refreshes of the ring (None: balanced for each solve)


def _solve(system: _System, progress=None) -> np.ndarray:
    """The figures of every cell, by elimination over the chains from the lowest key up.

    A row is a cell's figures as constants plus one coefficient per slot (a pending first cell,
    one per residue of the key index modulo the win step). Solving a chain eliminates its first
    cell, which replaces that slot by the next first cell: an affine map of the rows. The rows
    that zeros will still fall to sit in a ring per level; they are brought up to date once per
    segment of chains, and in between through the products of the maps since they were written.
    """
    key, level = system.key, system.level
    count = len(key)
    step = system.key_step
    residues = np.unique(key % step)
    slot_index = np.searchsorted(residues, key % step) + _FIGURES
    w = len(residues)
    width = _FIGURES + w
    new = width  # the extra column of the next first cell while a chain is solved

    ring_offset, ring_size = {}, 0
    for lvl, d in sorted(system.ring.items()):
        ring_offset[lvl] = ring_size
        ring_size += min(d, int(key[-1]) + 1)
    ring = np.zeros((max(ring_size, 1), width))
    ring_tag = np.zeros(len(ring), dtype=np.int64)  # which product brings a row up to date
    ring_pos = np.full(count, -1, dtype=np.int64)
    for lvl, d in system.ring.items():
        here = level == lvl
        ring_pos[here] = ring_offset[lvl] + key[here] % d
    identity = np.eye(width)
    # A refresh costs the ring's rows, each chain the segment's products: balance the two.
    segment = _SEGMENT or max(16, min(512, int(math.sqrt(ring_size / w))))
    products = np.empty((segment + 1, width, width))
    products[0] = identity
    written = []  # ring positions written under each product of the segment
    used = 1

    weight_win, weight_loss, weight_zero = WINNING_POCKETS, system.loss_weight, system.zero_weight
    zero_target = system.zero
    cells = np.arange(count)
    denominator = np.full(count, float(POCKETS))
    denominator[zero_target == cells] -= weight_zero
    base = np.zeros((count, width + 1))
    for weight, stops in [
        (weight_win, system.win_stop),
        (weight_loss, system.loss_stop),
        (weight_zero, system.zero_stop),
    ]:
        if weight:
            for figure in _AT_STOP:
                base[:, figure] += weight * stops.column(figure)
    base[:, _SPINS] += POCKETS
    base[:, _STAKED] += POCKETS * system.stake_cents
    base[system.win >= 0, new] = weight_win
    base /= denominator[:, None]
    zero_scale = weight_zero / denominator
    # Within a chain (levels descending) a loss leads to the row before: V_i = a_i + b_i V_(i-1)
    carry = np.where(system.loss >= 0, weight_loss / denominator, 0.0)

    boundaries = np.flatnonzero(np.diff(key)) + 1
    starts = np.concatenate([[0], boundaries])
    ends = np.concatenate([boundaries, [count]])
    chain_first = np.repeat(starts, ends - starts)  # the first cell of every cell's chain
    falling = np.flatnonzero((zero_target >= 0) & (zero_target != cells))
    fall_from = ring_pos[zero_target[falling]]
    fall_local = falling - chain_first[falling]
    fall_scale = zero_scale[falling, None]
    fall_bounds = np.searchsorted(falling, starts).tolist() + [len(falling)]
    writing = np.flatnonzero(ring_pos >= 0)
    write_to = ring_pos[writing]
    write_local = writing - chain_first[writing]
    write_bounds = np.searchsorted(writing, starts).tolist() + [len(writing)]
    fall_runs = _runs(fall_local, fall_bounds)
    write_runs = _runs(write_local, write_bounds)
    inner = carry.copy()
    inner[starts] = 1.0
    plain = np.minimum.reduceat(inner, starts) > 0  # no loss inside the chain stops the session
    # The products of the carries down each chain, one rank at a time over all chains at once.
    scale = inner.copy()
    lengths = ends - starts
    for rank in range(1, int(lengths.max())):
        at = starts[lengths > rank] + rank
        scale[at] *= scale[at - 1]
    scale = scale[:, None]
    firsts = (level[ends - 1] == 0).tolist()
    slots = slot_index[starts].tolist()

    # Each chain is solved in place in its rows of base; the column of the next first cell is
    # folded into the slot when the chain is done, so the solved rows are base's first columns.
    chain_rows = []
    for c, (first, end) in enumerate(zip(starts.tolist(), ends.tolist())):
        r = slots[c]
        block = base[first:end]
        fa, fb = fall_bounds[c], fall_bounds[c + 1]
        if fb > fa:
            positions = fall_from[fa:fb]
            # the rows of the constants in a product are the identity's: one product per row
            # brings its constants and its slots to the current frame at once
            current = np.matmul(ring[positions, None, :], products[ring_tag[positions]])
            at = fall_runs[c]
            if at >= 0:
                block[at : at + fb - fa, :width] += fall_scale[fa:fb] * current[:, 0]
            else:
                block[fall_local[fa:fb], :width] += fall_scale[fa:fb] * current[:, 0]
        if end - first > 1:
            if plain[c]:
                s = scale[first:end]
                np.divide(block, s, out=block)
                np.add.accumulate(block, axis=0, out=block)
                np.multiply(block, s, out=block)
            else:
                for i in range(1, end - first):
                    if carry[first + i]:
                        block[i] += carry[first + i] * block[i - 1]
        if firsts[c]:
            last = block[-1]
            f = last / (1.0 - last[r])
            f[r] = 0.0
            block += np.multiply.outer(block[:, r], f)
            block[:, r] = block[:, new]
            if ring_size:
                change = f[:width].copy()
                change[r] = f[new] - 1.0
                # the rows of the constants are the identity's: only the slots' rows change
                products[:used, _FIGURES:] += (
                    products[:used, _FIGURES:, r, None] * change[None, None, :]
                )
        else:
            f = None
            block[:, r] += block[:, new]
        chain_rows.append((first, end, r, f))
        wa, wb = write_bounds[c], write_bounds[c + 1]
        if wb > wa:
            if used == len(products):
                ring = _refresh(ring, products, ring_tag, written)
                ring_tag[:] = 0
                products[0] = identity
                written = []
                used = 1
            positions = write_to[wa:wb]
            products[used] = identity
            at = write_runs[c]
            ring[positions] = (
                block[at : at + wb - wa, :width] if at >= 0 else block[write_local[wa:wb], :width]
            )
            ring_tag[positions] = used
            written.append(positions)
            used += 1
        if progress is not None:
            progress(end - first)

    rows = base[:, :width]
    # From the top chain down: the slots' values in the frame after each chain, then the figures
    # of a batch of chains' cells at once.
    values = np.empty((count, _FIGURES))
    window = np.zeros((w, _FIGURES))  # slot values in the frame after the current chain
    batch = max(1, 4096 // w)
    frames = np.empty((min(batch, len(chain_rows)), w, _FIGURES))
    for top in range(len(chain_rows), 0, -batch):
        bottom = max(0, top - batch)
        for c in range(top - 1, bottom - 1, -1):
            frames[c - bottom] = window
            _, _, r, f = chain_rows[c]
            if f is not None:
                window[r - _FIGURES] = (
                    f[:_FIGURES] + f[_FIGURES:width] @ window + f[new] * window[r - _FIGURES]
                )
        lo, hi = starts[bottom], ends[top - 1]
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
    for figure in range(_FIGURES):
        # 37 x - (37 c + 18 win + w loss + z zero): integer weights, so only the float
        # operations round. One figure at a time keeps the temporaries to single columns.
        x = values[:, figure]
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
