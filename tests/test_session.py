"""Tall_Heron_Strategy's driver as the host sees it: set-up in its order, the light check, the live
statistics window, and every host call of the betting loop's pause, window and settlement; errors
that end the call; whole sessions on every kind of emulated table against the table's own ledger.
Then the betting progression through whole sessions and the rules' money step, fault injection at
every host call, hostile host answers against the rules' model, and a session with the real
Pillow and pyautogui on a virtual display."""

import gc
import json
import os
import select
import shutil
import subprocess
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import emulated_host
import hypothesis
import pytest
from conftest import HOST_DIR, TEST_SEED
from emulated_host import MODEL
from hypothesis import strategies as st
from support import (
    BLACK_NUMBER,
    CASINO,
    HOSTILE,
    INSTANT,
    LA_PARTAGE,
    LIVE_SESSIONS,
    RED_NUMBER,
    TABLE,
    BadBool,
    EqAnswers,
    FixedDatetime,
    Flipping,
    HostStopped,
    InjectedFault,
    LeakCheck,
    any_floats,
    arguments,
    assert_arrived_unchanged,
    assert_memory_flat,
    bounds,
    call_failing,
    canon,
    copied,
    entries,
    fail_at_every_call,
    fresh,
    ledger,
    order_spins,
    outcome,
    plain_floats,
    play,
    prepare_live,
    seen,
    show,
    small_ints,
    stakes,
    windows,
)
from support import results as any_results

from model import live as rules

WINDOW_OPENING = [
    ("click_at", 400.0, 300.0),
    ("time.sleep", 0.01),
    ("click_at", 400.0, 300.0),
]


@pytest.fixture(autouse=True)
def _virtual_time(virtual_time):
    return virtual_time


def test_a_first_round_with_its_retry_won_at_once(tall_heron, host):
    show(host, 0, 0, RED_NUMBER)  # attempts 1 and 2 read zeros, attempt 3 a red number
    order_spins(host, "W")
    assert play(tall_heron, goal=1) is None
    assert seen(host)[:-2] == [
        ("time.time",),
        ("max_bets",),
        ("pyautogui.size",),
        ("find_best_combination", "EUR", 1, "v3"),
        ("is_light",),
        ("can_I_bet",),
        *WINDOW_OPENING,
        ("result_check", 1),
        ("result_check", 2),
        ("result_check", 3),
        ("find_best_combination", "EUR", 1, "v3"),
        ("click_at_base_unit", "EUR", 1, 100, 100, "v3"),
        ("click_on_red",),
        ("bet_time_closed",),
        ("can_I_bet",),
        ("result_check", 1),
        ("time.time",),
        ("format_time", 40),  # one round of 40 virtual seconds and the 0.01 s pause
        ("save_balance", [0, 1]),
        ("save_balance", [100, 101]),
    ]
    assert host.ops()[-2:] == ["save_data", "send_email"]
    click = host.calls("click_at")[0]
    assert all(type(v) is float for v in click.args)
    assert host.table.balance == 101


def test_the_centre_is_halved_by_true_division_width_first(tall_heron, host):
    host.settings.screen = (1023, 767)
    order_spins(host, "W")
    play(tall_heron, goal=1)
    assert seen(host, {"click_at"}) == [("click_at", 511.5, 383.5)] * 2


@pytest.mark.parametrize(
    "light, polls",
    [
        ([False], ["is_light"]),
        (
            [True, False],
            ["is_light", "mute", "speak_message", ("time.sleep", 7), "speak_message", "is_light"],
        ),
        (
            [True, True, True, False],
            [
                "is_light",
                "mute",
                "speak_message",
                ("time.sleep", 7),
                "speak_message",
                "is_light",
                "is_light",
                "is_light",
            ],
        ),
    ],
)
def test_the_light_check_mutes_once_and_speaks_twice(tall_heron, host, light, polls):
    host.script("is_light", light)
    order_spins(host, "W")
    play(tall_heron, goal=1)
    log = seen(host)
    start = log.index(("find_best_combination", "EUR", 1, "v3")) + 1
    got = log[start : log.index(("can_I_bet",))]
    assert got == [p if isinstance(p, tuple) else (p,) for p in polls]
    assert all(type(c.args[0]) is int for c in host.calls("time.sleep") if c.args[0] == 7)


def test_later_rounds_follow_the_pattern_and_the_last_result(tall_heron, host):
    # Red first (the latest result shown); a black loss, then the pattern turns at the second loss.
    show(host, RED_NUMBER)
    order_spins(host, BLACK_NUMBER, RED_NUMBER, RED_NUMBER, "W")
    play(tall_heron, goal=1)
    assert windows(host) == [
        (1, ["red"]),  # first round: the colour of the result read
        (2, ["black"]),  # "S" after black 2
        (4, ["black"] * 2),  # "O" after red 7, in two chips of 2
        (8, ["red"] * 3),  # "S" (pattern 3) after red 7, in chips of 5, 2 and 1: a win
    ]
    assert host.table.balance == 101


def test_a_mapping_selects_each_chip_then_clicks_it_count_times(tall_heron, host):
    show(host, BLACK_NUMBER)
    host.script("find_best_combination", [MODEL, {5: 1, 1: 2}])
    order_spins(host, "W")
    play(tall_heron, base_unit=7, goal=7)
    log = seen(host)
    start = log.index(("find_best_combination", "EUR", 7, "v3"), 4)
    assert log[start + 1 : start + 6] == [
        ("click_at_base_unit", "EUR", 5, 100, 100, "v3"),
        ("click_on_black",),
        ("click_at_base_unit", "EUR", 1, 100, 100, "v3"),
        ("click_on_black",),
        ("click_on_black",),
    ]
    assert host.table.balance == 107


def test_the_pause_after_a_tenth_win(tall_heron, host):
    show(host, RED_NUMBER)
    order_spins(host, *["W"] * 10, RED_NUMBER, RED_NUMBER, RED_NUMBER, "W")
    play(tall_heron, goal=11, liveStats=True)
    log = seen(host)
    tenth = [i for i, c in enumerate(log) if c == ("result_check", 1)][10]
    assert log[tenth + 1 : tenth + 17] == [
        ("LiveGraph.update_graph", "Tall Heron", list(range(11)), list(range(100, 111)), 1),
        ("LiveGraph.keep_alive",),
        ("can_I_bet",),
        ("bet_time_closed",),
        ("can_I_bet",),
        ("bet_time_closed",),
        ("can_I_bet",),
        ("bet_time_closed",),
        ("can_I_bet",),  # the betting window takes no graph point of its own
        *WINDOW_OPENING,
        ("find_best_combination", "EUR", 1, "v3"),
        ("click_at_base_unit", "EUR", 1, 110, 100, "v3"),
        ("click_on_red",),
        ("bet_time_closed",),
    ]
    assert host.table.balance == 111


def test_instant_roulette_never_pauses(tall_heron, host):
    show(host, RED_NUMBER, table=INSTANT)
    order_spins(host, *["W"] * 11)
    play(tall_heron, table=INSTANT, goal=11, liveStats=True)
    log = seen(host)
    tenth = [i for i, c in enumerate(log) if c == ("result_check", 1)][10]
    assert log[tenth + 1 : tenth + 6] == [
        ("can_I_bet",),
        ("LiveGraph.update_graph", "Tall Heron", list(range(11)), list(range(100, 111)), 1),
        ("LiveGraph.keep_alive",),
        *WINDOW_OPENING[:2],
    ]
    points = host.calls("LiveGraph.update_graph")
    assert [c.snapshot[1][-1] for c in points[1:]] == list(range(12))


@pytest.mark.parametrize("live_stats", [True, 1, "yes", [0]])
def test_live_statistics_on_show_and_feed_the_window(tall_heron, host, live_stats):
    show(host, RED_NUMBER)
    order_spins(host, "L", "W")
    play(tall_heron, goal=1, liveStats=live_stats)
    window = host.saved.graphs[0]
    assert seen(host, {"LiveGraph", "LiveGraph.update_graph", "LiveGraph.keep_alive"}) == [
        ("LiveGraph", "Live Stats", "Tall Heron", "assets/Wheel_Pilot_logo.ico", 100),
        ("LiveGraph.update_graph", "Tall Heron", [0], [100], 0),
        ("LiveGraph.keep_alive",),
        ("LiveGraph.update_graph", "Tall Heron", [0], [100], 1),
        ("LiveGraph.keep_alive",),
        ("LiveGraph.update_graph", "Tall Heron", [0, 1], [100, 99], 2),
        ("LiveGraph.keep_alive",),
        ("LiveGraph.update_graph", "Tall Heron", [0, 1, 2], [100, 99, 101], 0),
        ("LiveGraph.keep_alive",),
    ]
    assert host.ops()[-2:] == ["send_email", "LiveGraph.run"] and window.ran
    # The window is fed the session's own lists, the very ones saved afterwards.
    assert window.spins is host.saved.series[0] and window.balances is host.saved.series[1]


@pytest.mark.parametrize("live_stats", [False, 0, "", None, []])
def test_live_statistics_off_make_no_window(tall_heron, host, live_stats):
    order_spins(host, "L", "W")
    play(tall_heron, goal=1, liveStats=live_stats)
    assert not any(op.startswith("LiveGraph") for op in host.ops())
    assert host.ops()[-1] == "send_email"


class Truth:
    """A liveStats whose truth changes at each test of it, as the host's flag may."""

    def __init__(self, *answers, then):
        self.answers, self.then, self.asked = list(answers), then, 0

    def __bool__(self):
        self.asked += 1
        return self.answers.pop(0) if self.answers else self.then


def test_a_window_never_made_is_never_used(tall_heron, host):
    flag = Truth(False, then=True)
    order_spins(host, "L", "W")
    assert play(tall_heron, goal=1, liveStats=flag) is None
    assert not any(op.startswith("LiveGraph") for op in host.ops())
    assert flag.asked == 5  # set-up, the two windows' points, close-out's point and run
    assert host.ops()[-1] == "send_email"


def test_a_window_made_is_fed_only_while_the_flag_holds(tall_heron, host):
    order_spins(host, "L", "W")
    play(tall_heron, goal=1, liveStats=Truth(True, True, then=False))
    assert [op for op in host.ops() if op.startswith("LiveGraph")] == [
        "LiveGraph",
        "LiveGraph.update_graph",
        "LiveGraph.keep_alive",
        "LiveGraph.update_graph",
        "LiveGraph.keep_alive",
    ]


def test_no_betting_window_open_still_tries_the_settlement(tall_heron, host):
    # The pass finds betting closed, and then a spin that carries no stake of ours.
    host.script("can_I_bet", [False])
    show(host, RED_NUMBER)
    order_spins(host, BLACK_NUMBER, "W")
    play(tall_heron, goal=1, liveStats=True)
    log = seen(host)
    first = log.index(("can_I_bet",))
    assert log[first : first + 6] == [
        ("can_I_bet",),
        ("bet_time_closed",),
        ("can_I_bet",),
        ("result_check", 1),
        ("can_I_bet",),
        ("LiveGraph.update_graph", "Tall Heron", [1], [100], 1),  # the spin is counted
    ]
    assert "la_partage_tables" not in host.ops()
    assert windows(host) == [(1, ["black"])]  # the first round reads the black 2 just shown
    assert host.table.balance == 101


def test_a_goal_already_reached_or_a_stake_out_of_bounds_plays_no_pass(tall_heron, host):
    for given in [
        {"goal": 0},
        {"goal": -5},
        {"base_unit": 51},
        {"base_unit": 2600, "max_loss": 3000},
    ]:
        host.reset(seed=TEST_SEED)
        play(tall_heron, liveStats=True, **given)
        ops = host.ops()
        assert ops[ops.index("LiveGraph.keep_alive") + 1] == "LiveGraph.update_graph", given
        assert "can_I_bet" not in ops


@pytest.mark.parametrize("base_unit", [0, 0.004, -1, -0.5])
def test_a_stake_that_rounds_to_nothing_is_refused_before_play(tall_heron, host, base_unit):
    with pytest.raises(
        ValueError,
        match=rf"^base_unit must round to a positive stake: "
        rf"{base_unit!r} rounds to {round(base_unit, 2)!r}$",
    ):
        play(tall_heron, base_unit=base_unit, liveStats=True)
    assert host.ops() == ["time.time", "max_bets", "pyautogui.size"]


@pytest.mark.parametrize(
    "given, word",
    [
        ({"base_unit": 0, "goal": 0}, "Won"),
        ({"base_unit": 0.004, "goal": -5}, "Won"),
        ({"base_unit": -0.001, "goal": 0.001}, "Won"),  # both round to 0
        ({"base_unit": 0, "max_loss": -1}, "Tied"),  # the loss floor above the balance
        ({"base_unit": 0.001, "max_loss": -0.5, "initial_balance": 100.0}, "Tied"),
    ],
)
def test_a_stake_that_rounds_to_nothing_closes_out_where_no_pass_would_play(
    tall_heron, host, given, word
):
    # Nothing would spin: the session stops before its first pass, as the loop would stop it.
    play(tall_heron, liveStats=True, **given)
    ops = host.ops()
    assert "can_I_bet" not in ops
    assert ops[ops.index("LiveGraph.keep_alive") + 1] == "LiveGraph.update_graph"
    assert [op for op in ops if op in ("save_balance", "save_data", "send_email")] == [
        "save_balance",
        "save_balance",
        "save_data",
        "send_email",
    ]
    assert final(host) == (given.get("initial_balance", 100), word)


def test_set_up_rounds_every_amount_before_refusing_the_stake(tall_heron, host):
    with pytest.raises(TypeError, match="__round__"):
        play(tall_heron, base_unit=0, goal="20")


def _python_error(code):
    try:
        exec(code, {})
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError(f"{code} did not fail")


class Items:
    """A mapping-like answer whose items() yields whatever the case says."""

    def __init__(self, entries):
        self.entries = entries

    def items(self):
        return iter(self.entries)

    def __repr__(self):
        return f"Items({self.entries!r})"


@pytest.mark.parametrize(
    "op, answer, python",
    [
        ("max_bets", [(1, 2, 3)], "(1, 2, 3)[6]"),
        ("pyautogui.size", [(800, 600, 32)], "a, b = (800, 600, 32)"),
        ("pyautogui.size", [(800,)], "a, b = (800,)"),
        ("pyautogui.size", [800], "a, b = 800"),
        ("find_best_combination", [MODEL, {1: 1.0}], "range(1.0)"),
        ("find_best_combination", [MODEL, Items([(1, 1, 1)])], "a, b = (1, 1, 1)"),
        ("find_best_combination", [MODEL, Items([1])], "a, b = 1"),
        ("find_best_combination", [MODEL, 5], "(5).items()"),
    ],
)
def test_what_the_host_answers_wrongly_ends_the_call_as_python_would(
    tall_heron, host, op, answer, python
):
    host.script(op, answer)
    error, message = _python_error(python)
    with pytest.raises(error) as excinfo:
        play(tall_heron, liveStats=True)
    assert str(excinfo.value) == message
    assert entries(excinfo)[-1] == "Tall_Heron.Tall_Heron_Strategy"
    assert not host.saved.records and not host.saved.emails


@pytest.mark.parametrize(
    "op",
    ["click_on_red", "result_check", "la_partage_tables", "LiveGraph.keep_alive", "format_time"],
)
def test_a_host_failure_stops_everything_after_it(tall_heron, host, op):
    failure = ConnectionError("the page went away")
    show(host, RED_NUMBER)
    order_spins(host, "L", "W")
    play(tall_heron, goal=1, liveStats=True)
    index = host.ops().index(op)
    host.reset(seed=TEST_SEED)
    show(host, RED_NUMBER)
    order_spins(host, "L", "W")
    host.fail_at(index, failure)
    with pytest.raises(ConnectionError) as excinfo:
        play(tall_heron, goal=1, liveStats=True)
    assert excinfo.value is failure
    assert len(host.log) == index + 1
    assert not host.saved.records and not host.saved.emails


def test_names_are_looked_up_at_every_use(tall_heron, host, monkeypatch):
    import Wheel_Pilot

    class Rebound:
        """The host's module rebound on the strategy's: this table now returns half on a zero."""

        def __getattr__(self, name):
            return getattr(Wheel_Pilot, name)

        @staticmethod
        def la_partage_tables():
            return [TABLE]

    def click(casino, table):
        monkeypatch.setattr(tall_heron, "Wheel_Pilot", Rebound())
        return MODEL

    host.script("click_on_red", click)
    show(host, RED_NUMBER)
    order_spins(host, "Z", "W")
    play(tall_heron, goal=0.5)
    assert windows(host) == [(1, ["red"]), (1, ["red"])]  # half back, no doubling
    assert host.saved.records[0][6] == 100.5

    host.reset(seed=TEST_SEED)
    monkeypatch.delattr(tall_heron, "pyautogui")
    with pytest.raises(NameError, match="^name 'pyautogui' is not defined$"):
        play(tall_heron)
    assert host.ops() == ["time.time", "max_bets"]


def pause_asks(host):
    """The questions of the pause after the tenth win: the host's calls between the graph point
    that opens it and the betting window's question."""
    ops = host.ops()
    tenth = [i for i, op in enumerate(ops) if op == "result_check"][10]
    start = ops.index("LiveGraph.keep_alive", tenth) + 1
    end = ops.index("click_at", start) - 1  # the window's own can_I_bet comes before its clicks
    return ops[start:end]


# The pause's `for i in range(3)` and the chip loop's `for click in range(count)` take the range
# bound on the module when each loop starts. Passes: what the rebound range makes of range(n).
@pytest.mark.parametrize(
    "passes, asks, chips",
    [
        (None, 3, 1),  # the interpreter's own, not rebound
        (range, 3, 1),  # the same range, called through Python: the very same session
        (lambda n: range(n + 1), 4, 2),
        (lambda n: iter(()) if n == 3 else range(n), 0, 1),
    ],
    ids=["builtin", "through Python", "one pass more", "no question"],
)
def test_the_loops_take_the_range_bound_on_the_module(
    tall_heron, host, monkeypatch, passes, asks, chips
):
    def session(asks):
        host.reset(seed=TEST_SEED)
        show(host, RED_NUMBER)
        # The pause's questions each wait for a spin of their own.
        order_spins(host, *["W"] * 10, *[RED_NUMBER] * asks, "W")
        play(tall_heron, goal=11, liveStats=True)
        return seen(host)

    plain = session(3)
    counts = []
    if passes is not None:
        monkeypatch.setattr(
            tall_heron, "range", lambda n: counts.append(n) or passes(n), raising=False
        )
    log = session(asks)
    assert pause_asks(host) == ["can_I_bet", "bet_time_closed"] * asks
    assert windows(host) == [(1, ["red"] * chips)] * 11
    if passes is not None:
        assert counts == [1] * 10 + [3, 1]  # once per loop: ten windows, the pause, the last window
    if asks == 3 and chips == 1:
        assert log == plain


def test_each_loop_finds_range_as_it_starts(tall_heron, host, monkeypatch):
    # Rebound by the call right before a chip loop, the range takes that loop; rebound inside the
    # pause's loop, it takes the next loop only.
    def more(n):
        return range(n + 1)

    def click_at_base_unit(*a):
        if vars(tall_heron).get("range") is not range:
            monkeypatch.setattr(tall_heron, "range", more, raising=False)
        return MODEL

    host.script("click_at_base_unit", click_at_base_unit)
    asks = []

    def can_i_bet(*a):
        if host.calls("result_check")[10:] and tall_heron.range is more:
            asks.append(len(host.calls("can_I_bet")))
            monkeypatch.setattr(tall_heron, "range", range)
        return MODEL

    host.script("can_I_bet", can_i_bet)
    show(host, RED_NUMBER)
    order_spins(host, *["W"] * 10, *[RED_NUMBER] * 4, "W")
    play(tall_heron, goal=11, liveStats=True)
    assert len(asks) == 1
    assert pause_asks(host) == ["can_I_bet", "bet_time_closed"] * 4  # the range found before
    assert windows(host) == [(1, ["red"] * 2)] * 10 + [(1, ["red"])]


def test_argument_reference_counts_are_unchanged(tall_heron, host):
    values = list(
        arguments(
            base_unit=float("1.0"),
            initial_balance=float("100.0"),
            goal=float("1.0"),
            max_loss=float("50.0"),
            number=object(),
            to_addr=object(),
            version=object(),
            liveStats=object(),
        )
    )
    # What earlier tests left behind (in the host, in garbage not yet collected) holds the
    # shared names too: gone before the count, so that only the sessions' own references show.
    host.reset(seed=TEST_SEED)
    gc.collect()
    with LeakCheck(*values, live=False):
        for _ in range(3):
            host.reset(seed=TEST_SEED)
            order_spins(host, "L", "L", "W", "W", "W")
            host.table.balance = 100.0
            tall_heron.Tall_Heron_Strategy(*values)
        host.reset(seed=TEST_SEED)
        gc.collect()


# --- whole sessions on the emulated tables ------------------------------------------------------

TABLES = [
    # casino, table, currency, base unit, initial balance, goal, loss allowed
    (CASINO, TABLE, "EUR", 0.5, 200, 30, 60),
    (CASINO, TABLE, "GBP", 0.1, 55.35, 7.5, 40.2),
    (CASINO, LA_PARTAGE, "EUR", 0.2, 80.4, 12, 25.6),
    (CASINO, LA_PARTAGE, "EUR", 1, 300, 40, 120),
    (CASINO, INSTANT, "EUR", 1, 150, 25, 70),
    ("Northgate Casino", "Grand Roulette", "USD", 5, 1000, 100, 400),
]


@pytest.mark.parametrize("seed", [3, 17, 2024])
@pytest.mark.parametrize(
    "casino, table, currency, base_unit, initial_balance, goal, max_loss", TABLES
)
def test_whole_sessions_end_on_the_tables_own_balance(
    tall_heron, host, seed, casino, table, currency, base_unit, initial_balance, goal, max_loss
):
    host.reset(seed=seed, table=(casino, table, currency), initial_balance=initial_balance)
    assert (
        play(
            tall_heron,
            casino=casino,
            table=table,
            currency=currency,
            base_unit=base_unit,
            initial_balance=initial_balance,
            goal=goal,
            max_loss=max_loss,
            liveStats=True,
        )
        is None
    )
    state = host.table_state(casino, table)
    record = host.saved.records[0]
    balance, word = record[6], record[7]
    assert balance == state.balance
    assert balance >= initial_balance - max_loss
    assert host.saved.series[1][-1] == balance
    assert (word == "Won") == (balance >= initial_balance + goal)
    assert all(stake <= state.table.colour_limit for stake, _ in windows(host))
    # Every round the table settled carried the stake the strategy asked for, on one colour.
    staked = [r for r in state.rounds if r.red or r.black]
    assert [max(r.red, r.black) for r in staked] == [s for s, _ in windows(host)]


# --- the betting progression, through whole sessions on the emulated table --------------------
# The continuation test, colour choice and its result retry, the stake after wins, La Partage
# zeros and losses, the pattern counter as `patterns` is asked for it, the tenth win, a settlement
# or debit with no chip on the table, and the money step of the rules' model.


@pytest.fixture
def asked(tall_heron, monkeypatch):
    """The pattern counter of every call of `patterns`, which the session makes through the
    module's namespace, one call (or two, for "O") per chip."""
    seen = []
    letters = tall_heron.patterns

    def patterns(pattern):
        seen.append(pattern)
        return letters(pattern)

    monkeypatch.setattr(tall_heron, "patterns", patterns)
    return seen


def patterns_by_window(host, asked):
    """The counters asked in each later-round window: "S" asks once per chip, "O" twice."""
    found, at = [], 0
    for _, colours in windows(host)[1:]:
        seen = set()
        for _ in colours:
            seen.add(asked[at])
            at += 1 if asked[at] % 2 else 2
        found.append(seen)
    assert at == len(asked)
    return found


def final(host):
    record = host.saved.records[0]
    return record[6], record[7]


# --- the continuation test ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "given, limits, spins, stakes, end",
    [
        # The coming stake may take the balance down to the loss floor, not below it.
        ({"base_unit": 2, "max_loss": 2}, None, ["L"], [2], (98, "Lost")),
        ({"base_unit": 2, "max_loss": 1.99}, None, [], [], (100, "Tied")),
        (
            {"base_unit": 0.3, "initial_balance": 100.0, "max_loss": 0.3},
            None,
            ["L"],
            [0.3],
            (99.7, "Lost"),
        ),
        # The target is reached at exactly initial_balance + goal.
        ({"goal": 2}, None, ["W", "W"], [1, 1], (102, "Won")),
        # A stake equal to the colour maximum is still played; its doubling ends the session.
        ({"base_unit": 2}, 2, ["L"], [2], (98, "Table Limit")),
        ({"base_unit": 2}, 1, [], [], (100, "Tied")),
    ],
)
def test_the_session_goes_on_while_all_three_bounds_hold(
    tall_heron, host, given, limits, spins, stakes, end
):
    if limits is not None:
        host.script("max_bets", [(0, 0, 0, 0, 0, 0, limits)])
    order_spins(host, *spins)
    play(tall_heron, **given)
    assert [stake for stake, _ in windows(host)] == stakes
    assert final(host) == end


# --- colour choice and the result retry ---------------------------------------------------------


@pytest.mark.parametrize(
    "shown, colour, reads",
    [
        ([RED_NUMBER], "red", 1),
        ([BLACK_NUMBER], "black", 1),
        ([0, 0, 0, 0, 36], "red", 5),
        ([0, 0, 35], "black", 3),
        ([0] * 13, "red", 13),  # every read a zero: the default result 3, on red
    ],
)
def test_the_first_round_bets_the_colour_of_the_first_result_not_zero(
    tall_heron, host, shown, colour, reads
):
    show(host, *shown)
    order_spins(host, "W")
    play(tall_heron, goal=1)
    assert windows(host) == [(1, [colour])]
    assert [c.args[2] for c in host.calls("result_check")][:-1] == list(range(1, reads + 1))


def test_a_later_round_after_a_zero_retries_from_the_second_result(tall_heron, host):
    # A zero on an ordinary table is a loss. "S" then finds the zero in neither colour, so it reads
    # the results from attempt 2 on: the black 2 before the zero.
    show(host, BLACK_NUMBER)
    order_spins(host, "Z", "W")
    play(tall_heron, goal=1)
    assert windows(host) == [(1, ["black"]), (2, ["black"])]
    assert [c.args[2] for c in host.calls("result_check")] == [1, 1, 2, 1]


def test_a_retry_of_zeros_only_falls_back_to_red_3_and_the_flags_follow(tall_heron, host):
    show(host, *[0] * 13)
    order_spins(host, "Z", "Z", BLACK_NUMBER)
    play(tall_heron, goal=1)
    assert windows(host) == [
        (1, ["red"]),  # the first round on the default red 3
        (2, ["red"]),  # "S": retried from attempt 2, zeros again, red 3
        (4, ["black", "black"]),  # "O": the same, so black; the second chip retries no more
    ]
    # The last chips went on black, and the black 2 won them.
    assert final(host) == (101, "Won")
    assert [c.args[2] for c in host.calls("result_check")] == [
        *range(1, 14),
        1,
        *range(2, 14),
        1,
        *range(2, 14),
        1,
    ]


def test_a_result_in_neither_list_places_no_chip_and_debits_nothing(tall_heron, host):
    # From the second round on the host shows a result that is no roulette number.
    show(host, RED_NUMBER)
    odd = [37]
    host.script(
        "result_check", lambda casino, table, attempt: odd.pop() if attempt > 1 and odd else MODEL
    )
    order_spins(host, "Z", BLACK_NUMBER, "W")
    play(tall_heron, goal=1)
    # Window 2: the zero's retry ends on 37: no chip. The next spin shows a black 2.
    assert windows(host) == [(1, ["red"]), (2, []), (2, ["black"])]
    assert [c.args[2] for c in host.calls("result_check")] == [1, 1, 2, 1, 1]
    assert final(host) == (101, "Won")
    assert host.table.balance == 101


def test_a_rebound_patterns_that_answers_neither_letter_places_no_chip(
    tall_heron, host, monkeypatch
):
    letters = tall_heron.patterns
    odd = ["X", "X"]  # for "S" and then for "O"
    monkeypatch.setattr(
        tall_heron, "patterns", lambda pattern: odd.pop() if odd else letters(pattern)
    )
    show(host, RED_NUMBER)
    order_spins(host, "W", RED_NUMBER, "W")
    play(tall_heron, goal=2)
    assert windows(host) == [(1, ["red"]), (1, []), (1, ["red"])]
    assert host.table.balance == 102


# --- settlement ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "given, spins, stakes, end",
    [
        ({"base_unit": 4, "goal": 4}, ["W"], [4], (104, "Won")),
        (
            {"base_unit": 5, "table": LA_PARTAGE, "goal": 2.5},  # half back, the stake kept
            ["Z", "W"],
            [5, 5],
            (102.5, "Won"),
        ),
        ({"base_unit": 5, "goal": 5}, ["Z", "W"], [5, 10], (105, "Won")),  # not a La Partage table
        (
            {"base_unit": 0.3, "initial_balance": 100.0, "goal": 0.3},
            ["L", "L", "W"],
            [0.3, 0.6, 1.2],
            (100.3, "Won"),
        ),
        # Half back is added and not rounded again: 0.2 + 0.4 is Python's 0.6000000000000001.
        (
            {"base_unit": 0.8, "table": LA_PARTAGE, "initial_balance": 1.0, "max_loss": 1},
            ["Z"],
            [0.8],
            (0.2 + 0.4, "Lost"),
        ),
    ],
)
def test_wins_zeros_and_losses_move_balance_and_stake(tall_heron, host, given, spins, stakes, end):
    order_spins(host, *spins)
    play(tall_heron, **given)
    assert [stake for stake, _ in windows(host)] == stakes
    assert final(host) == end


def test_int_amounts_stay_ints_and_float_amounts_floats(tall_heron, host):
    order_spins(host, "L", "L", "W", "W")
    play(tall_heron, goal=2, liveStats=True)
    assert all(type(b) is int for b in host.saved.series[1])
    assert all(type(s) is int for s, _ in windows(host))

    host.reset(seed=TEST_SEED)
    order_spins(host, "L", "L", "W", "W")
    play(tall_heron, base_unit=1.0, initial_balance=100, goal=2, liveStats=True)
    assert [type(b) for b in host.saved.series[1]] == [int] + [float] * 4
    assert all(type(s) is float for s, _ in windows(host))


# --- the pattern counter ------------------------------------------------------------------------


def test_ten_losses_run_the_pattern_through_its_cycle(tall_heron, host, asked):
    order_spins(host, *["L"] * 11)
    play(tall_heron, base_unit=0.1, initial_balance=1000, goal=100, max_loss=300)
    stakes = [stake for stake, _ in windows(host)]
    assert stakes == [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 51.2, 102.4]
    # The windows after losses 1 to 10; the first round asks for no pattern.
    assert patterns_by_window(host, asked) == [{p} for p in (1, 2, 3, 4, 1, 1, 2, 3, 4, 1)]
    assert final(host) == (795.3, "Lost")


@pytest.mark.parametrize(
    "table, spins, patterns",
    [
        # After two ordinary losses the pattern is 2, after a third 3.
        (TABLE, "LLLL", [1, 2, 3]),
        # A La Partage zero as the second loss moves the pattern but keeps the loss count, so the
        # next loss puts the pattern back to 1.
        (LA_PARTAGE, "LZLLL", [1, 2, 1, 1]),
    ],
)
def test_a_la_partage_zero_keeps_the_loss_count(tall_heron, host, asked, table, spins, patterns):
    host.script("max_bets", [(0, 0, 0, 0, 0, 0, 8)])  # the stake of 16 ends the session
    order_spins(host, *spins)
    play(tall_heron, table=table)
    assert patterns_by_window(host, asked) == [{p} for p in patterns]
    assert final(host)[1] == "Table Limit"


def test_the_tenth_win_resets_the_pattern_and_orders_a_pause(tall_heron, host, asked):
    # Four wins, two losses (pattern 2), six wins: the tenth win, losses in between.
    order_spins(host, *"WWWWLLWWWWWW", RED_NUMBER, RED_NUMBER, RED_NUMBER, "W")
    play(tall_heron, goal=11)
    assert patterns_by_window(host, asked) == [{1}] * 5 + [{2}] * 6 + [{1}]
    # The three spins of the pause carry no stake.
    staked = [bool(r.red or r.black) for r in host.table.rounds]
    assert staked == [True] * 12 + [False] * 3 + [True]
    assert final(host) == (111, "Won")


# --- no chip on the table -----------------------------------------------------------------------


@pytest.mark.parametrize("idle", [RED_NUMBER, BLACK_NUMBER, 0])
def test_a_settlement_with_no_stake_only_reads_the_result(tall_heron, host, idle):
    # Betting is closed in the second pass, whose spin carries no stake: it moves no money.
    show(host, RED_NUMBER)
    host.script("can_I_bet", [True, True, False])
    order_spins(host, "W", idle, "W")
    play(tall_heron, goal=2)
    assert [stake for stake, _ in windows(host)] == [1, 1]
    assert final(host) == (102, "Won")
    assert host.table.balance == 102
    assert "la_partage_tables" not in host.ops()


@pytest.mark.parametrize("split", [{}, {1: 0}, {1: -2}])
def test_a_window_that_places_no_chip_debits_nothing(tall_heron, host, split):
    show(host, RED_NUMBER)
    host.script("find_best_combination", [MODEL, split])
    order_spins(host, BLACK_NUMBER, "W")
    play(tall_heron, goal=1, liveStats=True)
    assert windows(host) == [(1, []), (1, ["black"])]  # the second is a later round: "S"
    assert [c.args[2] for c in host.calls("result_check")] == [1, 1, 1]
    assert host.saved.series[1] == [100, 100, 101]
    assert host.table.balance == 101


# --- the money step of the rules' model -----------------------------------------------------------


@pytest.mark.parametrize(
    "table, base_unit, initial_balance, goal, max_loss, cycle",
    [
        (
            LA_PARTAGE,
            0.2,
            80.4,
            0.6,
            25.6,
            "LZWLLWZZW",
        ),  # unrounded half returns: 80.39999999999999
        (LA_PARTAGE, 1.2, 100.0, 5.0, 30.0, "LLZLW"),  # down to the loss limit
        (TABLE, 0.3, 289.56, 1.2, 3.34, "LWLLW"),
        (TABLE, 1, 100, 4, 10, "LLLZ"),  # a zero elsewhere is an ordinary loss
        (TABLE, 100, 100000, 50, 90000, "L"),  # 3200 is over the colour maximum of 2500
    ],
)
def test_the_money_moves_as_the_model_s_money_step(
    tall_heron, host, table, base_unit, initial_balance, goal, max_loss, cycle
):
    # Each spin takes the model's move for its outcome; the session stops where the model's
    # continuation test stops it, with the model's word, balances and stakes.
    max_color = host.table_state(CASINO, table).table.colour_limit
    la_partage = table == LA_PARTAGE
    fixed, money = rules.table_and_start(
        base_unit, initial_balance, goal, max_loss, max_color, la_partage
    )
    landings, balances, stakes = [], [money.balance], []
    while rules.money_stop(fixed, money) is None:
        landing = cycle[len(landings) % len(cycle)]
        outcome = {"W": "win", "L": "loss", "Z": "zero" if la_partage else "loss"}[landing]
        moves = {name: following for _, name, following in rules.money_moves(fixed, money)}
        assert sum(pockets for pockets, _, _ in rules.money_moves(fixed, money)) == 37
        landings.append(landing)
        assert landings.count("W") < 10, "a tenth win pauses, and the pause spins unstaked"
        stakes.append(money.bet_amount)
        money = moves[outcome]
        balances.append(money.balance)
    order_spins(host, *landings)
    play(
        tall_heron,
        table=table,
        base_unit=base_unit,
        initial_balance=initial_balance,
        goal=goal,
        max_loss=max_loss,
    )
    assert [stake for stake, _ in windows(host)] == stakes
    assert host.saved.series[1] == balances
    assert final(host) == (money.balance, rules.money_word(fixed, money))


# --- fault injection: the k-th host call raises ------------------------------------------------
# Each scenario is played once to learn the calls it makes; then, for every k, the k-th call
# raises. The exception reaches the host as it was raised, with the strategy's traceback entry; no
# host call follows it; what was already clicked or saved stays; the arguments' reference counts
# and the live objects are unchanged, and traced memory stays flat over many failed calls.

# Every host operation that a live session can call (all but the search's get_base_units).
LIVE_OPERATIONS = emulated_host.OPERATIONS - {"get_base_units"}

# The host call sites of a live session: the stretch of the session that calls it, the operation,
# and for result_check whether it reads a spin's result (attempt 1) or retries (attempts 2 to 13).
_SET_UP = {
    "time.time",
    "max_bets",
    "pyautogui.size",
    "find_best_combination",
    "is_light",
    "mute",
    "speak_message",
    "time.sleep",
    "LiveGraph",
    "LiveGraph.update_graph",
    "LiveGraph.keep_alive",
}
_LOOP = {
    "can_I_bet",
    "bet_time_closed",
    "click_at",
    "time.sleep",
    "find_best_combination",
    "click_at_base_unit",
    "click_on_red",
    "click_on_black",
    "la_partage_tables",
    "LiveGraph.update_graph",
    "LiveGraph.keep_alive",
}
_CLOSE_OUT = {
    "LiveGraph.update_graph",
    "LiveGraph.keep_alive",
    "time.time",
    "format_time",
    "save_balance",
    "save_data",
    "send_email",
    "LiveGraph.run",
}
LIVE_CALL_SITES = (
    {("set-up", op, None) for op in _SET_UP}
    | {("loop", op, None) for op in _LOOP}
    | {("loop", "result_check", read) for read in ("first read", "retry")}
    | {("close-out", op, None) for op in _CLOSE_OUT}
)


def call_sites(log):
    """The call site of each call of a session's log. The loop starts at the first can_I_bet and
    ends with the last call that only a pass of the loop makes."""
    ops = [call.op for call in log]
    start = ops.index("can_I_bet")
    end = max(
        i
        for i, op in enumerate(ops)
        if op in _LOOP - {"LiveGraph.update_graph", "LiveGraph.keep_alive"} or op == "result_check"
    )
    sites = []
    for i, call in enumerate(log):
        stretch = "set-up" if i < start else "loop" if i <= end else "close-out"
        read = None
        if call.op == "result_check":
            read = "first read" if call.args[2] == 1 else "retry"
        sites.append((stretch, call.op, read))
    return sites


def paused(ops):
    """Whether the log shows a pause: a graph point, then three times a bet window's question
    and the spin it waits for, before the next window."""
    pause = ["LiveGraph.keep_alive"] + ["can_I_bet", "bet_time_closed"] * 3 + ["can_I_bet"]
    return any(ops[i : i + len(pause)] == pause for i in range(len(ops)))


def test_live_scenarios_reach_every_host_operation(tall_heron, host):
    reached, sites = set(), set()
    for scenario in LIVE_SESSIONS.values():
        prepare_live(host, scenario)
        assert tall_heron.Tall_Heron_Strategy(*scenario["args"]) is None
        reached |= set(host.ops())
        sites |= set(call_sites(host.log))
        if scenario["args"][-1]:
            assert paused(host.ops())
            assert host.saved.records[0][7] == "Won"
    # Each call of these scenarios has a fault injected in turn, below: so every operation, and
    # every call site, has.
    assert not LIVE_OPERATIONS - reached, f"never failed: {sorted(LIVE_OPERATIONS - reached)}"
    assert reached <= LIVE_OPERATIONS
    missed = sorted(LIVE_CALL_SITES - sites, key=str)
    assert not missed, f"call sites never failed: {missed}"
    unknown = sorted(sites - LIVE_CALL_SITES, key=str)
    assert not unknown, f"unknown call sites: {unknown}"


@pytest.mark.parametrize("scenario", LIVE_SESSIONS.values(), ids=LIVE_SESSIONS.keys())
def test_live_session_fails_at_every_host_call(tall_heron, host, scenario):
    args = fresh(*scenario["args"])
    casino, table = args[:2]
    strategy = tall_heron.Tall_Heron_Strategy

    # The baseline, with the table's ledger as it stood before each call.
    ledgers = []
    record = host.record

    def record_with_ledger(*a, **kw):
        ledgers.append(ledger(host, casino, table))
        return record(*a, **kw)

    prepare_live(host, scenario)
    host.record = record_with_ledger
    try:
        strategy(*args)
    finally:
        del host.record
    baseline = [(c.op, c.snapshot) for c in host.log]
    calls = len(baseline)

    def inject(k):
        prepare_live(host, scenario)
        fault = InjectedFault(f"call {k}")
        host.fail_at(k, fault)
        exc = call_failing(strategy, *args)
        assert_arrived_unchanged(exc, fault, "Tall_Heron_Strategy")
        # Nothing after the failing call; everything before it as it was.
        assert [(c.op, c.snapshot) for c in host.log] == baseline[: k + 1]
        assert ledger(host, casino, table) == ledgers[k]
        before = baseline[:k]
        assert host.saved.series == [s[0] for op, s in before if op == "save_balance"]
        assert host.saved.records == [s[0] for op, s in before if op == "save_data"]
        assert len(host.saved.emails) == sum(op == "send_email" for op, _ in before)
        assert len(host.saved.graphs) == sum(op == "LiveGraph" for op, _ in before)

    fail_at_every_call(
        inject,
        range(calls),
        *args,
        settle=lambda: prepare_live(host, scenario),
        flat_at=calls // 2,
        repetitions=200,
    )


# --- hostile host answers, against the rules' model --------------------------------------------
# Wrong shapes and types wherever the host is relied on, and amounts of every kind. Each case is
# played by the module and by the rules' model of the whole session (model.live.live_session), on
# the same host answers; both must end alike, with the same result or the same exception, the
# same host calls, and the same things saved. Never a crash, a hang or a leak: sessions are
# bounded by the host (a table that stops spinning), and the arguments' reference counts are
# checked after every case.


def model_session(ns):
    """The model's session, playing against the module's namespace as the module does."""

    def session(*args):
        return rules.live_session(ns, *args, from_addr="model")

    return session


SPINS_PER_CASE = 30
DEFAULT_ARGS = dict(
    casino=CASINO,
    table=LA_PARTAGE,
    currency="EUR",
    base_unit=1,
    initial_balance=100,
    goal=10,
    max_loss=20,
    number=7,
    to_addr="to@example.com",
    version=3,
    liveStats=False,
)


def prepare(host, scripts, landings=()):
    """A fresh host with the case's scripted answers. Its table stops when asked for the
    SPINS_PER_CASE-th time whether betting has closed; the first spins land on the `landings`
    given; answers scripted for bet_time_closed come first, then the table's own."""
    host.reset(seed=TEST_SEED)
    closing = list(scripts.get("bet_time_closed", ()))
    for op, answers in scripts.items():
        if op != "bet_time_closed":
            host.script(op, answers)
    asked = []

    def spin(casino, table):
        if len(asked) == SPINS_PER_CASE:
            raise HostStopped("the table has stopped")
        asked.append(None)
        if closing:
            return closing.pop(0)
        if len(asked) <= len(landings):
            host.table_state(casino, table).queue_results(landings[len(asked) - 1])
        return MODEL

    host.script("bet_time_closed", spin)


def played(host, call, args):
    result = outcome(call, *args)
    log = [(c.op, canon(c.snapshot)) for c in host.log]
    # The sender is the module's own setting; the model's is its own.
    emails = [{k: v for k, v in vars(e).items() if k != "from_addr"} for e in host.saved.emails]
    saved = canon([host.saved.series, host.saved.records, emails])
    return canon(result), log, saved


def play_both_sessions(tall_heron, host, scripts, landings=(), **given):
    """The case on the module, then on the model, each on a fresh host with the same
    answers: the same outcome, the same calls, the same things saved, and the arguments'
    reference counts unchanged."""
    args = copied({**DEFAULT_ARGS, **given}.values())

    def for_a_run():  # a value that keeps state of its own starts afresh in each run
        return tuple(v.renewed() if hasattr(v, "renewed") else v for v in args)

    with LeakCheck(*args, live=False):
        prepare(host, scripts, landings)
        ours = played(host, tall_heron.Tall_Heron_Strategy, for_a_run())
        prepare(host, scripts, landings)
        theirs = played(host, model_session(tall_heron), for_a_run())
        host.reset(seed=TEST_SEED)
        assert ours[0] == theirs[0]
        assert ours[1] == theirs[1]
        assert ours[2] == theirs[2]
    return ours


@pytest.fixture
def live(tall_heron, host, monkeypatch):
    """A fixed date for the strategy (the file gives it virtual time); the host's answers are
    scripted per case."""
    monkeypatch.setattr(tall_heron, "datetime", FixedDatetime)
    return lambda scripts, **given: play_both_sessions(tall_heron, host, scripts, **given)


def test_the_model_plays_the_module_s_ordinary_sessions(live):
    # The model itself, against the module on plain sessions that reach the close-out.
    for given in (dict(), dict(liveStats=True, goal=3), dict(base_unit=2.4, max_loss=9.99)):
        outcome_, log, _ = live({}, **given)
        assert outcome_ == canon(("returned", None)) and log[-1][0] in (
            "send_email",
            "LiveGraph.run",
        )


limits_values = st.one_of(small_ints, plain_floats, any_floats, st.sampled_from([None, "7", 1j]))
limits = st.one_of(
    st.lists(limits_values, max_size=9),
    st.lists(limits_values, max_size=9).map(tuple),
    st.dictionaries(st.sampled_from([0, 6, "6"]), limits_values, max_size=2),
    st.sampled_from([None, 5, "abcdefgh", "", range(10), b"\x01" * 7]),
)


@HOSTILE
@hypothesis.given(answer=limits)
def test_max_bets_of_any_shape(live, answer):
    live({"max_bets": lambda *a: answer})


sizes = st.one_of(
    st.lists(st.one_of(st.integers(0, 2000), plain_floats, any_floats), max_size=3).map(tuple),
    st.lists(st.integers(0, 2000), max_size=3),
    st.sampled_from(
        [None, 800, "ab", "abc", {"w": 1, "h": 2}, "iterator of two", "generator of three"]
    ),
)

ONE_SHOT = {  # answers that a use consumes, so each run gets its own
    "iterator of two": lambda: iter([800, 600]),
    "generator of three": lambda: (x for x in (800, 600, 1)),
}


@HOSTILE
@hypothesis.given(answer=sizes)
def test_screen_size_of_any_shape(live, answer):
    one_shot = ONE_SHOT.get(answer) if isinstance(answer, str) else None
    live({"pyautogui.size": lambda *a: one_shot() if one_shot else answer})


chips = st.sampled_from([0.2, 1, 5, 25, 1.0, True, 0.3, "1", None])
counts = st.one_of(
    st.integers(-1, 4), st.sampled_from([1.0, 2.5, "2", None, True, False, Decimal(2), Fraction(2)])
)
pairs = st.one_of(
    st.tuples(chips, counts),
    st.tuples(chips),
    st.tuples(chips, counts, counts),
    st.sampled_from([None, 5, "ab", "abc"]),
)


combinations = st.one_of(
    st.dictionaries(chips, counts, max_size=3),
    st.dictionaries(st.sampled_from([0.2, 1, 5]), st.integers(0, 3), max_size=3),
    st.lists(pairs, max_size=3).map(Items),
    st.sampled_from([None, [], [(1, 1)], "x", 5]),
)


@HOSTILE
@hypothesis.given(answers=st.lists(combinations, max_size=6))
def test_chip_splits_of_any_shape(live, answers):
    # The first answer is set-up's, never read; the later ones are the betting windows'.
    live({"find_best_combination": [MODEL] + answers})


@HOSTILE
@hypothesis.given(answers=st.lists(any_results, max_size=40))
def test_results_of_any_kind(live, answers):
    live({"result_check": answers})


class Contains:
    """A container whose `in` answers what the case says: a truth, a non-bool, an error."""

    def __init__(self, answer):
        self.answer = answer

    def __contains__(self, item):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def __repr__(self):
        return f"Contains({self.answer!r})"


containers_of_tables = st.one_of(
    st.lists(st.sampled_from([LA_PARTAGE, "Riverside Roulette", None, 1]), max_size=3),
    st.sampled_from(
        [
            None,
            5,
            1.5,
            LA_PARTAGE,
            "xx" + LA_PARTAGE + "xx",
            "Salon",
            "",
            {LA_PARTAGE: 1},
            frozenset([LA_PARTAGE]),
            EqAnswers(True),
            "one-shot",
            Contains(1),
            Contains(""),
            Contains(BadBool()),
            Contains(KeyError("t")),
        ]
    ),
)


@HOSTILE
@hypothesis.given(
    answer=containers_of_tables, landings=st.lists(st.sampled_from([0, 2, 7]), max_size=30)
)
def test_la_partage_tables_of_any_kind(live, answer, landings):
    # Spins land on red, black and zero, so that losses of both kinds ask for the list.
    def tables():
        return (t for t in [LA_PARTAGE]) if answer == "one-shot" else answer

    live({"la_partage_tables": tables}, landings=landings)


truths = st.sampled_from(
    [True, False, 0, 1, "", "x", [], [0], None, 0.0, float("nan"), BadBool(), EqAnswers(False)]
)


@HOSTILE
@hypothesis.given(
    light=st.lists(truths, max_size=3),
    bet=st.lists(truths, max_size=20),
    closed=st.lists(truths, max_size=20),
)
def test_truth_answers_of_any_kind(live, light, bet, closed):
    live({"is_light": light, "can_I_bet": bet, "bet_time_closed": closed}, liveStats=True)


class Window:
    """A window whose methods are there or not, as the case says."""

    def __init__(self, *methods):
        for name in methods:
            setattr(self, name, lambda *a: None)

    def __repr__(self):
        return f"Window({sorted(vars(self))})"


live_windows = st.sampled_from(
    [
        None,
        5,
        "window",
        Window(),
        Window("update_graph"),
        Window("update_graph", "keep_alive"),
        Window("update_graph", "keep_alive", "run"),
    ]
)


@HOSTILE
@hypothesis.given(window=live_windows)
def test_live_windows_of_any_kind(live, window):
    live({"LiveGraph": lambda *a: window}, liveStats=True, goal=3)


@HOSTILE
@hypothesis.given(
    base_unit=stakes,
    initial_balance=bounds,
    goal=bounds,
    max_loss=bounds,
    live_stats=st.sampled_from([True, False, 0, "", "x", None]),
)
def test_amounts_of_any_kind(live, base_unit, initial_balance, goal, max_loss, live_stats):
    live(
        {},
        base_unit=base_unit,
        initial_balance=initial_balance,
        goal=goal,
        max_loss=max_loss,
        liveStats=live_stats,
    )


@pytest.mark.parametrize("flag", [Flipping, BadBool], ids=["flipping", "raising"])
def test_a_live_statistics_flag_is_asked_at_every_use(live, flag):
    live({}, liveStats=flag(), goal=3)


class PlainDatetime:
    class _Date:
        def strftime(self, format):
            return "21/05/2024"

    class _Moment:
        def date(self):
            return PlainDatetime._Date()

    @classmethod
    def now(cls):
        return cls._Moment()


# --- memory over many hostile cases --------------------------------------------------------------

MEMORY_CASES = {
    "limits too short": ({"max_bets": lambda *a: [1, 2]}, {}),
    "three screen values": ({"pyautogui.size": lambda *a: (800, 600, 1)}, {}),
    "items that do not unpack": ({"find_best_combination": [MODEL, Items([(1, 1, 1)])]}, {}),
    "a count that is not an int": ({"find_best_combination": [MODEL, {1: 2.5}]}, {}),
    "a result that is None": ({"result_check": [None]}, {}),
    "tables not a container": ({"la_partage_tables": lambda: 5, "result_check": [0] * 3}, {}),
    "str amounts": ({}, {"goal": "10"}),
    "NaN stake": ({}, {"base_unit": float("nan")}),
}


@pytest.mark.parametrize("scripts, given", MEMORY_CASES.values(), ids=MEMORY_CASES.keys())
def test_hostile_answers_keep_memory_flat(tall_heron, host, monkeypatch, scripts, given):
    # The interpreter's own date.strftime fills a cache of its own over its first few thousand
    # calls (it does so called from plain Python too): a date in plain Python keeps that out.
    monkeypatch.setattr(tall_heron, "datetime", PlainDatetime)
    args = tuple({**DEFAULT_ARGS, **given}.values())

    def run():
        prepare(host, scripts)
        result = outcome(tall_heron.Tall_Heron_Strategy, *args)
        host.reset(seed=TEST_SEED)
        return result

    first = run()
    for _ in range(50):
        assert run() == first
    assert_memory_flat(run, repetitions=300)


# --- the real Pillow and pyautogui on a virtual X display -----------------------------------------
# Xvfb, which `./run` installs: the set-up asks the real pyautogui for the screen's size, and every
# centre click lands at half of the virtual screen. The emulated host stands in for the rest of
# the host, without its pyautogui stand-in.

WIDTH, HEIGHT = 1023, 767  # odd sizes: the centre is a half-pixel, as true division gives it


@pytest.fixture(scope="module")
def display():
    """A virtual X display of WIDTH x HEIGHT, for as long as the module's tests run."""
    if os.name == "nt":
        pytest.skip("an X display (Xvfb) for the real pyautogui: Linux only")
    xvfb = shutil.which("Xvfb")
    assert xvfb, "Xvfb is missing: `./run` installs it with the Debian package xvfb"
    read_end, write_end = os.pipe()
    # The server is not ours to check: it runs without whatever runtime the tests preload.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    server = subprocess.Popen(
        [
            xvfb,
            "-displayfd",
            str(write_end),
            "-screen",
            "0",
            f"{WIDTH}x{HEIGHT}x24",
            "-nolisten",
            "tcp",
        ],
        pass_fds=(write_end,),
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    os.close(write_end)
    try:
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 60)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                server.kill()
                raise AssertionError(f"Xvfb did not start: {server.communicate()[1].decode()}")
            number += chunk
        yield f":{int(number)}"
    finally:
        os.close(read_end)
        server.terminate()
        server.communicate()


@pytest.fixture
def host_without_pyautogui(tmp_path):
    """The emulated host's modules in a folder of their own, all but its pyautogui stand-in."""
    folder = tmp_path / "host"
    folder.mkdir()
    for entry in Path(HOST_DIR).iterdir():
        if entry.name not in ("pyautogui.py", "__pycache__"):
            (folder / entry.name).symlink_to(entry)
    return folder


def test_a_live_session_centres_its_clicks_on_the_real_screen(
    run_python, display, host_without_pyautogui, tmp_path
):
    # The display admits local clients without a cookie; the X client library still wants a
    # file of cookies to read, and an empty one has none.
    cookies = tmp_path / "Xauthority"
    cookies.touch()
    proc = run_python(
        f"""
        import json, sys
        sys.path.insert(0, {str(host_without_pyautogui)!r})
        import emulated_host
        import PIL.Image, PIL.ImageTk, pyautogui
        import Tall_Heron

        emulated_host.reset(seed=3, screen=({WIDTH}, {HEIGHT}))
        Tall_Heron.time = emulated_host.clock
        Tall_Heron.Tall_Heron_Strategy("Harbour Lights Casino", "Riverside Roulette", "EUR", 1,
                                       100, 3, 10, 0, "player@example.com", 1, False)
        print(json.dumps({{
            "pyautogui": Tall_Heron.pyautogui.__file__,
            "same modules": [Tall_Heron.pyautogui is pyautogui, Tall_Heron.Image is PIL.Image,
                             Tall_Heron.ImageTk is PIL.ImageTk],
            "size": list(pyautogui.size()),
            "clicks": [list(c.args) for c in emulated_host.calls("click_at")],
            "asked the stand-in": len(emulated_host.calls("pyautogui.size")),
            "record": emulated_host.saved.records,
        }}))
    """,
        env={"DISPLAY": display, "XAUTHORITY": str(cookies)},
        host_on_path=False,
    )
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert "site-packages" in seen["pyautogui"]
    assert seen["same modules"] == [True, True, True]
    assert seen["size"] == [WIDTH, HEIGHT]
    assert seen["asked the stand-in"] == 0
    assert len(seen["clicks"]) >= 2 and len(seen["clicks"]) % 2 == 0
    assert all(click == [WIDTH / 2, HEIGHT / 2] for click in seen["clicks"])
    assert len(seen["record"]) == 1


def test_ctrl_c_stops_a_chip_loop_that_runs_no_python_code(interrupted_python):
    # A split of 10**12 chips, clicked through C functions: no Python code runs in the loop, so
    # the interpreter never looks for the signal itself.
    proc = interrupted_python("""
        import operator
        import Tall_Heron, Wheel_Pilot, emulated_host
        from support import play

        def click_at_base_unit(*args):
            send_sigint_soon()

        Tall_Heron.time = emulated_host.host.clock
        Wheel_Pilot.find_best_combination = lambda *args: {1: 10**12}
        Wheel_Pilot.click_at_base_unit = click_at_base_unit
        Wheel_Pilot.click_on_red = Wheel_Pilot.click_on_black = operator.eq
        try:
            play(Tall_Heron)
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """)
    assert (proc.returncode, proc.stdout) == (0, "KeyboardInterrupt\n"), proc.stderr


class TestCalleeBeforeArguments:
    """Python evaluates `Module.op(arguments)` as: the module, its operation, the arguments left to
    right, then the call. An argument whose computation rebinds the callee does not change the
    call being made, and a callee that cannot be found fails before any argument is computed."""

    def test_a_missing_operation_fails_before_its_arguments(self, tall_heron, host, monkeypatch):
        import Wheel_Pilot

        host.settings.screen = ("800", "600")  # halving these would raise TypeError
        monkeypatch.delattr(Wheel_Pilot, "click_at")
        order_spins(host, "W")
        with pytest.raises(AttributeError, match="'click_at'"):
            play(tall_heron, goal=1)

    @pytest.mark.parametrize(
        "owner, op, armed_by, live_stats",
        [
            ("Wheel_Pilot", "find_best_combination", "find_best_combination", False),  # set-up's
            ("LiveGraph", "update_graph", "LiveGraph.keep_alive", True),  # the window's opening
        ],
    )
    def test_round_in_an_argument_does_not_change_the_callee(
        self, tall_heron, host, monkeypatch, owner, op, armed_by, live_stats
    ):
        # Once armed, the next round(bet_amount, 2) is the argument of `op`'s next call: it swaps
        # `op` for a stand-in, which must only take the calls after that one.
        import Live_Graph
        import Wheel_Pilot

        holder = {"Wheel_Pilot": Wheel_Pilot, "LiveGraph": Live_Graph.LiveGraph}[owner]
        original = getattr(holder, op)
        stand_in_calls = []

        def stand_in(*args):
            stand_in_calls.append(args[-1] if owner == "LiveGraph" else args[3])
            return original(*args)

        armed, arms = [], [True]  # armed once, by the first call of `armed_by`
        host.script(armed_by, lambda *a: armed.extend(arms) or arms.clear() or MODEL)
        real_round = round

        swapped = []

        def swapping_round(x, n):
            if armed and armed.pop():
                monkeypatch.setattr(holder, op, stand_in)
                swapped.append(x)
            return real_round(x, n)

        monkeypatch.setattr(tall_heron, "round", swapping_round, raising=False)
        show(host, RED_NUMBER)
        order_spins(host, "W")
        play(tall_heron, goal=1, liveStats=live_stats)
        assert swapped == [1]
        if owner == "Wheel_Pilot":
            assert stand_in_calls == []  # the one window's split went to the operation found
            assert len(host.calls(op)) == 2
        else:
            assert stand_in_calls == [0]  # only the close-out's point, found after the swap
            assert [c.args[-1] for c in host.calls("LiveGraph.update_graph")] == [0, 1, 0]

    @pytest.mark.parametrize(
        "landing, table, argument",
        [
            ("L", TABLE, 2.0),  # bet_amount = round(2 * bet_amount, 2)
            ("Z", LA_PARTAGE, 0.5),  # balance += round(0.5 * bet_amount, 2)
        ],
    )
    def test_round_is_found_before_its_argument_is_computed(
        self, tall_heron, host, monkeypatch, landing, table, argument
    ):
        calls = []

        class Stake(float):
            def __rmul__(self, factor):
                calls.append(("rebound", None))
                monkeypatch.setattr(tall_heron, "round", round_found_later)
                return float(self) * factor

        def round_found_first(x, n):
            calls.append(("first", x))
            return Stake(round(x, n))

        def round_found_later(x, n):
            calls.append(("later", x))
            return round(x, n)

        monkeypatch.setattr(tall_heron, "round", round_found_first, raising=False)
        show(host, RED_NUMBER, table=table)
        order_spins(host, landing, "W", "W", "W")
        play(tall_heron, table=table, base_unit=1.0, goal=1)
        rebound = calls.index(("rebound", None))
        assert calls[rebound + 1] == ("first", argument)  # the round found before the product
        assert calls[rebound + 2][0] == "later"
