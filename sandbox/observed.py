"""Sessions played on the emulated table set against the exact figures of the same
configuration: each observed figure's distance from its exact value, in standard errors.

A chance p seen k times in n sessions is off by (k/n - p) / sqrt(p (1 - p) / n) standard errors;
a mean net m by (m - mu) / (sigma / sqrt(n)), sigma the standard deviation of one session's net
(the exact one where the exact distribution is known, else the sessions' own). A figure the
sessions could only meet exactly (a chance of 0 or 1) has no standard error: it is either met
(0 standard errors) or plainly off (None, with `impossible` set). Nothing here plays or solves.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from fractions import Fraction

PERCENTILES = (5, 25, 50, 75, 95)


@dataclass(frozen=True)
class Deviation:
    """An observed figure beside its exact value."""

    observed: float
    exact: float
    standard_error: float  # of the observed figure, were the exact value right
    errors: float | None  # (observed - exact) / standard_error; None where that is not defined
    impossible: bool = False  # the exact figure leaves no room for what was observed


def deviation(observed, exact, standard_error) -> Deviation:
    observed, exact, standard_error = float(observed), float(exact), float(standard_error)
    if standard_error > 0:
        return Deviation(observed, exact, standard_error, (observed - exact) / standard_error)
    if observed == exact:
        return Deviation(observed, exact, 0.0, 0.0)
    return Deviation(observed, exact, 0.0, None, impossible=True)


def chance(count: int, sessions: int, p) -> Deviation:
    """`count` of `sessions` against the chance p of each."""
    p = float(p)
    return deviation(count / sessions, p, math.sqrt(max(p * (1 - p), 0.0) / sessions))


def sample_spread(values) -> float:
    """The sample standard deviation (n - 1 in the denominator), exactly until the root."""
    n = len(values)
    exact = [Fraction(v) for v in values]
    centre = sum(exact, Fraction(0)) / n
    return math.sqrt(sum((v - centre) ** 2 for v in exact) / (n - 1))


def percentile(values, q) -> object:
    """The q-th percentile of the values as of a distribution: the least value with at least q%
    of them at or below it (no interpolation, as the exact distribution's percentiles)."""
    ordered = sorted(values)
    rank = math.ceil(len(ordered) * Fraction(q) / 100)
    return ordered[max(rank, 1) - 1]


def at_most(values, x) -> int:
    """How many of the values are at or below x."""
    return sum(1 for v in values if v <= x)


def spread_of(values, probabilities):
    """The standard deviation of a distribution given by its values and their probabilities
    (exact until the root where they are Fractions)."""
    centre = sum(v * p for v, p in zip(values, probabilities))
    return math.sqrt(sum(p * (v - centre) ** 2 for v, p in zip(values, probabilities)))
