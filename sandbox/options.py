"""The sandbox's options as values: amounts as the host passes them, the limits of what the
sandbox can play and compute, and the folders and files it writes to. Every refusal is an
OptionError that carries the option and the value it refuses."""

from __future__ import annotations

import argparse
import difflib
import math
import re
from pathlib import Path

from emulated_host import catalogue
from emulated_host.model import split_into_chips

from model import live as rules
from model import offline

from . import files

# Beyond a trillion, a float balance keeps too few bits below the cent: a stake of a cent is
# soon lost in its rounding (from about 1.4e14 on it no longer changes the balance at all), and
# amounts in cents no longer fit the exact figures' arithmetic. The limit holds for ints too,
# which the host's own amounts never exceed and the live session mixes with floats.
MAX_AMOUNT = 10**12
LIMIT_TEXT = "1e12"

# The commands' defaults, here so that the command line is built without importing the
# computations (numpy, scipy): --help answers at once.
DEFAULT_SEED = 2024
DEFAULT_AMOUNTS = {"base_unit": 1, "initial_balance": 100, "goal": 10, "max_loss": 50}
DEFAULT_OUT = Path("sessions")
GRID_SIZE = 20
MAX_SESSIONS = 10_000  # play --sessions: each session keeps a folder of its records


class OptionError(Exception):
    """An option the sandbox refuses, with its value and the reason (which may name the value
    itself: then it is not repeated)."""

    def __init__(self, option: str, value, reason: str, *, reason_names_value: bool = False):
        value_text = "" if reason_names_value else f"{shown(value)}: "
        super().__init__(f"argument {option}: {value_text}{reason}")
        self.option = option
        self.value = value
        self.reason = reason


def shown(value) -> str:
    """A value as the user typed it: numbers bare, names and paths quoted."""
    if isinstance(value, (int, float)):
        return str(value)
    return repr(str(value))


def amount(text: str):
    """An amount as the host passes it: an int when written as one, else a float."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an amount: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite amount: {text!r}")
    return value


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


MAX_ODDS_SESSIONS = 100_000  # odds --sessions at most (the lattice's limits refuse most before)


def check_odds_sessions(option: str, sessions: int) -> None:
    if sessions > MAX_ODDS_SESSIONS:
        raise OptionError(option, sessions, f"at most {MAX_ODDS_SESSIONS:,} sessions")


def check_bankroll(option: str, bankroll, max_loss) -> None:
    """A bankroll covers at least one session's loss limit, and is an amount the sandbox
    computes with."""
    check_amount(option, bankroll)
    if not bankroll >= round(max_loss, 2):
        raise OptionError(
            option,
            bankroll,
            f"must cover at least one session's loss limit ({max_loss}), the most a session "
            "can lose",
        )


def check_amounts(**amounts) -> None:
    """Refuses, by option, an amount beyond what the sandbox can play and compute."""
    for name, value in amounts.items():
        check_amount(option_name(name), value)


def check_amount(option: str, value) -> None:
    """Refuses, under the option given, an amount beyond what the sandbox can play and compute."""
    if abs(value) > MAX_AMOUNT:
        raise OptionError(
            option,
            value,
            f"the sandbox takes amounts up to {LIMIT_TEXT} in size: beyond "
            f"it a balance no longer keeps its cents",
        )


# An address as the report's To: header carries it: a local part and a domain, no spaces, no
# line breaks, nothing that a header would read as a second address or a comment.
_ADDRESS = re.compile(
    r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~.-]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
    r"(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*"
)


def address(text: str) -> str:
    """An e-mail address (name@domain), as --to-addr takes one."""
    if any(c in text for c in "\r\n"):  # it would start another header
        raise argparse.ArgumentTypeError(f"{text!r}: an address holds no line break")
    if not _ADDRESS.fullmatch(text) or ".." in text or text.startswith("."):
        raise argparse.ArgumentTypeError(f"{text!r}: not an e-mail address (name@domain)")
    return text


def check_address(option: str, address: str) -> None:
    """Refuses an address with a line break: it becomes the report's To: header, where a line
    break would start another header."""
    if any(c in address for c in "\r\n"):
        raise OptionError(option, address, "an address holds no line break")


def option_name(name: str) -> str:
    return "--" + name.replace("_", "-")


def output_folder(option: str, folder: Path) -> Path:
    """The folder that an option names to receive files, refused unless it can be written to.
    A missing folder is made, but only inside a folder that exists."""
    folder = Path(folder)
    try:
        problem = files.folder_problem(folder)
    except OSError as exc:  # a name too long, say
        problem = exc.strerror
    if problem:
        raise OptionError(option, folder, problem)
    return folder


def output_file(option: str, path: Path) -> Path:
    """A file that an option names to be written whole, refused unless it can be."""
    path = Path(path)
    try:
        problem = files.file_problem(path)
    except OSError as exc:  # a name too long, say
        problem = exc.strerror
    if problem:
        raise OptionError(option, path, problem)
    return path


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def check_chart_name(option: str, path: Path, force: bool) -> None:
    """Refuses a chart's name that says another kind of file, or a file there that is not a
    PNG (a chart written over it would lose it), unless `force`."""
    if force:
        return
    path = Path(path)
    suffix = path.suffix
    if suffix and suffix.lower() != ".png":
        raise OptionError(
            option, path, f"a {suffix} name, not a PNG's (--force writes the chart there anyway)"
        )
    if not files.holds_other_than(path, PNG_SIGNATURE):
        return
    raise OptionError(
        option, path, "a file that is not a PNG: the chart would replace it (--force replaces it)"
    )


# --- tables: names in any case, the nearest name on a miss, and what --table implies -----------


def _folded(name: str) -> str:
    return " ".join(str(name).split()).casefold()


def _match(option: str, kind: str, value, names, where: str = "") -> str:
    """The catalogue's own spelling of `value` among `names`, in any case and spacing; else an
    OptionError that names the nearest name."""
    by_folded = {_folded(n): n for n in names}
    found = by_folded.get(_folded(value))
    if found is not None:
        return found
    close = difflib.get_close_matches(_folded(value), list(by_folded), n=1, cutoff=0.5)
    hint = f"did you mean {by_folded[close[0]]!r}? " if close else ""
    known = ", ".join(repr(n) for n in names)
    raise OptionError(
        option,
        value,
        f"unknown {kind} {str(value)!r}{where} ({hint}known: {known})",
        reason_names_value=True,
    )


def resolve_table(casino, table, currency) -> tuple[str, str, str]:
    """(casino, table, currency) as the catalogue spells them. A table alone implies its casino
    and its first currency; nothing at all, the default table; a casino alone, the default table
    when it is there, else the casino's first."""
    default_casino, default_table, _ = catalogue.DEFAULT_TABLE
    if casino is not None:
        casino = _match("--casino", "casino", casino, list(catalogue.CASINOS))
    if table is None:
        casino = casino or default_casino
        tables = list(catalogue.CASINOS[casino].tables)
        table = default_table if default_table in tables else tables[0]
    elif casino is not None:
        tables = catalogue.CASINOS[casino].tables
        if not _holds(casino, table):
            elsewhere = [c for c in catalogue.CASINOS if _holds(c, table)]
            if elsewhere:
                raise OptionError(
                    "--table",
                    table,
                    f"a table of {elsewhere[0]!r}, not of {casino!r} (--table alone implies "
                    f"its casino)",
                )
        table = _match("--table", "table", table, list(tables), f" at {casino!r}")
    else:
        table = _match("--table", "table", table, _all_tables())
        holders = [c for c in catalogue.CASINOS if table in catalogue.CASINOS[c].tables]
        if len(holders) > 1:
            raise OptionError(
                "--table",
                table,
                f"a table at {len(holders)} casinos: --casino says which "
                f"({', '.join(repr(c) for c in holders)})",
            )
        casino = holders[0]
    currencies = list(catalogue.find_table(casino, table).base_units)
    if currency is None:
        currency = currencies[0]
    else:
        currency = _match("--currency", "currency", currency, currencies, f" at table {table!r}")
    return casino, table, currency


def _holds(casino: str, table) -> bool:
    return _folded(table) in {_folded(t) for t in catalogue.CASINOS[casino].tables}


def _all_tables() -> list:
    names = []
    for found in catalogue.CASINOS.values():
        names += [t for t in found.tables if t not in names]
    return names


def tables_listing() -> str:
    """The catalogue's tables for --help: casino, currencies, chips and colour maximum."""
    lines = [
        "tables (names match in any case; --table alone implies its casino and currency, the "
        "first listed):"
    ]
    for casino in catalogue.CASINOS.values():
        for table in casino.tables.values():
            kind = ", La Partage" if table.la_partage else ""
            lines.append(
                f"  {table.name} ({casino.name}; {', '.join(table.base_units)}){kind}: chips "
                f"{', '.join(map(str, sorted(table.chips)))}; colour maximum {table.colour_limit}"
            )
    return "\n".join(lines) + "\n"


# --- amounts a session can play -----------------------------------------------------------------
# One set of refusals for every command: an amount that rounds to 0 or less, a loss limit above
# the balance, a first stake that the loss limit or the table's colour maximum stops before it is
# bet, stakes that the table's chips cannot make. Each names the option, its value and the
# nearest value that plays with the others.

CENT = 0.01
_NEAREST_SPAN = 10**6  # cents searched on either side for the nearest playable base unit


def host_number(cents: int):
    """An amount in cents as the host would pass it: whole amounts as ints."""
    return cents // 100 if cents % 100 == 0 else cents / 100


def check_configuration(
    table,
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    base_unit_option: str = "--base-unit",
    goal_option: str = "--goal",
) -> None:
    """Refuses, as OptionError naming the option, a configuration no session could play.
    table: the catalogue's Table for a live session, None for the offline progression (no chips,
    no colour maximum); base_unit None where the command chooses it."""
    given = {"--initial-balance": initial_balance, goal_option: goal, "--max-loss": max_loss}
    if base_unit is not None:
        given[base_unit_option] = base_unit
    for option, value in given.items():
        check_amount(option, value)
    first = round(base_unit, 2) if base_unit is not None else None
    if round(initial_balance, 2) <= 0:
        nearest = max([CENT] + [a for a in (round(max_loss, 2), first) if a and a > 0])
        _refuse("--initial-balance", initial_balance, "a balance must be more than 0", nearest)
    if round(goal, 2) <= 0:
        _refuse(
            goal_option,
            goal,
            "a goal must be more than 0: the session would be won at once",
            CENT,
            name="goal",
        )
    if round(max_loss, 2) <= 0:
        nearest = first if first and first > 0 else CENT
        _refuse("--max-loss", max_loss, "a loss limit must be more than 0", nearest)
    if max_loss > initial_balance:
        _refuse(
            "--max-loss",
            max_loss,
            f"more than the initial balance {initial_balance}: the table cannot take stakes "
            f"the player does not have",
            initial_balance,
        )
    if base_unit is None:
        return
    problem = base_unit_problem(table, base_unit, initial_balance, goal, max_loss)
    if not problem:
        return
    nearest = nearest_base_unit(table, base_unit, initial_balance, goal, max_loss)
    if nearest is not None:
        _refuse(base_unit_option, base_unit, problem, nearest)
    # No base unit plays under this loss limit: the limit is what to change.
    least = nearest_base_unit(table, CENT, initial_balance, goal, initial_balance)
    what = "" if table is None else f" at {table.name!r}"
    _refuse(
        "--max-loss",
        max_loss,
        f"below every stake that plays{what}: no bet could be placed",
        least,
    )


# How a refusal names the value it suggests.
_NAMES = {
    "--base-unit": "base unit",
    "--base-units": "base unit",
    "--initial-balance": "initial balance",
    "--goal": "goal",
    "--goals": "goal",
    "--max-loss": "loss limit",
}


def _refuse(option, value, reason, nearest, *, name=None):
    if nearest is not None:
        reason += f"; the nearest playable {name or _NAMES.get(option, option)} is {shown(nearest)}"
    raise OptionError(option, value, reason)


def base_unit_problem(table, base_unit, initial_balance, goal, max_loss) -> str | None:
    """Why a session with this base unit could not play (the other amounts playable), or None."""
    first = round(base_unit, 2)
    if rules.stake_never_ends(first):
        return "a stake must round to more than 0, or the session never ends"
    if table is None:
        state = offline.offline_start(base_unit, initial_balance)
        if not state[0] >= initial_balance - max_loss + state[1]:
            return (
                f"a first stake of {first} does not fit the loss limit {max_loss}: no bet "
                f"could be placed"
            )
        return None
    if not rules.within_colour_maximum(first, table.colour_limit):
        return (
            f"above the colour maximum {table.colour_limit} of {table.name!r}: no bet could be "
            f"placed"
        )
    start_table, money = rules.table_and_start(
        base_unit, initial_balance, goal, max_loss, table.colour_limit, table.la_partage
    )
    stopped = rules.stop_reason(
        money.balance,
        money.bet_amount,
        start_table.initial_balance,
        start_table.goal,
        start_table.max_loss,
        start_table.max_color,
    )
    if stopped == rules.LOSS_LIMIT:
        return (
            f"a first stake of {first} does not fit the loss limit {max_loss}: no bet could "
            f"be placed"
        )
    # Every stake the session can bet: the first and each doubled one the colour maximum takes.
    for stake in rules.stake_ladder(first, table.colour_limit)[:-1]:
        try:
            split_into_chips(stake, table.chips)
        except ValueError:
            chips = ", ".join(str(c) for c in sorted(table.chips))
            return f"the chips of {table.name!r} ({chips}) cannot make the stake {stake}"
    return None


def nearest_base_unit(table, base_unit, initial_balance, goal, max_loss):
    """The playable base unit nearest to base_unit, in cents (the lower one on a tie), or None."""
    ceiling = round(max_loss, 2) if table is None else min(round(max_loss, 2), table.colour_limit)
    top = math.floor(round(ceiling * 100, 6))
    if top < 1:
        return None
    start = min(max(round(round(base_unit, 2) * 100), 1), top)
    for step in range(_NEAREST_SPAN):
        for cents in (start - step, start + step) if step else (start,):
            if 1 <= cents <= top:
                unit = host_number(cents)
                if not base_unit_problem(table, unit, initial_balance, goal, max_loss):
                    return unit
        if start - step < 1 and start + step > top:
            break
    return None
