"""The elimination of `fast_elimination`, its loop over the chains stated in numpy: the
reference that the native loop is held to (the tests and the odds bench compare the two)."""

from __future__ import annotations

import math

import numpy as np

from .fast_elimination import Layout
from .fast_grid import FIGURES, System

_SEGMENT = None  # chains between two refreshes of the ring (None: balanced for each solve)


def solve_in_numpy(system: System, progress=None) -> np.ndarray:
    """The same elimination as _solve, its loop over the chains stated in numpy: the reference
    that the native loop is held to. progress, where given, is told the states of each chain."""
    layout = Layout(system)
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
                products[:used, FIGURES:] += (
                    products[:used, FIGURES:, r, None] * change[None, None, :]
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


def _back_substitute(rows, chain_maps, chain_starts, chain_ends, slots) -> np.ndarray:
    """From the top chain down: the slots' values in the frame after each chain (0 after the
    top), then the figures of a batch of chains' cells at once from their rows."""
    count = len(rows)
    values = np.empty((count, FIGURES))
    window = np.zeros((slots, FIGURES))  # slot values in the frame after the current chain
    batch = max(1, 4096 // slots)
    frames = np.empty((min(batch, len(chain_maps)), slots, FIGURES))
    lengths = chain_ends - chain_starts
    width = FIGURES + slots
    for top in range(len(chain_maps), 0, -batch):
        bottom = max(0, top - batch)
        for c in range(top - 1, bottom - 1, -1):
            frames[c - bottom] = window
            _, _, r, f = chain_maps[c]
            if f is not None:  # the chain's first cell, in the frame before the chain
                window[r - FIGURES] = (
                    f[:FIGURES] + f[FIGURES:width] @ window + f[width] * window[r - FIGURES]
                )
        lo, hi = chain_starts[bottom], chain_ends[top - 1]
        chain_of = np.repeat(np.arange(top - bottom), lengths[bottom:top])
        values[lo:hi] = (
            rows[lo:hi, :FIGURES] + np.matmul(rows[lo:hi, None, FIGURES:], frames[chain_of])[:, 0]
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
    fresh = ring[:, FIGURES:] @ products[0, FIGURES:, :]
    fresh[:, :FIGURES] += ring[:, :FIGURES]
    if written:
        positions = np.concatenate(written)
        part = np.matmul(
            ring[positions, None, FIGURES:], products[ring_tag[positions], FIGURES:, :]
        )[:, 0]
        part[:, :FIGURES] += ring[positions, :FIGURES]
        fresh[positions] = part
    return fresh
