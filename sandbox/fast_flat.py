"""Flat betting's states in floating point: the baseline that a progression is weighed against,
laid out as the money grid is (`fast_grid`), solved by a banded LU factorisation and bounded by
the same residual argument (`fast_bound`)."""

from __future__ import annotations

import math

import numpy as np

from .fast_bound import error_bounds
from .fast_elimination import spin_constant
from .fast_grid import (
    AT_STOP,
    FIGURES,
    PER_SPIN,
    Stops,
    System,
    Unsuitable,
    no_spin,
    odds_of,
    plain,
    stop_limits,
    stop_words,
)
from .money import POCKETS, WINNING_POCKETS, LiveOdds, MoneyProcess, TooLarge, cents


class FlatGrid:
    """Flat betting's states: the stake is always the base unit, so a state is its balance, on a
    lattice of cents (the start plus whole steps of the stake and of what a La Partage zero
    keeps). As on the progression's grid a cell's balance is its cents as round(x, 2) leaves
    them, and a zero's unrounded half return makes a second variant of a cell, with the same
    moves but its own stop tests. The system is solved by a banded LU factorisation and bounded
    by the same residual argument."""

    def __init__(self, money: MoneyProcess, max_states: int):
        m = money
        self.money = money
        stake = plain(m.stakes[0])
        self.initial = plain(m.initial_balance)
        for amount in (m.goal, m.max_loss):
            plain(amount)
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
        return stop_words(balance, self.target, self.floor_plus, self.initial)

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
        limits = stop_limits(self.money)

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
            stops = Stops(nodes, limits)
            stopping = target < 0
            if stopping.any():
                stops.set(stopping, self.words(landed[stopping]))
            return target, stops

        win, win_stop = moves(up, False)
        loss, loss_stop = moves(-up, False)
        if lp:
            zero, zero_stop = moves(-down, True)
        else:
            zero, zero_stop = np.full(nodes, -1, dtype=np.int64), Stops(nodes, limits)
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
            kept = Stops(len(reached), limits)
            kept.word, kept.cents = stops.word[reached], stops.cents[reached]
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
        self.system = System(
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


def flat_odds(money, grid: FlatGrid) -> LiveOdds:
    """Flat betting's figures: the system 37 x = 37 c + 18 x_win + w x_loss + z x_zero solved by
    a banded LU factorisation (sparse LU where the band is wide), with the residual bound of the
    progression's route."""
    if grid.start is None:
        return no_spin(money)
    from scipy.sparse import csr_matrix

    system = grid.system
    count = len(system.win)
    rows, cols, data = [np.arange(count)], [np.arange(count)], [np.full(count, float(POCKETS))]
    rhs = np.zeros((count, FIGURES))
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
        for figure in AT_STOP:
            rhs[:, figure] += weight * stops.column(figure)
    for figure in PER_SPIN:
        rhs[:, figure] += spin_constant(figure, system)
    matrix = csr_matrix(
        (np.concatenate(data), (np.concatenate(rows), np.concatenate(cols))),
        shape=(count, count),
    )
    values = _banded_solve(matrix, rhs, grid.balance_order)
    bounds = error_bounds(system, values)
    return odds_of(money, grid.states, values[system.start], bounds)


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
