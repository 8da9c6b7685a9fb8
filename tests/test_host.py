"""The emulated host itself: one consistent table model and ledger, the call log, scripting and
fault injection. These tests use no strategy module."""

import json
from datetime import UTC, datetime, timedelta
from email import message_from_bytes
from email.utils import parsedate_to_datetime
from pathlib import Path

import emulated_host
import Live_Graph
import Percentages
import pyautogui
import pytest
import Wheel_Pilot
from emulated_host.catalogue import CASINOS
from support import CASINO, LA_PARTAGE, TABLE

pytestmark = pytest.mark.pure_python  # the emulated host alone loads neither module

HOST_DIR = Path(__file__).resolve().parent.parent / "host"


def all_tables():
    for casino in CASINOS.values():
        for table in casino.tables.values():
            for currency in table.base_units:
                yield casino.name, table.name, currency


def bet(casino, table, currency, amount, colour):
    """Places `amount` on a colour as the strategy does: split, select each chip, click."""
    click = Wheel_Pilot.click_on_red if colour == "red" else Wheel_Pilot.click_on_black
    split = Wheel_Pilot.find_best_combination(casino, table, currency, amount, 1)
    for chip, count in split.items():
        Wheel_Pilot.click_at_base_unit(casino, table, currency, chip, 0, 0, 1)
        for _ in range(count):
            click(casino, table)


def cents(amount):
    return round(amount * 100)


# --- the catalogue ------------------------------------------------------------------------------


def test_catalogue_has_the_tables_a_session_needs():
    la_partage = Wheel_Pilot.la_partage_tables()
    assert LA_PARTAGE in la_partage and TABLE not in la_partage
    assert any(t == "Instant Roulette" for _, t, _ in all_tables())
    for casino, table, _ in all_tables():
        limits = Wheel_Pilot.max_bets(casino, table)
        assert len(limits) >= 7 and limits[6] == CASINOS[casino].tables[table].colour_limit


@pytest.mark.parametrize(
    "call, unknown",
    [
        (lambda: Wheel_Pilot.max_bets("Nowhere Casino", TABLE), "casino 'Nowhere Casino'"),
        (lambda: Wheel_Pilot.max_bets(CASINO, "Back Room"), "table 'Back Room'"),
        (lambda: Wheel_Pilot.get_base_units(CASINO, TABLE, "XYZ"), "currency 'XYZ'"),
        (lambda: Wheel_Pilot.find_best_combination(CASINO, TABLE, "XYZ", 1, 1), "currency 'XYZ'"),
        (lambda: emulated_host.reset(table=(CASINO, "Back Room", "EUR")), "table 'Back Room'"),
    ],
)
def test_unknown_names_are_refused_by_name(call, unknown):
    with pytest.raises(KeyError, match=f"unknown {unknown}"):
        call()


# --- chips --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "amount, split",
    [
        (7.7, {5: 1, 2: 1, 0.5: 1, 0.1: 2}),
        (0.3, {0.1: 3}),  # 0.3 is 0.29999...: the split works in exact cents
        (12.8, {10: 1, 2: 1, 0.5: 1, 0.1: 3}),
        (1, {1: 1}),
        (0, {}),
    ],
)
def test_find_best_combination_splits_largest_first(amount, split):
    got = Wheel_Pilot.find_best_combination(CASINO, TABLE, "EUR", amount, 1)
    assert got == split
    assert list(got) == sorted(got, reverse=True)


@pytest.mark.parametrize("casino, table, currency", list(all_tables()))
def test_every_doubled_base_unit_splits_exactly(casino, table, currency):
    for unit in Wheel_Pilot.get_base_units(casino, table, currency):
        stake = round(unit, 2)
        while stake <= Wheel_Pilot.max_bets(casino, table)[6]:
            split = Wheel_Pilot.find_best_combination(casino, table, currency, stake, 1)
            assert sum(cents(chip) * count for chip, count in split.items()) == cents(stake)
            stake = round(2 * stake, 2)


def test_an_amount_the_chips_cannot_make_is_refused():
    with pytest.raises(ValueError, match="cannot be made"):
        Wheel_Pilot.find_best_combination(CASINO, LA_PARTAGE, "EUR", 0.3, 1)


# --- the ledger ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "table, colour, stake, result, balance",
    [
        (TABLE, "red", 10, 1, 110),  # a win pays two for one
        (TABLE, "black", 10, 1, 90),
        (TABLE, "black", 10, 2, 110),
        (TABLE, "red", 10, 0, 90),  # zero on an ordinary table loses the stake
        (LA_PARTAGE, "red", 10, 0, 95),  # La Partage: half of the stake comes back
        (LA_PARTAGE, "black", 0.6, 0, 99.7),
        (LA_PARTAGE, "red", 0.2, 0, 99.9),
    ],
)
def test_spin_settles_the_table_ledger(host, table, colour, stake, result, balance):
    state = host.table_state(CASINO, table)
    bet(CASINO, table, "EUR", stake, colour)
    assert state.balance == round(100 - stake, 2)
    state.queue_results(result)
    assert Wheel_Pilot.bet_time_closed(CASINO, table) is True
    assert state.balance == balance
    assert state.rounds[-1].result == result and state.stakes == {"red": 0, "black": 0}


def test_ledger_rounds_to_cents_and_keeps_ints(host):
    host.reset(seed=1, initial_balance=100)
    for _ in range(7):
        bet(CASINO, TABLE, "EUR", 0.1, "red")
    assert host.table.balance == 99.3  # not the 99.30000000000004 of unrounded subtraction
    bet("Northgate Casino", "Grand Roulette", "USD", 7, "black")
    host.table_state("Northgate Casino", "Grand Roulette").queue_results(2)
    Wheel_Pilot.bet_time_closed("Northgate Casino", "Grand Roulette")
    state = host.table_state("Northgate Casino", "Grand Roulette")
    assert state.balance == 107 and type(state.balance) is int


@pytest.mark.parametrize(
    "action, error, match",
    [
        (lambda: Wheel_Pilot.click_on_red(CASINO, TABLE), RuntimeError, "no chip selected"),
        (
            lambda: Wheel_Pilot.click_at_base_unit(CASINO, TABLE, "EUR", 3, 100, 100, 1),
            ValueError,
            "no chip of 3",
        ),
        (
            lambda: (
                emulated_host.reset(initial_balance=10_000),
                bet(CASINO, TABLE, "EUR", 2600, "red"),
            ),
            ValueError,
            "over the colour maximum",
        ),
        (
            lambda: bet("Northgate Casino", "Grand Roulette", "USD", 101, "red"),
            ValueError,
            "more than the table balance",
        ),
    ],
)
def test_the_table_refuses_an_impossible_bet(action, error, match):
    with pytest.raises(error, match=match):
        action()


def test_window_cycle_shows_each_result_in_the_history(host):
    state = host.table
    before = list(state.shown)
    assert Wheel_Pilot.result_check(CASINO, TABLE, 1) == before[0]  # a result before any spin
    state.queue_results(17, 0)
    start = host.clock.now
    for _ in range(2):
        assert Wheel_Pilot.can_I_bet(CASINO, TABLE)
        assert Wheel_Pilot.bet_time_closed(CASINO, TABLE)
    assert Wheel_Pilot.can_I_bet(CASINO, TABLE)
    shown = [Wheel_Pilot.result_check(CASINO, TABLE, n) for n in range(1, 14)]
    assert shown == [0, 17] + before[:11]
    assert [r.result for r in state.rounds] == [17, 0]
    assert host.clock.now > start


@pytest.mark.parametrize("attempt", [0, 14, "1", 1.0, True])
def test_result_check_takes_attempts_1_to_13(attempt):
    with pytest.raises(ValueError, match="attempt must be an int from 1 to 13"):
        Wheel_Pilot.result_check(CASINO, TABLE, attempt)


def test_tables_keep_separate_state_and_seeded_wheels(host):
    def spins():
        host.reset(seed=5)
        ordinary, other = host.table_state(CASINO, TABLE), host.table_state(CASINO, LA_PARTAGE)
        bet(CASINO, TABLE, "EUR", 1, "red")
        for _ in range(20):
            Wheel_Pilot.bet_time_closed(CASINO, TABLE)
        assert other.balance == 100 and other.rounds == []
        return list(ordinary.shown), [r.result for r in ordinary.rounds]

    assert spins() == spins()


# --- the wheel ----------------------------------------------------------------------------------


def test_spin_wheel_is_seeded_and_covers_the_single_zero_wheel():
    Percentages.seed(42)
    first = [Percentages.spin_wheel() for _ in range(37 * 200)]
    Percentages.seed(42)
    assert [Percentages.spin_wheel() for _ in range(len(first))] == first
    assert set(first) == set(range(37))
    assert all(type(n) is int for n in first)
    counts = [first.count(n) for n in range(37)]
    assert min(counts) > 120 and max(counts) < 280  # expected 200 of each, fixed seed


# --- screen, window and records -----------------------------------------------------------------


def test_screen_is_virtual(host):
    host.reset(screen=(1024, 768))
    assert pyautogui.size() == (1024, 768) and pyautogui.size().width == 1024
    Wheel_Pilot.click_at(512.0, 384.0)
    with pytest.raises(ValueError, match="off the 1024x768 screen"):
        Wheel_Pilot.click_at(1024, 10)
    with pytest.raises(NotImplementedError, match="pyautogui.moveTo"):
        pyautogui.moveTo(1, 1)


@pytest.mark.parametrize(
    "seconds, shown",
    [
        (0, "00:00:00"),
        (59, "00:00:59"),
        (3661, "01:01:01"),
        (100 * 3600 + 5, "100:00:05"),
    ],
)
def test_format_time(seconds, shown):
    assert Wheel_Pilot.format_time(seconds) == shown


@pytest.mark.parametrize("seconds, error", [(59.9, TypeError), (-1, ValueError)])
def test_format_time_refuses_other_than_whole_seconds(seconds, error):
    with pytest.raises(error):
        Wheel_Pilot.format_time(seconds)


def test_log_keeps_live_lists_and_their_state_at_the_call(host):
    balances = [100]
    Wheel_Pilot.save_balance(balances)
    balances.append(98)
    call = host.calls("save_balance")[0]
    assert call.args[0] is balances and call.snapshot == ([100],)
    assert host.saved.series == [[100, 98]]


def test_session_folder_gets_series_records_and_report(host, tmp_path):
    host.reset(session_dir=tmp_path)
    Wheel_Pilot.save_balance([0, 1, 2])
    Wheel_Pilot.save_balance([100, 99, 101])
    record = ["01/02/2025", CASINO, "Tall Heron", 1, 100, 10, 110, "Won", "00:10:00"]
    Wheel_Pilot.save_data(record)
    Wheel_Pilot.send_email(
        CASINO,
        TABLE,
        "player@example.org",
        "Won",
        "EUR",
        1,
        100,
        110,
        10,
        "00:10:00",
        "Tall Heron",
        from_addr="sender@example.org",
    )
    assert json.loads((tmp_path / "series.json").read_text()) == [[0, 1, 2], [100, 99, 101]]
    assert json.loads((tmp_path / "sessions.json").read_text()) == [record]
    mail = message_from_bytes((tmp_path / "report_001.eml").read_bytes())
    assert mail["From"] == "sender@example.org" and mail["To"] == "player@example.org"
    # Dated as a mail client dates what it sends: when it was written, with the UTC offset.
    sent = parsedate_to_datetime(mail["Date"])
    assert sent.tzinfo is not None and abs(datetime.now(UTC) - sent) < timedelta(minutes=5)
    assert "Final balance: 110" in mail.get_payload()
    assert not list(tmp_path.glob(".*.tmp"))
    assert host.saved.emails[0].from_addr == "sender@example.org"


def test_the_session_folders_files_go_through_the_writer_given(host, tmp_path):
    written = []

    def writer(path, data):
        written.append((Path(path).name, type(data)))
        return path

    host.reset(session_dir=tmp_path, chart_path=tmp_path / "chart.png", write_file=writer)
    Wheel_Pilot.save_balance([0, 1])
    Wheel_Pilot.save_data(["01/02/2025", CASINO, "Tall Heron", 1, 100, 10, 110, "Won", "0"])
    Wheel_Pilot.send_email(*range(11), from_addr="sender@example.org")
    graph = Live_Graph.LiveGraph("Live Stats", "Tall Heron", "icon.ico", 100)
    graph.run()
    assert written == [
        ("series.json", bytes),
        ("sessions.json", bytes),
        ("report_001.eml", bytes),
        ("chart.png", bytes),
    ]
    assert list(tmp_path.iterdir()) == []  # the writer given wrote nothing itself


def test_every_reset_reseeds_the_hosts_wheel(host):
    def spins():
        return [Percentages.spin_wheel() for _ in range(50)]

    host.reset(seed=5)
    first = spins()
    spins()
    host.reset(seed=5)
    assert spins() == first
    host.reset(seed=6)
    assert spins() != first


def test_send_email_takes_eleven_values_and_the_sender_by_keyword():
    with pytest.raises(TypeError):
        Wheel_Pilot.send_email(*range(11), "sender@example.org")
    with pytest.raises(TypeError):
        Wheel_Pilot.send_email(*range(10), from_addr="sender@example.org")


def test_live_graph_records_and_draws_its_chart(host, tmp_path):
    from PIL import Image

    chart = tmp_path / "chart.png"
    host.reset(chart_path=chart, goal=10, max_loss=20)
    spins, balances = [0], [100]
    graph = Live_Graph.LiveGraph("Live Stats", "Tall Heron", "icon.ico", 100)
    for spin, balance in enumerate([99, 101, 104, 96, 110], start=1):
        spins.append(spin)
        balances.append(balance)
        graph.update_graph("Tall Heron", spins, balances, 1)
        graph.keep_alive()
    assert not chart.exists()
    graph.run()
    assert host.ops()[:2] == ["LiveGraph", "LiveGraph.update_graph"]
    assert host.calls("LiveGraph.update_graph")[0].snapshot[1:3] == ([0, 1], [100, 99])
    assert host.calls("LiveGraph.run")[0].target is graph
    with Image.open(chart) as image:
        assert image.format == "PNG" and image.width > 100


def test_the_window_asks_why_the_session_stopped_when_it_draws(host, tmp_path, monkeypatch):
    asked, drawn = [], []
    host.reset(chart_path=tmp_path / "chart.png", chart_stop=lambda: asked.append(1) or "why")
    monkeypatch.setattr(Live_Graph, "draw_balance_chart", lambda path, **kw: drawn.append(kw))
    graph = Live_Graph.LiveGraph("Live Stats", "Tall Heron", "icon.ico", 100)
    graph.update_graph("Tall Heron", [0, 1], [100, 101], 0)
    assert not asked  # not while the session goes on
    graph.run()
    assert asked == [1] and drawn[0]["stop"] == "why"


@pytest.mark.parametrize("spins", [[0, 1, 2, 3, 9], [0]])
def test_the_chart_marks_the_last_spin_with_why_the_session_stopped(spins):
    from emulated_host.chart import balance_figure
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    balances = [100 + i for i in range(len(spins))]
    figure = balance_figure(
        title="t", spins=spins, balances=balances, initial_balance=100, stop="goal reached"
    )
    axes = figure.axes[0]
    marker = [line for line in axes.get_lines() if line.get_label() == "Stopped"]
    assert len(marker) == 1 and list(marker[0].get_xdata()) == [spins[-1]] * 2
    (note,) = [t for t in axes.texts if t.get_text() == "Stopped: goal reached"]
    # the note sits inside the plotting area, where it is read in full
    renderer = FigureCanvasAgg(figure).get_renderer()
    box, area = note.get_window_extent(renderer), axes.get_window_extent(renderer)
    assert area.x0 <= box.x0 and box.x1 <= area.x1 and area.y0 <= box.y0 and box.y1 <= area.y1
    unmarked = balance_figure(title="t", spins=spins, balances=balances, initial_balance=100)
    assert not [t for t in unmarked.axes[0].texts if t.get_text().startswith("Stopped")]


# --- scripting and faults -----------------------------------------------------------------------


def test_scripted_answers_run_out_into_the_model(host):
    host.script("result_check", [0, 0, ValueError("glare on the strip")])
    host.script("is_light", lambda casino, table: table == TABLE)
    assert [Wheel_Pilot.result_check(CASINO, TABLE, n) for n in (1, 2)] == [0, 0]
    with pytest.raises(ValueError, match="glare"):
        Wheel_Pilot.result_check(CASINO, TABLE, 3)
    assert Wheel_Pilot.result_check(CASINO, TABLE, 1) == host.table.shown[0]
    assert Wheel_Pilot.is_light(CASINO, TABLE) and not Wheel_Pilot.is_light(CASINO, LA_PARTAGE)
    assert host.calls("result_check")[2].raised is not None


def test_a_scripted_callable_can_defer_to_the_model(host):
    host.script("bet_time_closed", lambda c, t: False if host.table.rounds else emulated_host.MODEL)
    assert Wheel_Pilot.bet_time_closed(CASINO, TABLE) is True
    assert Wheel_Pilot.bet_time_closed(CASINO, TABLE) is False
    assert len(host.table.rounds) == 1  # the scripted answer ran no model: no spin


def test_fail_at_raises_at_that_call_and_logs_it(host):
    Wheel_Pilot.max_bets(CASINO, TABLE)
    host.fail_at(2, OSError("page gone"))
    Wheel_Pilot.is_light(CASINO, TABLE)
    with pytest.raises(OSError, match="page gone"):
        Wheel_Pilot.click_at(1, 1)
    Wheel_Pilot.click_at(1, 1)
    assert host.ops() == ["max_bets", "is_light", "click_at", "click_at"]
    assert [type(c.raised) for c in host.log] == [type(None), type(None), OSError, type(None)]
    with pytest.raises(ValueError, match="already been made"):
        host.fail_at(1, OSError)


def test_scripting_an_unknown_operation_is_refused(host):
    with pytest.raises(ValueError, match="no host operation"):
        host.script("result_chek", [1])


def test_reset_clears_log_scripts_faults_and_tables(host):
    bet(CASINO, TABLE, "EUR", 1, "red")
    host.script("can_I_bet", [False])
    host.fail_at(50, OSError)
    host.reset(seed=1, initial_balance=250)
    assert host.log == [] and host.table.balance == 250
    assert Wheel_Pilot.can_I_bet(CASINO, TABLE) is True


# --- processes that load the host ---------------------------------------------------------------


def test_fresh_interpreter_imports_the_emulated_host(run_python):
    done = run_python("""
        import pyautogui, Wheel_Pilot, Percentages, Live_Graph
        print(pyautogui.__file__)
        print(pyautogui.size())
    """)
    assert done.returncode == 0, done.stderr
    path, size = done.stdout.splitlines()
    assert Path(path).parent == HOST_DIR
    assert size == "Size(width=800, height=600)"
