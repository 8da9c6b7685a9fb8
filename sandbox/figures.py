"""Every figure of a live session that the sandbox computes and shows, each defined once.

`COLUMNS` are the figures that the solvers compute, one column of their equations each (the same
number in `exact_live` and `fast_live`: a column's position in this table): what a stop gives
it, or what every spin adds to it. `SHOWN` are the figures that the reports show, worked out from
the columns by `cost` (one function per figure, under the figure's name): how each is named in
the text and in the JSON, its unit, and the decimals it is shown to at most.

A new figure is one row here and its computation: a row of COLUMNS and its `at_stop` or
`per_spin`, which both solvers read, and a row of SHOWN by the same name where the reports show it
as it is; or a row of SHOWN and its function in `cost`, for a figure worked out from the
columns. The renderers lay out what these rows say. Nothing here computes but the rows' own
at_stop and per_spin.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

from model.live import RESULT_WORDS as WORDS  # in the order their columns stand
from model.live import TABLE_LIMIT_WORD, TIED

PROBABILITY, MONEY, PER_STAKED, SPINS, AMOUNT = (
    "probability",  # 0 to 1, shown as a percentage
    "money",  # in the table's currency; the solvers keep it in cents
    "money per unit staked",
    "spins",
    "amount",  # a plain amount of the configuration, with no bound
)
CENTS = 0.01  # the scale of a money column: the solvers count cents


@dataclass(frozen=True)
class Stop:
    """Where sessions stop, as the columns read them: the result word's position in WORDS (-1:
    the session goes on), the final balance in cents, and the configuration's initial balance
    and loss limit in cents. Ints for the exact solver, arrays of floats for the fast one."""

    word: object
    cents: object
    initial_cents: int
    max_loss_cents: int


@dataclass(frozen=True)
class Column:
    """A figure that the solvers compute: the expected value over the session of what its stop
    gives it (at_stop) plus what every spin adds (per_spin, from the spin's stake in cents)."""

    name: str  # as LiveOdds and its bounds name it
    meaning: str
    unit: str
    scale: float  # the figure is the column's value times this (money: cents)
    at_stop: Callable[[Stop], object] | None = None
    per_spin: Callable[[object], object] | None = None


def _word(position):
    return lambda stop: stop.word == position


def balance_column(word: str) -> str:
    """The column of the final balance where the session ends with this word: "won_balance"."""
    return f"{word.lower().replace(' ', '_')}_balance"


def _balance_where(test):
    """The final balance where the word passes the test, else 0 (a bool times the cents, so that
    it reads ints and arrays alike)."""
    return lambda stop: test(stop.word) * stop.cents


COLUMNS = (
    *(
        Column(w, f'the probability of "{w}"', PROBABILITY, 1.0, _word(i))
        for i, w in enumerate(WORDS)
    ),
    Column(
        "expected_balance",
        "the final balance",
        MONEY,
        CENTS,
        _balance_where(lambda word: word >= 0),
    ),
    Column("expected_spins", "the settled spins, one bet each", SPINS, 1.0, per_spin=lambda _: 1),
    Column(
        "expected_staked",
        "the stakes of all the session's bets",
        MONEY,
        CENTS,
        per_spin=lambda stake_cents: stake_cents,
    ),
    # The final balance where the session ends with a word, for the average of the sessions
    # that end with it; none for "Tied", whose sessions all end where they started.
    *(
        Column(
            balance_column(w),
            f'the final balance where the word is "{w}", else 0',
            MONEY,
            CENTS,
            _balance_where(lambda word, i=i: word == i),
        )
        for i, w in enumerate(WORDS)
        if w != TIED
    ),
    Column(
        "deep_loss",
        "the probability of losing more than half the loss limit",
        PROBABILITY,
        1.0,
        lambda stop: (
            (stop.word >= 0) & (2 * (stop.initial_cents - stop.cents) > stop.max_loss_cents)
        ),
    ),
    Column(
        "gain",
        "the probability of ending above the initial balance",
        PROBABILITY,
        1.0,
        lambda stop: (stop.word >= 0) & (stop.cents > stop.initial_cents),
    ),
)
COLUMN_NAMES = tuple(c.name for c in COLUMNS)
# The columns besides the result words' probabilities.
OTHER_COLUMNS = COLUMN_NAMES[len(WORDS) :]


def column(name: str) -> int:
    """A column's number, in both solvers."""
    return COLUMN_NAMES.index(name)


@dataclass(frozen=True)
class Shown:
    """A figure of what a configuration costs, as the reports show it (`cost` computes it)."""

    name: str  # as Cost names it, and its function in `cost`
    meaning: str
    unit: str
    places: int = 2  # decimals at most; fewer where the bound is wider
    sign: str = ""  # "+": the sign is always shown
    line: str | None = None  # its line among the cost lines ({half_limit} and {currency} filled)
    json: str | None = None  # its key in the JSON's cost objects
    grid: str | None = None  # the title of its table in the grid's text
    # The line is left out where the figure is None (a word that no session ends with).
    optional: bool = False


SHOWN = (
    Shown(
        "won",
        'the probability of "Won"',
        PROBABILITY,
        grid='Probability of "Won", in %',
    ),
    Shown(
        "table_limit",
        f'the probability of "{TABLE_LIMIT_WORD}": the session ends at the colour maximum',
        PROBABILITY,
    ),
    Shown(
        "net",
        "the expected net result of one session",
        MONEY,
        sign="+",
        line="Expected net result per session",
        json="expected_net",
        grid="Expected net result of one session, in {currency}",
    ),
    Shown(
        "per_staked",
        "the expected net result per unit staked",
        PER_STAKED,
        places=4,
        sign="+",
        line="Net result per unit staked",
        json="net_per_unit_staked",
        grid="Net result per unit staked, in {currency} per {currency} staked",
    ),
    Shown(
        "staked",
        "the expected total staked in one session",
        MONEY,
        line="Expected total staked",
        json="expected_staked",
    ),
    Shown(
        "average_win",
        "the net result of a session that is won, on average",
        MONEY,
        sign="+",
        line='Average "Won" session',
        json="average_won_session",
    ),
    Shown(
        "average_rest",
        'the net result of every session that is not "Won", on average',
        MONEY,
        sign="+",
        line='Average session not "Won"',
        json="average_rest",
        grid='Average session not "Won", in {currency}',
    ),
    Shown(
        "average_lost",
        'the net result of a "Lost" session (ended by the loss limit), on average',
        MONEY,
        sign="+",
        line='  Average "Lost" session',
        json="average_lost_session",
        optional=True,
    ),
    Shown(
        "average_tied",
        'the net result of a "Tied" session, on average: 0 where there is one',
        MONEY,
        sign="+",
        line='  Average "Tied" session',
        json="average_tied_session",
        optional=True,
    ),
    Shown(
        "average_table_limit",
        f'the net result of a "{TABLE_LIMIT_WORD}" session (ended at the colour maximum), on '
        f"average",
        MONEY,
        sign="+",
        line=f'  Average "{TABLE_LIMIT_WORD}" session',
        json="average_table_limit_session",
        optional=True,
    ),
    Shown(
        "deep_loss",
        "the probability of losing more than half the loss limit",
        PROBABILITY,
        line="Losing more than half the loss limit ({half_limit} {currency}):",
        json="probability_losing_more_than_half_the_loss_limit",
        grid="Probability of losing more than half the loss limit, in %",
    ),
    Shown(
        "half_limit",
        "half the loss limit, the deep loss's threshold",
        AMOUNT,
        json="half_the_loss_limit",
    ),
    Shown(
        "spins",
        "the expected settled spins",
        SPINS,
        line="Expected spins",
        json="expected_spins",
    ),
    Shown(
        "gain",
        "the probability of ending above the initial balance",
        PROBABILITY,
        line="Ending above the initial balance",
        json="probability_ending_above_the_initial_balance",
    ),
)
SHOWN_BY_NAME = {s.name: s for s in SHOWN}
# The figures whose bounds the grid's text states (those it shows, of both routes).
GRID_SHOWN = tuple(s.name for s in SHOWN if s.grid)
