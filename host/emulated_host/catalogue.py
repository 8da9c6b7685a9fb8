"""The emulated casinos: their tables, chips, table limits and the base units offered per currency.

All names are invented. Every lookup fails with `UnknownName` (a KeyError) naming what is unknown
and what is known instead, so a mistyped table shows up at once rather than as a silent default.
"""

from __future__ import annotations

from dataclasses import dataclass

# Index of the colour-bet maximum in a table's limits, as the host reports them.
COLOUR_LIMIT_INDEX = 6


class UnknownName(KeyError):
    """A casino, table or currency that the catalogue does not hold; `kind` says which."""

    def __init__(self, kind: str, message: str):
        super().__init__(message)
        self.kind = kind  # "casino", "table" or "currency"

    def __str__(self) -> str:  # KeyError would show the message in quotes
        return str(self.args[0])


@dataclass(frozen=True)
class Table:
    name: str
    chips: tuple  # chip values on the table, any order; splits use them largest first
    max_bets: tuple  # straight, split, street, corner, line, dozen, colour
    base_units: dict  # currency -> candidate base units, in the host's order
    la_partage: bool = False

    @property
    def colour_limit(self):
        return self.max_bets[COLOUR_LIMIT_INDEX]


@dataclass(frozen=True)
class Casino:
    name: str
    tables: dict  # table name -> Table


def _casino(name: str, *tables: Table) -> Casino:
    return Casino(name, {t.name: t for t in tables})


CASINOS = {
    c.name: c
    for c in (
        _casino(
            "Harbour Lights Casino",
            Table(
                "Riverside Roulette",
                chips=(0.1, 0.5, 1, 2, 5, 10, 25, 100, 500),
                max_bets=(100, 200, 300, 400, 600, 1500, 2500),
                base_units={"EUR": (0.1, 0.2, 0.5, 1, 2, 5), "GBP": (0.1, 0.2, 0.5, 1, 2)},
            ),
            Table(
                "Salon Rouge",
                chips=(0.2, 1, 5, 25, 100, 500),
                max_bets=(200, 400, 600, 800, 1200, 3000, 5000),
                base_units={"EUR": (0.2, 0.4, 1, 2, 5)},
                la_partage=True,
            ),
            Table(
                "Instant Roulette",
                chips=(0.1, 0.5, 1, 5, 10, 50, 100),
                max_bets=(50, 100, 150, 200, 300, 750, 1000),
                base_units={"EUR": (0.1, 0.2, 0.5, 1, 2)},
            ),
        ),
        _casino(
            "Northgate Casino",
            Table(
                "Grand Roulette",
                chips=(1, 5, 25, 100, 500, 1000),
                max_bets=(500, 1000, 1500, 2000, 3000, 5000, 10000),
                base_units={"USD": (1, 2, 5, 10, 25)},
            ),
        ),
    )
}

DEFAULT_TABLE = ("Harbour Lights Casino", "Riverside Roulette", "EUR")


def _known(names) -> str:
    return ", ".join(repr(n) for n in names)


def find_table(casino, table) -> Table:
    try:
        found = CASINOS[casino]
    except (KeyError, TypeError):
        raise UnknownName(
            "casino", f"unknown casino {casino!r} (known: {_known(CASINOS)})"
        ) from None
    try:
        return found.tables[table]
    except (KeyError, TypeError):
        raise UnknownName(
            "table", f"unknown table {table!r} at {casino!r} (known: {_known(found.tables)})"
        ) from None


def base_units(casino, table, currency) -> tuple:
    found = find_table(casino, table)
    try:
        return found.base_units[currency]
    except (KeyError, TypeError):
        raise UnknownName(
            "currency",
            f"unknown currency {currency!r} at table {table!r} of {casino!r} "
            f"(known: {_known(found.base_units)})",
        ) from None


def la_partage_tables() -> list:
    names = []
    for casino in CASINOS.values():
        for table in casino.tables.values():
            if table.la_partage and table.name not in names:
                names.append(table.name)
    return names
