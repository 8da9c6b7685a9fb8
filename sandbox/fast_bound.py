"""A proven bound on the error of every figure that the floating-point route computes, from the
equations themselves: whatever the elimination did, the figures it returns are checked a
posteriori.

The derivation, figure by figure (V the exact figures of the cells where the session goes on, x
the computed ones, both vectors over the cells):

1. The exact figures solve V = c + P V. P holds the moves between those cells, each weight out
   of 37 (18 for the win, w for the loss, z for a La Partage zero); c holds what the moves that
   stop the session give (their stop's figure, exact: an indicator or whole cents) and what every
   spin adds (figures.COLUMNS' per_spin). The session ends with probability 1, so I - P is
   invertible and N = (I - P)^-1 = I + P + P^2 + ... is nonnegative, entry by entry.

2. The residual of the computed figures, r = x - c - P x, gives their error exactly:
   x - V = N r. As N is nonnegative, |x - V| <= N |r| <= ||r||_inf N 1, entry by entry, and N 1
   is the vector of expected spins (every spin adds 1 to the spins figure, whose c is 1 in every
   cell): the error at the start is at most s ||r||_inf, s the exact expected spins from there.

3. r is computed as 37 r_i = 37 x_i - 37 c_i - (18 x(win_i) + w x(loss_i) + z x(zero_i)), a stop
   giving its figure in place of an x: a sum of at most TERMS = 5 products of a float by an
   integer weight, every weight exact in float64. For such a sum in any order, the computed value
   differs from the exact one by at most gamma_5 times the sum of the terms' magnitudes, where
   gamma_n = n u / (1 - n u) and u = 2**-53, the unit roundoff of float64 (Higham, Accuracy and
   Stability of Numerical Algorithms, 2nd ed., SIAM, 2002: Lemma 3.1 for gamma_n, and section 3.1
   for the bound on an inner product, |fl(x^T y) - x^T y| <= gamma_n |x|^T |y|).

4. The magnitudes are themselves summed in float64, nonnegative terms, so the computed sum M' is at
   least (1 - gamma_5) times the exact one M. Hence 37 |r_i| <= |r_i'| + gamma_5 M <= |r_i'| +
   gamma_5 / (1 - gamma_5) M', and gamma_5 / (1 - gamma_5) = 5u / (1 - 10u) <= gamma_10 =
   GAMMA: the bound uses gamma_(2 TERMS), which covers both roundings.

5. Taking |r_i'| + GAMMA M', dividing by 37 and the maximum over the cells round a few times more
   (a relative error of some 3u); the result is widened by the factor 1 + SLACK, SLACK = 1e-9,
   which covers those roundings many times over and is far below what a printed bound shows (one
   significant digit, rounded up). This is rho_f >= ||r||_inf for each figure f.

6. s is not known, only the computed spins at the start, x_s. By step 2 applied to the spins
   figure, |x_s - s| <= rho_spins s, so s <= x_s / (1 - rho_spins) where rho_spins < 1. The bound
   is used only where rho_spins < MAX_SPINS_RESIDUAL = 0.5 (the correction at most doubles it);
   beyond, every figure's bound is infinite rather than a guess. The few roundings of this
   quotient (3u) are covered by the factor 1 + SPINS_SLACK, SPINS_SLACK = 1e-12.

7. Each figure's bound is then x_s (1 + SPINS_SLACK) / (1 - rho_spins) times rho_f, whose two
   products round once more each: covered by a last factor 1 + SLACK.
"""

from __future__ import annotations

import numpy as np

from .fast_elimination import spin_constant
from .fast_grid import FIGURES, PER_SPIN, SPINS, System
from .money import POCKETS, WINNING_POCKETS

UNIT_ROUNDOFF = 2.0**-53  # u of float64, round to nearest
TERMS = 5  # the most products in one equation's residual: x, the spin's constant and 3 moves
SLACK = 1e-9  # covers a few roundings of u each (step 5, step 7)
SPINS_SLACK = 1e-12  # covers the roundings of the expected spins' correction (step 6)
MAX_SPINS_RESIDUAL = 0.5  # beyond it, the bounds are infinite (step 6)


def gamma(n: int) -> float:
    """gamma_n = n u / (1 - n u): the relative error of n roundings (Higham, Lemma 3.1)."""
    return n * UNIT_ROUNDOFF / (1 - n * UNIT_ROUNDOFF)


GAMMA = gamma(2 * TERMS)  # the residual's own rounding and its magnitude's (steps 3 and 4)


def error_bounds(system: System, values: np.ndarray) -> np.ndarray:
    """Proven bounds on |computed - exact| at the start, one per figure (the derivation above)."""
    weight_win, weight_loss, weight_zero = WINNING_POCKETS, system.loss_weight, system.zero_weight
    moves = [
        (weight_win, system.win, system.win_stop),
        (weight_loss, system.loss, system.loss_stop),
    ]
    if weight_zero:
        moves.append((weight_zero, system.zero, system.zero_stop))
    worst = np.zeros(FIGURES)
    by_figure = np.ascontiguousarray(values.T)  # each figure's values contiguous
    for figure in range(FIGURES):
        # Step 3: 37 x - (37 c + 18 win + w loss + z zero), integer weights, so only the float
        # operations round. One figure at a time keeps the temporaries to single columns.
        x = by_figure[figure]
        constant = spin_constant(figure, system) if figure in PER_SPIN else 0.0
        residual = POCKETS * x - constant
        magnitude = POCKETS * np.abs(x) + constant
        for weight, target, stops in moves:
            part = np.where(target >= 0, x[target], stops.column(figure))
            residual -= weight * part
            magnitude += weight * np.abs(part)
        worst[figure] = (np.abs(residual) + GAMMA * magnitude).max() / POCKETS  # step 4
    worst *= 1 + SLACK  # step 5: rho_f
    spins = values[system.start, SPINS]
    rho = worst[SPINS]
    if not rho < MAX_SPINS_RESIDUAL:
        return np.full(FIGURES, np.inf)
    spins_up = spins * (1 + SPINS_SLACK) / (1 - rho)  # step 6: s at most this
    return spins_up * worst * (1 + SLACK)  # step 7
