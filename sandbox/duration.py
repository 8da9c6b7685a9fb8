"""How long the module's simulation of a configuration takes, known before it starts: the
expected number of spins of one offline session, from the progressions' odds, times the
sessions of one Tall_Heron_Percentage and the simulator's time a spin.

A session is a run of progressions from the balances I, I + u, I + 2u, ... below the target;
the progression from B fits m stakes (the largest m with (2**m - 1) * u <= B - F, F the loss
floor), plays (1 - q**m) / p spins on average and is survived with 1 - q**m. Progressions that
fit the same m are summed as one geometric series, so the sum takes one step per m, whatever
the amounts.
"""

from __future__ import annotations

import math

from model import offline as rules

from .interval import SESSIONS

# The simulator's time a spin, measured on the built module (some 16 million spins a second on
# one core of a loaded machine); what the estimate of a simulation's length assumes.
SECONDS_PER_SPIN = 6e-8
DEFAULT_MAX_SECONDS = 600  # --max-seconds: ten minutes of simulation


def expected_spins(base_unit, initial_balance, goal, max_loss) -> float:
    """The expected number of spins of one offline session (float arithmetic: a length, not a
    figure the sandbox shows as exact)."""
    u = round(base_unit, 2)
    if rules.stake_never_ends(u):
        return 0.0
    q = rules.LOSING_POCKETS / (rules.LOSING_POCKETS + rules.WINNING_POCKETS)
    p = 1 - q
    target = initial_balance + goal
    floor = initial_balance - max_loss
    balance = initial_balance
    reach = 1.0  # the chance that the session reaches the current progression
    spins = 0.0
    while balance >= floor + u and balance < target and reach > 0:
        m = int(math.floor(math.log2((balance - floor) / u + 1)))
        while m > 0 and (2**m - 1) * u > balance - floor:
            m -= 1
        while (2 ** (m + 1) - 1) * u <= balance - floor:
            m += 1
        if m == 0:
            break
        # Progressions from here that fit the same m stakes and stay below the target.
        same_m = math.ceil(((2 ** (m + 1) - 1) * u - (balance - floor)) / u)
        below_target = math.ceil((target - balance) / u)
        count = max(1, min(same_m, below_target))
        fail = q**m
        survive = 1 - fail
        # Sum over i < count of reach * survive**i * (survive / p).
        if fail > 0:
            series = -math.expm1(count * math.log1p(-fail)) / fail
        else:
            series = float(count)
        spins += reach * survive / p * series
        reach *= math.exp(count * math.log1p(-fail)) if fail < 1 else 0.0
        balance += count * u
    return spins


def simulation_seconds(configurations) -> float:
    """The expected time of Tall_Heron_Percentage over every configuration given (base unit,
    initial balance, goal, loss limit), each affordable one simulated SESSIONS times."""
    spins = sum(expected_spins(*c) for c in configurations if rules.affordable(*c))
    return spins * SESSIONS * SECONDS_PER_SPIN


def shown(seconds: float) -> str:
    """A length as a person reads it: 40 seconds, 12 minutes, 3.5 hours, 9 days."""
    if seconds < 120:
        return f"{seconds:.0f} seconds"
    if seconds < 2 * 3600:
        return f"{seconds / 60:.0f} minutes"
    if seconds < 2 * 86400:
        return f"{seconds / 3600:.1f} hours"
    if seconds < 2 * 365 * 86400:
        return f"{seconds / 86400:.0f} days"
    return f"{seconds / (365 * 86400):.3g} years"


def spins_shown(configurations) -> str:
    """The expected spins of a session, of the longest where there are several."""
    spins = max((expected_spins(*c) for c in configurations if rules.affordable(*c)), default=0.0)
    for word, scale in (("trillion", 1e12), ("billion", 1e9), ("million", 1e6)):
        if spins >= scale:
            return f"{spins / scale:.3g} {word}"
    return f"{spins:.0f}"
