"""The money process of one live session, which both solvers (`exact_live`, `fast_live`) follow,
and the odds they give of it.

On a fair wheel the colour that the pattern rules pick does not change the odds: every bet is on
one colour, wins with 18 pockets of 37 and, on a La Partage table, meets the zero with 1 of 37.
So the money process alone decides the outcome. Its state is the balance and the stake, changed as
the live session changes them, with the rules of model.live on the same numbers, stopped by the
same three tests and named by the same result word.
"""

from __future__ import annotations

from dataclasses import dataclass

from model import live as rules

from .figures import WORDS, Stop

POCKETS = rules.POCKETS
WINNING_POCKETS = rules.COLOUR_POCKETS  # one colour
# The live route's limit on the states of the money process, by default (--max-states): about
# five seconds and 600 MB on the floating-point route.
LIVE_MAX_STATES = 2_000_000


# What the floating-point route takes while it lays out and solves the money process, per cell
# of its grid: measured at 320 bytes a state (0.75 million states: 300 MB at the peak, 3 million:
# 1.0 GB), a session reaching at most 1.11 states a cell.
BYTES_PER_CELL = 360


class OutOfMemory(Exception):
    """Solving the money process takes more memory than this process may still take."""

    def __init__(self, cells: int, available: int):
        from .memory import shown

        self.cells, self.available = cells, available
        super().__init__(
            f"these amounts' money process ({cells} cells) takes about "
            f"{shown(cells * BYTES_PER_CELL)} of memory to solve, more than the "
            f"{shown(available)} this process may still take (what the machine has free, or "
            f"its address-space limit)"
        )

    def __reduce__(self):  # rebuilt from its numbers, as a worker process hands it back
        return type(self), (self.cells, self.available)


def check_memory(cells: int) -> None:
    """Raises OutOfMemory before a grid of `cells` cells is laid out where it would not fit."""
    from .memory import available

    free = available()
    if free is not None and cells * BYTES_PER_CELL > free:
        raise OutOfMemory(cells, free)


class TooLarge(Exception):
    """The money process has more states than the computation was allowed to take on."""

    def __init__(self, limit: int):
        super().__init__(f"more than {limit} states")
        self.limit = limit


@dataclass(frozen=True)
class LiveOdds:
    """The figures of one live session (figures.COLUMNS, by name): exact rationals, or floats
    each within its bound of the exact value. The balances are in whole cents as the table's
    ledger keeps them. A column is also an attribute: odds.expected_balance."""

    figures: dict  # column name -> Fraction (exact) or float, in the columns' order
    states: int  # states of the money process in which the session goes on
    initial_balance: object  # the amounts as the live session rounds them
    goal: object
    max_loss: object
    stake: object  # round(base_unit, 2)
    # None: the figures are exact rationals. Else floats, each within its bound (by column name)
    # of the exact value.
    bounds: dict | None = None
    flat: bool = False  # the figures of flat betting of the base unit, not of the progression

    @property
    def probabilities(self) -> dict:
        """Result word -> its probability."""
        return {w: self.figures[w] for w in WORDS}

    def __getattr__(self, name):
        figures = self.__dict__.get("figures")
        if figures is not None and name in figures:
            return figures[name]
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")


def cents(amount) -> int:
    return round(amount * 100)


class MoneyProcess:
    """The live session's balance and stake, with its continuation test and result word: the
    strategy's rules (model.live) on states (balance, level), where the level counts the losses
    since the last win and picks the stake."""

    def __init__(
        self, base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat=False
    ):
        first = round(base_unit, 2)
        if rules.stake_never_ends(first):
            raise ValueError(f"a stake of {first!r} never ends a session")
        self.table, _ = rules.table_and_start(
            base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat
        )
        self.flat = flat
        self.base_unit = base_unit
        self.initial_balance = self.table.initial_balance
        self.goal = self.table.goal
        self.max_loss = self.table.max_loss
        self.max_color = max_color
        self.zero_weight = 1 if la_partage else 0
        self.loss_weight = POCKETS - WINNING_POCKETS - self.zero_weight
        # by level: losses since the last win, La Partage zeros aside (flat: one level)
        self.stakes = [first] if flat else rules.stake_ladder(first, max_color)

    def _money(self, state):
        balance, level = state
        return rules.Money(balance, self.stakes[level])

    def goes_on(self, state) -> bool:
        return rules.money_stop(self.table, self._money(state)) is None

    def word(self, state) -> str:
        return rules.money_word(self.table, self._money(state))

    def stop(self, state) -> Stop:
        """A state where the session stops, as the figures read it."""
        return Stop(
            WORDS.index(self.word(state)),
            cents(state[0]),
            cents(self.initial_balance),
            cents(self.max_loss),
        )

    def next_states(self, state):
        """(weight out of 37, next state): the win first, then the loss, then a La Partage zero."""
        level = state[1]
        level_after = {"win": 0, "loss": level if self.flat else level + 1, "zero": level}
        return [
            (weight, (following.balance, level_after[outcome]))
            for weight, outcome, following in rules.money_moves(self.table, self._money(state))
        ]

    def cell(self, state):
        """(chain key, level): states that differ only by float noise share one."""
        balance, level = state
        return cents(balance) + cents(self.stakes[level]), level
