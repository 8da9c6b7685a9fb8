"""The end of a live session: the result word for every kind of end, the session's length and date,
the series, the nine-item record and the report handed to the host, the sender address, and the
order of the last calls."""

import pytest
from support import (
    CASINO,
    DEFAULTS,
    LA_PARTAGE,
    LIVE_SESSIONS,
    RED_NUMBER,
    TABLE,
    FixedDatetime,
    InjectedFault,
    assert_arrived_unchanged,
    call_failing,
    order_spins,
    play,
    prepare_live,
    show,
)

from model import live as rules
from sandbox.stops import stop_explanation

DEFAULT_FROM_ADDR = "tall-heron-reports@example.invalid"


@pytest.fixture(autouse=True)
def _virtual_time(virtual_time):
    return virtual_time


class Untouchable:
    """A parameter the session only passes on: testing or comparing it fails."""

    def __bool__(self):
        raise AssertionError("the session tested its truth")

    def __eq__(self, other):
        raise AssertionError("the session compared it")

    __hash__ = None


def test_the_record_and_the_report(tall_heron, host, monkeypatch):
    monkeypatch.setattr(tall_heron, "datetime", FixedDatetime)
    monkeypatch.delenv("TALL_HERON_FROM_ADDR", raising=False)
    base_unit, recipient = 1.005, Untouchable()  # 1.005 is 1.00499...: a stake of 1.0
    order_spins(host, "W")
    play(
        tall_heron,
        base_unit=base_unit,
        initial_balance=100.004,
        goal=0.996,
        max_loss=50,
        number=Untouchable(),
        to_addr=recipient,
    )
    assert host.saved.records == [
        ["05/03/2024", CASINO, "Tall Heron", 1.005, 100.0, 1.0, 101.0, "Won", "00:00:40"]
    ]
    record = host.saved.records[0]
    assert record[3] is base_unit and record[1] is CASINO
    (email,) = host.saved.emails
    assert email == type(email)(
        CASINO,
        TABLE,
        recipient,
        "Won",
        "EUR",
        1.005,
        100.0,
        101.0,
        1.0,
        "00:00:40",
        "Tall Heron",
        DEFAULT_FROM_ADDR,
    )
    assert email.to_addr is recipient and email.base_unit is base_unit
    assert host.calls("find_best_combination")[1].args[3] == 1.0
    assert host.saved.series == [[0, 1], [100.0, 101.0]]


@pytest.mark.parametrize(
    "configured, used",
    [
        (None, DEFAULT_FROM_ADDR),
        ("", DEFAULT_FROM_ADDR),
        ("reports@casino-desk.example", "reports@casino-desk.example"),
    ],
)
def test_the_sender_comes_from_the_environment_at_close_out(
    tall_heron, host, monkeypatch, configured, used
):
    monkeypatch.delenv("TALL_HERON_FROM_ADDR", raising=False)

    def settle(casino, table, attempt):
        # Set during the session: it is read at the close-out, not at the start.
        if configured is not None:
            monkeypatch.setenv("TALL_HERON_FROM_ADDR", configured)
        return RED_NUMBER

    host.script("result_check", settle)
    order_spins(host, "W")
    play(tall_heron, goal=1)
    assert host.calls("send_email")[0].kwargs == {"from_addr": used}


@pytest.mark.parametrize(
    "start, end, seconds",
    [
        (1000.0, 1059.9, 59),
        (1000, 1000, 0),
        (0.5, 3600.49, 3599),
    ],
)
def test_the_length_goes_to_format_time_in_whole_seconds(tall_heron, host, start, end, seconds):
    host.script("time.time", [start, end])
    order_spins(host, "W")
    play(tall_heron, goal=1)
    (call,) = host.calls("format_time")
    assert call.args == (seconds,) and type(call.args[0]) is int
    assert host.saved.records[0][8] == call.result


FLOOR_REASON = "next stake {} would take the balance below the floor {}"
ABOVE_REASON = "next stake {} is above the colour maximum {}"


@pytest.mark.parametrize(
    "given, limit, spins, end, reason",
    [
        ({"goal": 1}, None, "W", (101, "Won"), "goal reached"),  # exactly at the target
        ({"goal": 0}, None, "", (100, "Won"), "goal reached"),
        ({"goal": -5}, None, "", (100, "Won"), "goal reached"),
        ({"base_unit": 2, "max_loss": 2}, None, "L", (98, "Lost"), ("4.00", "98.00")),
        # a stake beyond the loss allowed: no pass
        ({"base_unit": 51}, None, "", (100, "Tied"), ("51.00", "50.00")),
        # stopped by the loss limit, all even
        ({"max_loss": 3.5}, None, "WWWLL", (100, "Tied"), ("4.00", "96.50")),
        ({"base_unit": 0.5, "max_loss": 1}, None, "L", (99.5, "Lost"), ("1.00", "99.00")),
        # a La Partage zero gives half the stake back and keeps it
        (
            {"table": LA_PARTAGE, "base_unit": 5, "max_loss": 8},
            5000,
            "ZL",
            (92.5, "Lost"),
            ("10.00", "92.00"),
        ),
        ({}, 1, "WL", (100, "Tied"), ABOVE_REASON.format("2.00", "1")),  # all even
        ({}, 1, "WWL", (101, "Table Limit"), ABOVE_REASON.format("2.00", "1")),
        ({}, 1, "L", (99, "Table Limit"), ABOVE_REASON.format("2.00", "1")),
        (
            {"base_unit": 2.5, "initial_balance": 5000, "max_loss": 5000},
            1000.5,
            "L" * 9,
            (3722.5, "Table Limit"),
            ABOVE_REASON.format("1,280.00", "1,000.50"),
        ),
    ],
)
def test_the_result_word_and_the_reason_name_the_end(
    tall_heron, host, given, limit, spins, end, reason
):
    if limit is not None:
        host.script("max_bets", [(0, 0, 0, 0, 0, 0, limit)])
    order_spins(host, *spins)
    play(tall_heron, **given)
    amounts = {**DEFAULTS, **given}
    record = host.saved.records[0]
    ledger = host.table_state(CASINO, amounts["table"]).balance
    assert (record[6], record[7]) == end == (ledger, host.saved.emails[0].result)
    # The rules' model, replaying the spins' outcomes, ends where the module ended, and says why.
    outcomes = [{"W": "win", "L": "loss", "Z": "zero"}[s] for s in spins]
    money = rules.replay_money(amounts["base_unit"], amounts["initial_balance"], outcomes)
    assert money.balance == record[6]
    if isinstance(reason, tuple):
        reason = FLOOR_REASON.format(*reason)
    explained = stop_explanation(
        money.balance,
        money.bet_amount,
        round(amounts["initial_balance"], 2),
        round(amounts["goal"], 2),
        round(amounts["max_loss"], 2),
        2500 if limit is None else limit,
    )
    assert explained == reason


def test_a_loss_limit_end_at_a_float_boundary_is_lost(tall_heron, host):
    # The loop stops because (115.43 - 33.6) + 22.4 is just above 104.23, while 104.23 - 22.4 is
    # not below 115.43 - 33.6: the end is the loss limit's all the same.
    assert not 104.23 - 22.4 < 115.43 - 33.6 and not 104.23 >= (115.43 - 33.6) + 22.4
    order_spins(host, *"WLWWLLL")
    play(tall_heron, base_unit=2.8, initial_balance=115.43, goal=1000, max_loss=33.6)
    assert host.saved.records[0][6:8] == [104.23, "Lost"]
    assert host.table.balance == 104.23


def test_a_session_that_never_played(tall_heron, host):
    play(tall_heron, base_unit=60, liveStats=True)
    assert host.saved.series == [[0], [100]]
    assert host.ops()[-10:] == [
        "LiveGraph.keep_alive",
        "LiveGraph.update_graph",
        "LiveGraph.keep_alive",
        "time.time",
        "format_time",
        "save_balance",
        "save_balance",
        "save_data",
        "send_email",
        "LiveGraph.run",
    ]
    assert host.calls("LiveGraph.update_graph")[-1].snapshot == ("Tall Heron", [0], [100], 0)
    assert host.saved.records[0][7] == "Tied"


def test_a_failed_save_stops_the_close_out(tall_heron, host):
    failure = OSError("disk full")
    host.script("save_data", [failure])
    show(host, RED_NUMBER)
    order_spins(host, "W")
    with pytest.raises(OSError) as excinfo:
        play(tall_heron, goal=1, liveStats=True)
    assert excinfo.value is failure
    assert host.ops()[-3:] == ["save_balance", "save_balance", "save_data"]
    assert host.saved.series == [[0, 1], [100, 101]] and not host.saved.emails


@pytest.mark.parametrize(
    "seed, given, word",
    [
        (1, {"goal": 30, "max_loss": 20}, "Won"),
        (2, {"goal": 30, "max_loss": 20}, "Lost"),
        (19, {"goal": 5, "max_loss": 3}, "Tied"),
        (
            2,
            {"base_unit": 100, "initial_balance": 10000, "goal": 500, "max_loss": 7000},
            "Table Limit",
        ),
    ],
)
def test_seeded_sessions_reach_every_word(tall_heron, host, seed, given, word):
    initial_balance = given.get("initial_balance", 100)
    host.reset(seed=seed, initial_balance=initial_balance)
    play(tall_heron, **given)
    record = host.saved.records[0]
    assert record[7] == word
    assert record[6] == host.table.balance >= initial_balance - given["max_loss"]


# --- fault injection: each step of the date raises -----------------------------------------------


class FaultyDatetime:
    """Stands in for the class datetime: now(), its date() and that date's strftime(), of which
    the step named `failing` raises."""

    def __init__(self, failing):
        self.failing = failing
        self.fault = InjectedFault(failing)
        self.steps = []

    def _step(self, name, result):
        self.steps.append(name)
        if name == self.failing:
            raise self.fault
        return result

    def now(self):
        date = type("Date", (), {"strftime": lambda _, f: self._step("strftime", "01/02/2003")})
        moment = type("Moment", (), {"date": lambda _: self._step("date", date())})
        return self._step("now", moment())


@pytest.mark.parametrize("failing", ["now", "date", "strftime"])
def test_live_session_fails_at_each_step_of_the_date(tall_heron, host, monkeypatch, failing):
    scenario = LIVE_SESSIONS["instant table, no window"]
    clock = FaultyDatetime(failing)
    monkeypatch.setattr(tall_heron, "datetime", clock)
    prepare_live(host, scenario)
    exc = call_failing(tall_heron.Tall_Heron_Strategy, *scenario["args"])
    assert_arrived_unchanged(exc, clock.fault, "Tall_Heron_Strategy")
    assert clock.steps == ["now", "date", "strftime"][: clock.steps.index(failing) + 1]
    assert host.ops()[-1] == "format_time"
    assert host.saved.series == host.saved.records == host.saved.emails == []


class Moment(float):
    """A time whose difference with another rebinds the names the close-out is about to call."""

    on_subtract = None

    def __sub__(self, other):
        Moment.on_subtract()
        return float(self) - other


@pytest.mark.parametrize("rebound", ["format_time", "int"])
def test_the_length_s_callees_are_found_before_the_length(tall_heron, host, monkeypatch, rebound):
    # total_time = Wheel_Pilot.format_time(int(end - start)): format_time, then int, are found
    # before end - start is computed; the stand-ins bound meanwhile take no part.
    import Wheel_Pilot

    stand_ins = []
    owner = Wheel_Pilot if rebound == "format_time" else tall_heron
    int_calls = []
    monkeypatch.setattr(tall_heron, "int", lambda x: int_calls.append(x) or int(x), raising=False)
    Moment.on_subtract = lambda: monkeypatch.setattr(owner, rebound, lambda *a: stand_ins.append(a))
    host.script("time.time", [1000.0, Moment(1059.9)])
    order_spins(host, "W")
    play(tall_heron, goal=1)
    assert stand_ins == []
    assert int_calls == [59.90000000000009]  # the module's own int, found at the use
    assert host.calls("format_time")[0].args == (59,)


def test_the_report_s_callee_is_found_before_the_sender(tall_heron, host, monkeypatch):
    # The sender is the last argument of send_email, read after send_email is found.
    import os

    import Wheel_Pilot

    monkeypatch.delenv("TALL_HERON_FROM_ADDR", raising=False)
    stand_ins = []

    class Environ(dict):
        def get(self, key, default=None):
            if key == "TALL_HERON_FROM_ADDR":
                monkeypatch.setattr(Wheel_Pilot, "send_email", lambda *a, **k: stand_ins.append(a))
            return super().get(key, default)

    monkeypatch.setattr(os, "environ", Environ(os.environ))
    order_spins(host, "W")
    play(tall_heron, goal=1)
    assert stand_ins == []
    assert host.calls("send_email")[0].kwargs == {"from_addr": DEFAULT_FROM_ADDR}
