"""One emulated roulette table in play: its wheel, the results it shows and the player's ledger.

The table keeps its own books as a casino does, independently of whatever the player computes:
every chip placed leaves the table balance at once, and the spin settles the round. Amounts stay
Python numbers rounded to cents with round(x, 2) after every change (an int stays an int).
"""

from __future__ import annotations

import random
from collections import deque
from dataclasses import dataclass

from .catalogue import Casino, Table, base_units

RED = frozenset({1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36})
BLACK = frozenset({2, 4, 6, 8, 10, 11, 13, 15, 17, 20, 22, 24, 26, 28, 29, 31, 33, 35})
COLOURS = {"red": RED, "black": BLACK}
POCKETS = 37  # single zero: 0 to 36

# The table's history strip: result_check(attempt) reads the attempt-th latest result shown.
SHOWN_RESULTS = 13


def to_cents(amount) -> int:
    """The amount as a whole number of cents, rounded as round(amount, 2) rounds it."""
    return round(round(amount, 2) * 100)


def split_into_chips(amount, chips) -> dict:
    """The greedy split of `amount` into chip values, largest first: {chip: count}.

    Works in exact cents. An amount that the chips cannot make exactly is refused: a table never
    takes a different stake from the one asked for.
    """
    left = to_cents(amount)
    if left < 0:
        raise ValueError(f"cannot split a negative amount {amount!r} into chips")
    split = {}
    for chip in sorted(chips, reverse=True):
        count, left = divmod(left, to_cents(chip))
        if count:
            split[chip] = count
    if left:
        raise ValueError(
            f"{amount!r} cannot be made from the chips {sorted(chips)}: {left} cent(s) left over"
        )
    return split


@dataclass(frozen=True)
class Round:
    """One settled spin: the result, the stakes that were on each colour and what came back."""

    result: int
    red: object
    black: object
    paid: object


class TableState:
    def __init__(self, casino: Casino, table: Table, balance, wheel: random.Random):
        self.casino = casino
        self.table = table
        self.balance = balance
        self.selected_chip = None
        self.stakes = {"red": 0, "black": 0}
        self.rounds: list[Round] = []
        self._wheel = wheel
        self._queued = deque()
        # Latest first. A table always has results on show, from before the player sat down.
        self.shown = [wheel.randrange(POCKETS) for _ in range(SHOWN_RESULTS)]

    def queue_results(self, *results: int) -> None:
        """Makes the next spins land on these numbers, in order, before the wheel takes over."""
        for result in results:
            if result not in range(POCKETS):
                raise ValueError(f"a roulette result is an int from 0 to 36, not {result!r}")
        self._queued.extend(results)

    def select_chip(self, currency, chip) -> None:
        base_units(self.casino.name, self.table.name, currency)  # the currency must be played here
        if chip not in self.table.chips:
            raise ValueError(
                f"no chip of {chip!r} at table {self.table.name!r} "
                f"(chips: {list(self.table.chips)})"
            )
        self.selected_chip = chip

    def place(self, colour: str) -> None:
        chip = self.selected_chip
        if chip is None:
            raise RuntimeError(f"no chip selected at table {self.table.name!r}")
        if chip > self.balance:
            raise ValueError(f"a chip of {chip!r} is more than the table balance {self.balance!r}")
        stake = round(self.stakes[colour] + chip, 2)
        if stake > self.table.colour_limit:
            raise ValueError(
                f"{colour} stake {stake!r} is over the colour maximum {self.table.colour_limit!r} "
                f"of table {self.table.name!r}"
            )
        self.balance = round(self.balance - chip, 2)
        self.stakes[colour] = stake

    def spin(self) -> int:
        """Closes the betting window: spins, shows the result and settles the round."""
        result = self._queued.popleft() if self._queued else self._wheel.randrange(POCKETS)
        self.shown.insert(0, result)
        del self.shown[SHOWN_RESULTS:]
        paid = 0
        for colour, stake in self.stakes.items():
            if not stake:
                continue
            if result in COLOURS[colour]:
                payout = 2 * stake
            elif result == 0 and self.table.la_partage:
                payout = round(0.5 * stake, 2)  # La Partage: half of an even-money stake back
            else:
                continue
            self.balance = round(self.balance + payout, 2)
            paid = round(paid + payout, 2)
        self.rounds.append(Round(result, self.stakes["red"], self.stakes["black"], paid))
        self.stakes = {"red": 0, "black": 0}
        return result

    def shown_result(self, attempt) -> int:
        if type(attempt) is not int or not 1 <= attempt <= SHOWN_RESULTS:
            raise ValueError(f"result_check attempt must be an int from 1 to 13, not {attempt!r}")
        return self.shown[attempt - 1]
