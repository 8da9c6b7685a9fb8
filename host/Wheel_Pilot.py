"""The host's automation module, emulated: every operation the strategy calls on a casino table.

Each operation is logged, then answers as a test scripted it or, by default, from the table
model in emulated_host: the casino catalogue, a seeded wheel in virtual time and the table's own
ledger. A betting window is always open between spins: bet_time_closed closes it, spins, settles
the round and opens the next one at once.
"""

from pathlib import Path

from emulated_host import catalogue, storage
from emulated_host import host as _host
from emulated_host.model import split_into_chips
from emulated_host.recorder import Email

_operation = _host.operation


def _table(casino, table):
    return _host.table_state(casino, table)


# --- table data ---------------------------------------------------------------------------------


@_operation("max_bets")
def max_bets(casino, table, /):
    return list(catalogue.find_table(casino, table).max_bets)


@_operation("get_base_units")
def get_base_units(casino, table, currency, /):
    return list(catalogue.base_units(casino, table, currency))


@_operation("la_partage_tables")
def la_partage_tables():
    return catalogue.la_partage_tables()


@_operation("find_best_combination")
def find_best_combination(casino, table, currency, amount, version, /):
    catalogue.base_units(casino, table, currency)  # the currency must be played at the table
    return split_into_chips(amount, catalogue.find_table(casino, table).chips)


# --- the casino page ----------------------------------------------------------------------------


@_operation("is_light")
def is_light(casino, table, /):
    catalogue.find_table(casino, table)
    return False


@_operation("mute")
def mute(casino, table, /):
    catalogue.find_table(casino, table)


@_operation("speak_message")
def speak_message():
    pass


@_operation("click_at")
def click_at(x, y, /):
    width, height = _host.settings.screen
    if not (0 <= x < width and 0 <= y < height):
        raise ValueError(f"point ({x!r}, {y!r}) is off the {width}x{height} screen")


@_operation("click_at_base_unit")
def click_at_base_unit(casino, table, currency, base_unit_1, balance, initial_balance, version, /):
    _table(casino, table).select_chip(currency, base_unit_1)


@_operation("click_on_red")
def click_on_red(casino, table, /):
    _table(casino, table).place("red")


@_operation("click_on_black")
def click_on_black(casino, table, /):
    _table(casino, table).place("black")


@_operation("can_I_bet")
def can_I_bet(casino, table, /):
    _table(casino, table)
    return True


@_operation("bet_time_closed")
def bet_time_closed(casino, table, /):
    _table(casino, table).spin()
    _host.advance_round()
    return True


@_operation("result_check")
def result_check(casino, table, attempt, /):
    return _table(casino, table).shown_result(attempt)


# --- records and reports ------------------------------------------------------------------------


@_operation("format_time")
def format_time(seconds, /):
    if type(seconds) is not int:
        raise TypeError(f"format_time takes whole seconds as an int, not {type(seconds).__name__}")
    if seconds < 0:
        raise ValueError(f"a session cannot last {seconds} seconds")
    minutes, secs = divmod(seconds, 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours:02d}:{minutes:02d}:{secs:02d}"


@_operation("save_balance")
def save_balance(series, /):
    if not isinstance(series, list):
        raise TypeError(f"save_balance takes a list, not {type(series).__name__}")
    _host.saved.series.append(series)
    if _host.settings.session_dir is not None:
        storage.write_json(
            _session_file(storage.SERIES_FILE), _host.saved.series, write=_host.settings.write_file
        )


@_operation("save_data")
def save_data(record, /):
    if not isinstance(record, list) or len(record) != 9:
        raise ValueError(f"save_data takes the 9-item session record, not {record!r}")
    _host.saved.records.append(record)
    if _host.settings.session_dir is not None:
        storage.write_json(
            _session_file(storage.RECORDS_FILE),
            _host.saved.records,
            write=_host.settings.write_file,
        )


@_operation("send_email")
def send_email(
    casino,
    table,
    to_addr,
    result,
    currency,
    base_unit,
    initial_balance,
    balance,
    goal,
    total_time,
    strategy,
    /,
    *,
    from_addr,
):
    email = Email(
        casino,
        table,
        to_addr,
        result,
        currency,
        base_unit,
        initial_balance,
        balance,
        goal,
        total_time,
        strategy,
        from_addr,
    )
    _host.saved.emails.append(email)
    if _host.settings.session_dir is not None:
        storage.write_email(
            _session_file(f"report_{len(_host.saved.emails):03d}.eml"),
            email,
            write=_host.settings.write_file,
        )


def _session_file(name):
    return Path(_host.settings.session_dir) / name
