"""The sandbox's play command, run as a user runs it: a whole live session with its folder, why it
stopped, its JSON, and the host's page as a browser shows it or a line saying why not."""

import json
from email import message_from_bytes
from pathlib import Path

import pytest
from PIL import Image
from support import (
    SILVER_LANTERN,
    TALL_HERON,
    readable_png,
    sandbox,
)

from sandbox.figures import WORDS as OUTCOMES
from sandbox.play import session_money
from sandbox.reports import SettledSpin, UnbetSpin

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)


def test_play_with_no_arguments_is_a_whole_session(tmp_path, tall_heron):
    done = sandbox(tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    folder = tmp_path / out[-2].removeprefix("Session folder: ")
    assert folder.parent == tmp_path / "sessions" and folder.is_dir()

    page = (folder / "index.html").read_text().splitlines()
    at = page.index(" " * 48 + SILVER_LANTERN)
    assert page[at + 1] == TALL_HERON and page.count(TALL_HERON) == 1
    assert any(line.startswith("Registration: index.html now offers") for line in out)

    record = json.loads((folder / "sessions.json").read_text())[-1]
    spins, balances = json.loads((folder / "series.json").read_text())
    assert record[2] == "Tall Heron" and record[7] in OUTCOMES
    assert f"Result: {record[7]}, final balance {record[6]:.2f} EUR" in done.stdout
    net = record[6] - record[4]
    assert f"\nStopped: goal reached; net {net:+.2f} EUR\n" in done.stdout
    assert repr(record) in done.stdout  # the record as the host received it

    # One line per settled spin, each following from the one before by the table's books.
    settled = [line.split() for line in out if line[:5].strip().isdigit()]
    assert [int(line[0]) for line in settled] == list(range(1, len(settled) + 1))
    assert len(settled) == spins[-1] > 0
    balance = record[4]
    for _number, _result, colour, bet, *chips in settled:
        stake, after = float(chips[-2]), float(chips[-1])
        won = colour == bet.rstrip(":")
        assert after == pytest.approx(balance - stake + (2 * stake if won else 0))
        balance = after
    assert balance == pytest.approx(record[6]) == pytest.approx(balances[-1])

    mail = message_from_bytes((folder / "report_001.eml").read_bytes())
    assert f"Result: {record[7]}" in mail.get_payload()
    assert readable_png(folder / "balance.png")  # the session's chart, drawn by the sandbox
    assert readable_png(folder / "live_stats.png")  # the host's window, as it showed at the end
    assert (folder / "spins.txt").read_text().splitlines()[1:] == [
        line for line in out if line[:5].strip().isdigit()
    ]


@pytest.mark.parametrize(
    "args, result, reason",
    [
        ([], "Won", "goal reached"),
        (
            ["--table", "Salon Rouge"],
            "Lost",
            "next stake 32.00 would take the balance below the floor 50.00",
        ),
        (
            ["--table", "Instant Roulette", "--base-unit", "500", "--initial-balance", "5000"]
            + ["--goal", "100000", "--max-loss", "5000", "--no-live-stats"],
            "Tied",
            "next stake 2,000.00 is above the colour maximum 1,000",
        ),
    ],
)
def test_a_session_says_why_it_stopped(tmp_path, tall_heron, args, result, reason):
    done = sandbox(tmp_path, "play", *args, "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    final = report["record"][6]
    net = round(final - report["amounts"]["initial_balance"], 2)
    assert (report["result"], report["stop_reason"], report["net"]) == (result, reason, net)
    settings = json.loads(Path(report["files"]["settings"]).read_text())
    assert settings == {
        **settings,
        **report["table"],
        **report["amounts"],
        "seed": 2024,
        "result": result,
        "final_balance": final,
        "net": net,
        "stop_reason": reason,
        "settled_spins": report["series"][0][-1],
    }
    assert {"colour_maximum", "la_partage", "loss_floor", "target_balance"} <= settings.keys()


def test_play_json_on_a_la_partage_table_without_live_stats(tmp_path, tall_heron):
    done = sandbox(
        tmp_path,
        "play",
        "--table",
        "Salon Rouge",
        "--base-unit",
        "0.2",
        "--goal",
        "5",
        "--max-loss",
        "20",
        "--seed",
        "11",
        "--no-live-stats",
        "--json",
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["result"] in OUTCOMES and report["registration"]["listed"]
    settled = [s for s in report["spins"] if s["spin"] is not None]
    assert [s["spin"] for s in settled] == list(range(1, len(settled) + 1))
    for s in settled:
        assert sum(s["chips"]) == pytest.approx(s["stake"])
        paid = {"zero": round(0.5 * s["stake"], 2), s["bet_colour"]: 2 * s["stake"]}
        assert s["paid"] == paid.get(s["colour"], 0)
    assert report["series"][0][-1] == len(settled)
    assert report["ledger_balance"] == pytest.approx(report["record"][6])
    assert report["email"]["balance"] == report["record"][6]
    assert readable_png(report["files"]["chart"])  # drawn by the sandbox: no window was open


def test_two_sessions_get_two_folders_each_page_patched_once(tmp_path, tall_heron):
    folders = []
    for _ in range(2):
        done = sandbox(tmp_path, "--json", "--goal", "1")
        assert done.returncode == 0, done.stderr
        folders.append(Path(json.loads(done.stdout)["session_folder"]))
    assert folders[0] != folders[1]
    for folder in folders:
        assert (tmp_path / folder / "index.html").read_text().count("Tall Heron</option>") == 1


def test_play_shows_the_patched_page_as_a_browser_does(tmp_path, tall_heron, chromium):
    done = sandbox(tmp_path, "--goal", "1")
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    folder = tmp_path / out[-2].removeprefix("Session folder: ")
    shot = folder / "strategies.png"
    assert (
        f"Page screenshot: {shot.relative_to(tmp_path)} (Chromium's strategy list: Copper "
        f"Kettle, Silver Lantern, Tall Heron, Amber Meadow)"
    ) in out
    assert "strategies.png (page screenshot)" in out[-1]
    with Image.open(shot) as image:
        assert image.format == "PNG" and image.width > 200

    done = sandbox(tmp_path, "--goal", "1", "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    shot = Path(report["session_folder"]) / "strategies.png"
    assert report["page_view"] == {
        "screenshot": str(shot),
        "missing": None,
        "options": ["Copper Kettle", "Silver Lantern", "Tall Heron", "Amber Meadow"],
    }
    assert report["files"]["page_screenshot"] == str(shot) and shot.is_file()


def test_play_without_a_browser_says_so_in_one_line_and_goes_on(tmp_path, tall_heron):
    # No chromium on an empty PATH; the sandbox runs its interpreter by its full path.
    empty = tmp_path / "bin"
    empty.mkdir()
    done = sandbox(tmp_path, "--goal", "1", env={"PATH": str(empty)})
    assert done.returncode == 0, done.stderr
    out = done.stdout.splitlines()
    assert [line for line in out if "chromium" in line] == [
        "Page screenshot: none, chromium and chromium-driver not installed (./run installs "
        "them as root)"
    ]
    folder = tmp_path / out[-2].removeprefix("Session folder: ")
    assert not (folder / "strategies.png").exists()
    assert (folder / "balance.png").is_file() and "Result: " in done.stdout


def _settled(balance, stake=1):
    return SettledSpin(1, 7, "red", (stake,), stake, 0, balance)


@pytest.mark.parametrize(
    "balances, drawdown, peak, trough",
    [
        ([], 0, 100, 100),  # no spin at all
        ([101, 102, 103], 0, 100, 100),  # never below its highest
        ([99, 98, 97], 3, 100, 97),  # down from the start
        # A new high after a first fall: the deeper fall from the later high counts.
        ([98, 103, 104, 99, 101, 100.5], 5, 104, 99),
        # The first fall stays the largest although the balance ends below it.
        ([90, 120, 112, 111], 10, 100, 90),
        # Cents that floats do not carry: 100.3 - 100.1 is 0.2 exactly, not 0.20000000000001.
        ([100.1, 100.3, 100.1, 100.2], 0.2, 100.3, 100.1),
    ],
)
def test_the_largest_drawdown_is_the_deepest_fall_from_a_running_high(
    balances, drawdown, peak, trough
):
    spins = [_settled(b) for b in balances]
    money = session_money(spins, 100, 560.0)
    assert (money.largest_drawdown, money.drawdown_from, money.drawdown_to) == (
        drawdown,
        peak,
        trough,
    )


def test_what_a_session_staked_counts_bets_only_in_cents():
    spins = [_settled(99.9, 0.1), UnbetSpin(0, 99.9), _settled(99.7, 0.2), _settled(100.3, 0.3)]
    money = session_money(spins, 100, 1.5)
    assert (money.total_staked, money.largest_stake, money.table_seconds) == (0.6, 0.3, 1.5)
    assert session_money([UnbetSpin(0, 100)], 100, 0).largest_stake == 0


def _clock_seconds(total_time: str) -> int:
    hours, minutes, seconds = map(int, total_time.split(":"))
    return 3600 * hours + 60 * minutes + seconds


@pytest.mark.parametrize(
    "args",
    [
        ["--table", "Salon Rouge", "--base-unit", "0.2", "--goal", "5", "--max-loss", "20"],
        ["--table", "Salon Rouge"],  # a loss, with a La Partage zero or two on the way
    ],
)
def test_play_reports_stakes_drawdown_and_time_at_the_table(tmp_path, tall_heron, args):
    done = sandbox(tmp_path, "play", *args, "--seed", "11", "--no-live-stats", "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    settled = [s for s in report["spins"] if s["spin"] is not None]
    balance = high = report["amounts"]["initial_balance"]
    fall = 0
    for spin in report["spins"]:
        balance = spin["balance"]
        high = max(high, balance)
        fall = max(fall, high - balance)
    expected = {
        "total_staked": pytest.approx(sum(s["stake"] for s in settled), abs=1e-9),
        "largest_stake": max(s["stake"] for s in settled),
        "largest_drawdown": pytest.approx(fall, abs=1e-9),
    }
    assert {k: report[k] for k in expected} == expected
    assert report["drawdown_from"] - report["drawdown_to"] == pytest.approx(fall)
    # The host's own report times the session by the same clock, in whole seconds.
    assert int(report["table_seconds"]) == _clock_seconds(report["email"]["total_time"]) > 0
    settings = json.loads(Path(report["files"]["settings"]).read_text())
    keys = ("total_staked", "largest_stake", "largest_drawdown", "table_seconds")
    assert {k: settings[k] for k in keys} == {k: report[k] for k in keys}


def test_quiet_play_prints_the_summary_alone(tmp_path, tall_heron):
    args = ["--table", "Salon Rouge", "--seed", "5", "--no-live-stats"]
    loud = sandbox(tmp_path, *args)
    quiet = sandbox(tmp_path, *args, "--quiet")
    assert loud.returncode == quiet.returncode == 0, loud.stderr + quiet.stderr
    loud_lines, quiet_lines = loud.stdout.splitlines(), quiet.stdout.splitlines()
    # The two sessions are the same but for their folders' names.
    loud_folder = loud_lines[-2].removeprefix("Session folder: ")
    quiet_folder = quiet_lines[-2].removeprefix("Session folder: ")
    summary = [line.replace(quiet_folder, loud_folder) for line in quiet_lines]
    end = loud_lines.index("") + 1 + loud_lines[loud_lines.index("") + 1 :].index("")
    assert summary[2:] == loud_lines[end + 1 :]
    assert summary[0] == loud_lines[2].replace("Playing", "Played", 1)
    assert summary[1] == loud_lines[1]  # the registration
    assert not [line for line in quiet_lines if line[:5].strip().isdigit()]
    staked = next(line for line in quiet_lines if line.startswith("Staked: "))
    assert staked.endswith(" EUR") and "the largest stake" in staked
