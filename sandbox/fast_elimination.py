"""The elimination that solves the money grid's equations (`fast_grid`), chain by chain from the
lowest key up, its loop over the chains in one native call (sandbox/native/elimination.cpp);
`fast_reference` states the same loop in numpy, the reference the native one is held to.
"""

from __future__ import annotations

import numpy as np

from .fast_grid import AT_STOP, FIGURES, PER_SPIN, System
from .figures import COLUMNS
from .money import POCKETS, WINNING_POCKETS

# Every cell i has one equation for each figure (figures.COLUMNS). Out of 37 pockets, 18 win,
# w lose and z (La Partage: 1) meet the zero:
#
#     37 V_i = 37 c_i + 18 V(win_i) + w V(loss_i) + z V(zero_i)
#
# where c_i is what one spin adds (a column's per_spin: one spin, the stake), and a move that
# stops the session contributes its stop's figures (a column's at_stop) instead of a V. A zero
# that returns the whole stake leaves the cell where it was (its target is the cell itself):
# that term moves to the left, the pivot becomes 37 - z. Divided by the pivot, the equation
# reads V_i = (constants) + (win factor) V(win_i) + ... .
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


class Layout:
    """The arrays of the elimination: both statements of its loop read them. The indices are
    int64 and every array contiguous, as the native loop takes them."""

    def __init__(self, system: System):
        key, level = system.key, system.level
        count = len(key)
        residues = np.unique(key % system.win_step)
        slot_of_cell = np.searchsorted(residues, key % system.win_step) + FIGURES  # its column
        self.slots = len(residues)
        self.width = FIGURES + self.slots  # constants and slots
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
        self.rows, self.loss_factor, zero_factor = equation_rows(system, self.width)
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


def solve(system: System, progress=None, layout=None) -> np.ndarray:
    """The figures of every cell (rows in the system's order, columns the figures), by the
    elimination above in one native call. progress, where given, is told the states solved
    since it was last told, every few hundred chains. layout: the system's Layout, where it is
    laid out already."""
    import sandbox_elimination

    layout = Layout(system) if layout is None else layout
    values = np.empty((len(layout.rows), FIGURES))
    sandbox_elimination.solve(
        values=values, figures=FIGURES, progress=progress, **native_arguments(layout)
    )
    return values


def native_arguments(layout) -> dict:
    """A layout's arrays as the native elimination takes them (solve, and solve_forward with a
    forward layout)."""
    return {
        "rows": layout.rows,
        "loss_factor": layout.loss_factor,
        "chain_starts": np.append(layout.chain_starts, len(layout.rows)),
        "chain_slot": layout.chain_slot,
        "holds_first": layout.holds_first.astype(np.int64),
        "chain_states": layout.chain_states,
        "fall_cell": layout.fall_cell,
        "fall_from": layout.fall_from,
        "fall_factor": layout.fall_factor,
        "write_cell": layout.write_cell,
        "write_to": layout.write_to,
        "ring_size": layout.ring_size,
    }


def spin_constant(figure, system: System):
    """37 times what every spin adds to a figure, by cell (figures.COLUMNS' per_spin)."""
    return POCKETS * COLUMNS[figure].per_spin(system.stake_cents)


def equation_rows(system: System, width: int):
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
    for figure in AT_STOP:
        column = np.zeros(count)
        for weight, stops in moves:
            column += weight * stops.column(figure)
        rows[:, figure] = column
    for figure in PER_SPIN:
        rows[:, figure] += spin_constant(figure, system)
    rows[system.win >= 0, width] = WINNING_POCKETS
    rows /= pivot[:, None]
    loss_factor = np.where(system.loss >= 0, system.loss_weight / pivot, 0.0)
    return rows, loss_factor, system.zero_weight / pivot
