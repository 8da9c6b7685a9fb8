"""Tall_Heron_Strategy's driver as the host sees it: set-up in its order, the light check, the live
statistics window, and every host call of the betting loop's pause, window and settlement; errors
that end the call; whole sessions on every kind of emulated table against the table's own ledger."""

import gc
import sys
import traceback

import pytest

from conftest import TEST_SEED
from emulated_host import MODEL
from live_session import (
    BLACK_NUMBER, CASINO, INSTANT, LA_PARTAGE, RED_NUMBER, TABLE, arguments, order_spins, play,
    seen, show, windows,
)

WINDOW_OPENING = [
    ("click_at", 400.0, 300.0), ("time.sleep", 0.01), ("click_at", 400.0, 300.0),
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
        ("result_check", 1), ("result_check", 2), ("result_check", 3),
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


@pytest.mark.parametrize("light, polls", [
    ([False], ["is_light"]),
    ([True, False], ["is_light", "mute", "speak_message", ("time.sleep", 7), "speak_message",
                     "is_light"]),
    ([True, True, True, False], ["is_light", "mute", "speak_message", ("time.sleep", 7),
                                 "speak_message", "is_light", "is_light", "is_light"]),
])
def test_the_light_check_mutes_once_and_speaks_twice(tall_heron, host, light, polls):
    host.script("is_light", light)
    order_spins(host, "W")
    play(tall_heron, goal=1)
    log = seen(host)
    start = log.index(("find_best_combination", "EUR", 1, "v3")) + 1
    got = log[start:log.index(("can_I_bet",))]
    assert got == [p if isinstance(p, tuple) else (p,) for p in polls]
    assert all(type(c.args[0]) is int for c in host.calls("time.sleep") if c.args[0] == 7)


def test_later_rounds_follow_the_pattern_and_the_last_result(tall_heron, host):
    # Red first (the latest result shown); a black loss, then the pattern turns at the second loss.
    show(host, RED_NUMBER)
    order_spins(host, BLACK_NUMBER, RED_NUMBER, RED_NUMBER, "W")
    play(tall_heron, goal=1)
    assert windows(host) == [
        (1, ["red"]),    # first round: the colour of the result read
        (2, ["black"]),  # "S" after black 2
        (4, ["black"] * 2),  # "O" after red 7, in two chips of 2
        (8, ["red"] * 3),    # "S" (pattern 3) after red 7, in chips of 5, 2 and 1: a win
    ]
    assert host.table.balance == 101


def test_a_mapping_selects_each_chip_then_clicks_it_count_times(tall_heron, host):
    show(host, BLACK_NUMBER)
    host.script("find_best_combination", [MODEL, {5: 1, 1: 2}])
    order_spins(host, "W")
    play(tall_heron, base_unit=7, goal=7)
    log = seen(host)
    start = log.index(("find_best_combination", "EUR", 7, "v3"), 4)
    assert log[start + 1:start + 6] == [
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
    assert log[tenth + 1:tenth + 17] == [
        ("LiveGraph.update_graph", "Tall Heron", list(range(11)), list(range(100, 111)), 1),
        ("LiveGraph.keep_alive",),
        ("can_I_bet",), ("bet_time_closed",),
        ("can_I_bet",), ("bet_time_closed",),
        ("can_I_bet",), ("bet_time_closed",),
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
    assert log[tenth + 1:tenth + 6] == [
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
        "LiveGraph", "LiveGraph.update_graph", "LiveGraph.keep_alive",
        "LiveGraph.update_graph", "LiveGraph.keep_alive",
    ]


def test_no_betting_window_open_still_tries_the_settlement(tall_heron, host):
    # The pass finds betting closed, and then a spin that carries no stake of ours.
    host.script("can_I_bet", [False])
    show(host, RED_NUMBER)
    order_spins(host, BLACK_NUMBER, "W")
    play(tall_heron, goal=1, liveStats=True)
    log = seen(host)
    first = log.index(("can_I_bet",))
    assert log[first:first + 6] == [
        ("can_I_bet",), ("bet_time_closed",), ("can_I_bet",), ("result_check", 1),
        ("can_I_bet",),
        ("LiveGraph.update_graph", "Tall Heron", [1], [100], 1),  # the spin is counted
    ]
    assert "la_partage_tables" not in host.ops()
    assert windows(host) == [(1, ["black"])]  # the first round reads the black 2 just shown
    assert host.table.balance == 101


def test_a_goal_already_reached_or_a_stake_out_of_bounds_plays_no_pass(tall_heron, host):
    for given in [{"goal": 0}, {"goal": -5}, {"base_unit": 51},
                  {"base_unit": 2600, "max_loss": 3000}]:
        host.reset(seed=TEST_SEED)
        play(tall_heron, liveStats=True, **given)
        ops = host.ops()
        assert ops[ops.index("LiveGraph.keep_alive") + 1] == "LiveGraph.update_graph", given
        assert "can_I_bet" not in ops


@pytest.mark.parametrize("base_unit", [0, 0.004, -1, -0.5])
def test_a_stake_that_rounds_to_nothing_is_refused_before_play(tall_heron, host, base_unit):
    with pytest.raises(ValueError, match=rf"^base_unit must round to a positive stake: "
                                         rf"{base_unit!r} rounds to {round(base_unit, 2)!r}$"):
        play(tall_heron, base_unit=base_unit, liveStats=True)
    assert host.ops() == ["time.time", "max_bets", "pyautogui.size"]


def test_set_up_rounds_every_amount_before_refusing_the_stake(tall_heron, host):
    with pytest.raises(TypeError, match="__round__"):
        play(tall_heron, base_unit=0, goal="20")


def _python_error(code):
    try:
        exec(code, {})
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError(f"{code} did not fail")


class Pairs:
    """A mapping whose items() yields what a test gives."""

    def __init__(self, *items):
        self._items = items

    def items(self):
        return iter(self._items)


@pytest.mark.parametrize("op, answer, python", [
    ("max_bets", [(1, 2, 3)], "(1, 2, 3)[6]"),
    ("pyautogui.size", [(800, 600, 32)], "a, b = (800, 600, 32)"),
    ("pyautogui.size", [(800,)], "a, b = (800,)"),
    ("pyautogui.size", [800], "a, b = 800"),
    ("find_best_combination", [MODEL, {1: 1.0}], "range(1.0)"),
    ("find_best_combination", [MODEL, Pairs((1, 1, 1))], "a, b = (1, 1, 1)"),
    ("find_best_combination", [MODEL, Pairs(1)], "a, b = 1"),
    ("find_best_combination", [MODEL, 5], "(5).items()"),
])
def test_what_the_host_answers_wrongly_ends_the_call_as_python_would(tall_heron, host, op,
                                                                     answer, python):
    host.script(op, answer)
    error, message = _python_error(python)
    with pytest.raises(error) as excinfo:
        play(tall_heron, liveStats=True)
    assert str(excinfo.value) == message
    assert traceback.extract_tb(excinfo.tb)[-1].name == "Tall_Heron.Tall_Heron_Strategy"
    assert not host.saved.records and not host.saved.emails


@pytest.mark.parametrize("op", ["click_on_red", "result_check", "la_partage_tables",
                                "LiveGraph.keep_alive", "format_time"])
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


def test_argument_reference_counts_are_unchanged(tall_heron, host):
    values = list(arguments(base_unit=float("1.0"), initial_balance=float("100.0"),
                            goal=float("1.0"), max_loss=float("50.0"), number=object(),
                            to_addr=object(), version=object(), liveStats=object()))
    # What earlier tests left behind (in the host, in garbage not yet collected) holds the
    # shared names too: gone before the count, so that only the sessions' own references show.
    host.reset(seed=TEST_SEED)
    gc.collect()
    before = [sys.getrefcount(v) for v in values]
    for _ in range(3):
        host.reset(seed=TEST_SEED)
        order_spins(host, "L", "L", "W", "W", "W")
        host.table.balance = 100.0
        tall_heron.Tall_Heron_Strategy(*values)
    host.reset(seed=TEST_SEED)
    gc.collect()
    assert [sys.getrefcount(v) for v in values] == before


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
@pytest.mark.parametrize("casino, table, currency, base_unit, initial_balance, goal, max_loss",
                         TABLES)
def test_whole_sessions_end_on_the_tables_own_balance(tall_heron, host, seed, casino, table,
                                                      currency, base_unit, initial_balance, goal,
                                                      max_loss):
    host.reset(seed=seed, table=(casino, table, currency), initial_balance=initial_balance)
    assert play(tall_heron, casino=casino, table=table, currency=currency, base_unit=base_unit,
                initial_balance=initial_balance, goal=goal, max_loss=max_loss,
                liveStats=True) is None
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
