"""Where a success percentage over n simulated sessions falls, given the exact probability.

The count of successes is binomial; the interval runs from its 2.5% quantile to its 97.5% quantile,
so a fair estimate lies inside it 95% of the time or a little more (the count is whole).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

from model.offline import REPETITIONS

SESSIONS = REPETITIONS  # the sessions of one Tall_Heron_Percentage


@dataclass(frozen=True)
class Interval:
    low: float  # percentages, in the steps of 100 / sessions that an estimate takes
    high: float
    sessions: int

    def holds(self, percentage) -> bool:
        return self.low <= percentage <= self.high


def estimate_interval(probability, sessions: int = SESSIONS, level: float = 0.95) -> Interval:
    p = float(probability)
    if not 0 <= p <= 1:
        raise ValueError(f"not a probability: {probability!r}")
    tail = (1 - level) / 2
    if p in (0.0, 1.0):
        k = round(p * sessions)
        return Interval(_percent(k, sessions), _percent(k, sessions), sessions)
    log_p, log_q = math.log(p), math.log1p(-p)
    log_n = math.lgamma(sessions + 1)
    pmf = [
        math.exp(
            log_n
            - math.lgamma(k + 1)
            - math.lgamma(sessions - k + 1)
            + k * log_p
            + (sessions - k) * log_q
        )
        for k in range(sessions + 1)
    ]
    total = math.fsum(pmf)
    low = high = None
    cumulative = 0.0
    for k, mass in enumerate(pmf):
        cumulative += mass / total
        if low is None and cumulative >= tail:
            low = k
        if cumulative >= 1 - tail:
            high = k
            break
    return Interval(_percent(low, sessions), _percent(high, sessions), sessions)


def standard_error(probability, sessions: int = SESSIONS) -> float:
    """Of the percentage, in percentage points."""
    p = float(probability)
    return 100 * math.sqrt(p * (1 - p) / sessions)


def _percent(count: int, sessions: int) -> float:
    return count * 100 / sessions
