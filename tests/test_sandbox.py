"""The sandbox's command line, run as a user runs it (a fresh interpreter in a scratch folder):
help on every command, refusals in one line that name the option and its value with exit status
2 and nothing written, a whole live session with its folder, estimates beside the exact figures,
JSON for scripts, Ctrl-C ending every command with status 130, and paths from the caller's
folder."""

import contextlib
import json
import math
import os
import signal
import subprocess
import sys
import time
from email import message_from_bytes
from fractions import Fraction
from pathlib import Path

import pytest
import Wheel_Pilot
from emulated_host import catalogue
from PIL import Image
from support import (
    CASINO,
    SILVER_LANTERN,
    TABLE,
    TALL_HERON,
    permission_bits_bind,
    run_again_without_override_powers,
    runs_again_for_root,
)

from sandbox import solver
from sandbox.cost import cost_of
from sandbox.exact_live import OUTCOMES, live_odds
from sandbox.solver import live_odds as live_figures

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)

ROOT = Path(__file__).resolve().parent.parent


def sandbox_environment():
    """This environment, the repository's root first on PYTHONPATH (for the sandbox package)
    ahead of what is there already: in the sanitize stage, the sanitized modules and the start-up
    code that sends the sanitizers' reports where the stage counts them."""
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), *paths])}


def sandbox(folder, *args, env=None, timeout=600):
    """Runs the sandbox with `args` in `folder`, the variables of `env` added to this
    environment."""
    return subprocess.run(
        [sys.executable, "-m", "sandbox", *args],
        cwd=folder,
        env={**sandbox_environment(), **(env or {})},
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def readable_png(path):
    with Image.open(path) as image:
        return image.format == "PNG" and image.width >= 600 and image.height >= 400


# The sandbox's commands that run the strategy module; the others (odds, grid), and every help and
# refusal before a command's work, run only Python code of ours.
STRATEGY_COMMANDS = ("play", "estimate", "optimal")


def by_command(commands):
    """The commands as cases, each that never loads a module marked pure_python."""
    pure = pytest.mark.pure_python
    return [pytest.param(c, marks=() if c in STRATEGY_COMMANDS else pure, id=c) for c in commands]


def strategy_for(request, command):
    """The built strategy module where `command` runs it: the test errors at once if the module
    cannot be imported, as one taking the tall_heron fixture does."""
    if command in STRATEGY_COMMANDS:
        request.getfixturevalue("tall_heron")


@pytest.mark.pure_python
@pytest.mark.parametrize("command", ["", "play", "estimate", "optimal", "odds", "grid"])
def test_every_command_has_help(tmp_path, command):
    done = sandbox(tmp_path, *([command] if command else []), "--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: python -m sandbox {command}".rstrip())
    if command:
        assert "--json" in done.stdout
    assert not list(tmp_path.iterdir())  # help touches nothing


HELP_IMPORTS = """
import sys
from sandbox.cli import main
try:
    main(sys.argv[1:])
except SystemExit:
    pass
print(sorted(m for m in ("numpy", "scipy", "matplotlib", "tqdm") if m in sys.modules))
"""


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "args",
    [["--help"], ["odds", "--help"], ["grid", "--goal", "-1"], ["play", "--tabel", "x"]],
    ids=["help", "odds-help", "refusal", "misspelt-option"],
)
def test_help_and_refusals_answer_without_loading_the_computations(tmp_path, args):
    done = subprocess.run(
        [sys.executable, "-c", HELP_IMPORTS, *args],
        cwd=tmp_path,
        env=sandbox_environment(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.stdout.splitlines()[-1] == "[]", done.stderr


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
def test_lines_reach_a_pipe_when_they_are_printed(tmp_path, tall_heron):
    child = started(tmp_path, LONG["estimate"][:-1])  # a long estimate, no progress bar
    try:
        first = child.stdout.readline()
        assert first == "Please wait while calculating the probability ...\n"
        assert child.poll() is None  # still simulating: the line came before the work ended
    finally:
        child.kill()
        child.communicate()


# Root writes into read-only folders: for root, these cases run again without its override powers.
READ_ONLY = pytest.mark.skipif(
    not permission_bits_bind(),
    reason="root writes whatever the permission bits say; the cases run again without its powers",
)


@pytest.fixture
def scratch(tmp_path):
    """A scratch folder holding a file ("afile") and a read-only folder ("locked")."""
    (tmp_path / "afile").write_text("not a folder\n")
    (tmp_path / "locked").mkdir(mode=0o500)
    yield tmp_path
    (tmp_path / "locked").chmod(0o700)


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "args, message",
    [
        (["play", "--goal", "ten"], "argument --goal: not an amount: 'ten'"),
        (["estimate", "--base-unit", "nan"], "argument --base-unit: not a finite amount: 'nan'"),
        (["play", "--table", "Back Room"], "argument --table: unknown table 'Back Room'"),
        (["odds", "--casino", "Nowhere"], "argument --casino: unknown casino 'Nowhere'"),
        (["optimal", "--currency", "XYZ"], "argument --currency: unknown currency 'XYZ'"),
        (
            ["play", "--table", "Salon Rouge", "--base-unit", "0.3"],
            "argument --base-unit: 0.3: the chips of 'Salon Rouge'",
        ),
        (
            ["play", "--base-unit", "2500.01", "--initial-balance", "9000", "--max-loss", "9000"],
            "argument --base-unit: 2500.01: above the colour maximum 2500 of 'Riverside Roulette'",
        ),
        (
            ["play", "--max-loss", "150"],
            "argument --max-loss: 150: more than the initial balance 100",
        ),
        (
            ["play", "--base-unit", "0.001"],
            "argument --base-unit: 0.001: a stake must round to more",
        ),
        (
            ["odds", "--base-unit", "0.004"],
            "argument --base-unit: 0.004: a stake must round to more",
        ),
        (["odds", "--max-states", "0"], "argument --max-states: must be at least 1, not 0"),
        (
            ["grid", "--base-units", "0.2,0.001"],
            "argument --base-units: 0.001: a stake must round to more than 0",
        ),
        (["grid", "--goals", "5,ten"], "argument --goals: not an amount: 'ten'"),
        (
            ["odds", "--table", "Salon Rouge", "--base-unit", "0.2", "--max-states", "100"],
            "argument --max-states: 100: the money process of these amounts has more than 100 "
            "states",
        ),
        (["deal"], "argument COMMAND: invalid choice: 'deal'"),
        (
            ["play", "--to-addr", "me@example.org\nBcc: all@example.org"],
            "argument --to-addr: 'me@example.org\\nBcc: all@example.org': an address holds no line",
        ),
        # Amounts the balance's floats cannot keep in cents.
        (
            ["play", "--base-unit", "1e308"],
            "argument --base-unit: 1e+308: the sandbox takes amounts up to 1e12 in size",
        ),
        (["play", "--initial-balance", "1e308"], "argument --initial-balance: 1e+308: "),
        (["odds", "--initial-balance", "1e308"], "argument --initial-balance: 1e+308: "),
        (
            ["estimate", "--initial-balance", "1.7e308", "--goal", "1.7e308"],
            "argument --initial-balance: 1.7e+308: ",
        ),
        (["optimal", "--goal", "1" + "0" * 400], "argument --goal: 1000000000000000"),
        (["estimate", "--max-loss", "-1000000000001"], "argument --max-loss: -1000000000001: "),
        # Where the files go.
        (["play", "--out", "afile"], "argument --out: 'afile': not a folder"),
        (["play", "--out", "afile/sessions"], "argument --out: 'afile/sessions': not a folder"),
        (
            ["play", "--out", "missing/sessions"],
            "argument --out: 'missing/sessions': no such folder: 'missing'",
        ),
        pytest.param(
            ["play", "--out", "locked"],
            "argument --out: 'locked': a folder the sandbox may not write to",
            marks=READ_ONLY,
            id="out-locked",
        ),
        pytest.param(
            ["play", "--out", "locked/sessions"],
            "argument --out: 'locked/sessions': cannot be made",
            marks=READ_ONLY,
            id="out-in-locked",
        ),
        (["optimal", "--chart", "."], "argument --chart: '.': a folder, not a file"),
        (
            ["optimal", "--chart", "afile/chart.png"],
            "argument --chart: 'afile/chart.png': folder 'afile': not a folder",
        ),
        (
            ["optimal", "--chart", "missing/more/chart.png"],
            "argument --chart: 'missing/more/chart.png': folder 'missing/more': no such folder: "
            "'missing'",
        ),
        pytest.param(
            ["optimal", "--chart", "locked/chart.png"],
            "argument --chart: "
            "'locked/chart.png': folder 'locked': a folder the sandbox may not write to",
            marks=READ_ONLY,
            id="chart-in-locked",
        ),
        # Names longer than a file system takes.
        (["play", "--out", "o" * 300], f"argument --out: '{'o' * 300}': File name too long"),
        (
            ["grid", "--chart", "c" * 300 + ".png"],
            f"argument --chart: '{'c' * 300}.png': File name too long",
        ),
        (
            ["grid", "--chart", "charts/" + "c" * 300 + ".png"],
            f"argument --chart: 'charts/{'c' * 300}.png': cannot be written: File name too long",
        ),
    ],
)
def test_refusals_name_the_option_and_value(scratch, args, message):
    assert_refused(scratch, args, message)


# Refused only where the command writes, once its session or its search has run: these run the
# strategy module.
@pytest.mark.parametrize(
    "args, message",
    [
        # Folders that exist and look writable, in which nothing can be made.
        pytest.param(
            ["play", "--out", "/proc/nope"],
            "argument --out: '/proc/nope': cannot write /proc/nope: No such file or directory",
            marks=pytest.mark.skipif(not Path("/proc/self").exists(), reason="no /proc"),
        ),
        pytest.param(
            ["play", "--out", "/sys/x"],
            "argument --out: '/sys/x': ",
            marks=pytest.mark.skipif(not Path("/sys/kernel").exists(), reason="no /sys"),
        ),
        # A chart that cannot be written even where the folder looks writable, as /proc to root:
        # refused when the search has run, with nothing left behind.
        pytest.param(
            [
                "optimal",
                "--initial-balance",
                "10",
                "--goal",
                "1",
                "--max-loss",
                "0.5",
                "--chart",
                "/proc/chart.png",
            ],
            "argument --chart: '/proc/chart.png': ",
            marks=pytest.mark.skipif(not Path("/proc/self").exists(), reason="no /proc"),
        ),
    ],
)
def test_refusals_where_the_work_writes_name_the_option_and_value(
    scratch, tall_heron, args, message
):
    assert_refused(scratch, args, message)


def assert_refused(folder, args, message):
    before = tree(folder)
    done = sandbox(folder, *args)
    assert done.returncode == 2
    assert done.stderr.startswith("python -m sandbox") and f": error: {message}" in done.stderr
    assert done.stderr.count("\n") == 1  # one line, no usage and no traceback
    # Nothing but the module's own line, shown when it printed it, where the refusal comes late.
    assert done.stdout in ("", "Please wait while calculating the optimal base unit ...\n")
    assert tree(folder) == before


# The same refusal from every command that takes the option: (commands, arguments, message).
AMOUNTS_NO_SESSION_PLAYS = [
    (
        "play estimate optimal odds grid",
        ["--goal", "-10"],
        "argument --goal: -10: a goal must be more than 0: the session would be won at once; the "
        "nearest playable goal is 0.01",
    ),
    ("play estimate optimal odds grid", ["--goal", "0"], "argument --goal: 0: a goal must be"),
    ("play odds", ["--goal", "0.004"], "argument --goal: 0.004: a goal must be more than 0"),
    (
        "play estimate odds grid",
        ["--max-loss", "0"],
        "argument --max-loss: 0: a loss limit must be more than 0; the nearest playable loss "
        "limit is 1",
    ),
    (
        "optimal",
        ["--max-loss", "-5"],
        "argument --max-loss: -5: a loss limit must be more than 0; the nearest playable loss "
        "limit is 0.01",
    ),
    (
        "play estimate optimal odds grid",
        ["--initial-balance", "0"],
        "argument --initial-balance: 0: a balance must be more than 0; the nearest playable "
        "initial balance is 50",
    ),
    (
        "play estimate optimal odds grid",
        ["--max-loss", "150"],
        "argument --max-loss: 150: more than the initial balance 100: the table cannot take "
        "stakes the player does not have; the nearest playable loss limit is 100",
    ),
    (
        "play estimate odds grid",
        ["--base-unit", "60"],
        "argument --base-unit: 60: a first stake of 60 does not fit the loss limit 50: no bet "
        "could be placed; the nearest playable base unit is 50",
    ),
    (
        "play estimate odds grid",
        ["--base-unit", "150", "--max-loss", "100"],
        "argument --base-unit: 150: a first stake of 150 does not fit the loss limit 100",
    ),
    # Stakes the table's chips cannot make: such a session could never place a bet.
    *[
        (
            "play estimate odds grid",
            ["--table", table, "--base-unit", unit],
            f"argument --base-unit: {unit}: the chips of '{table}' ({chips}) cannot make the "
            f"stake {unit}; the nearest playable base unit is {nearest}",
        )
        for table, chips, unit, nearest in [
            ("Salon Rouge", "0.2, 1, 5, 25, 100, 500", "0.01", "0.2"),
            ("Salon Rouge", "0.2, 1, 5, 25, 100, 500", "0.05", "0.2"),
            ("Salon Rouge", "0.2, 1, 5, 25, 100, 500", "0.5", "0.4"),
            ("Riverside Roulette", "0.1, 0.5, 1, 2, 5, 10, 25, 100, 500", "0.05", "0.1"),
            ("Grand Roulette", "1, 5, 25, 100, 500, 1000", "0.5", "1"),
        ]
    ],
    (
        "grid",
        ["--table", "Salon Rouge", "--base-units", "0.2,0.3"],
        "argument --base-units: 0.3: the chips of 'Salon Rouge' (0.2, 1, 5, 25, 100, 500) cannot "
        "make the stake 0.3; the nearest playable base unit is 0.2",
    ),
    (
        "grid",
        ["--goals", "5,-1"],
        "argument --goals: -1: a goal must be more than 0: the session would be won at once; the "
        "nearest playable goal is 0.01",
    ),
    (
        "play estimate odds grid",
        ["--table", "Instant Roulette", "--base-unit", "2000"]
        + ["--initial-balance", "5000", "--max-loss", "5000"],
        "argument --base-unit: 2000: above the colour maximum 1000 of 'Instant Roulette': no bet "
        "could be placed; the nearest playable base unit is 1000",
    ),
    (
        "play estimate odds grid",
        ["--table", "Grand Roulette", "--max-loss", "0.5"],
        "argument --max-loss: 0.5: below every stake that plays at 'Grand Roulette': no bet "
        "could be placed; the nearest playable loss limit is 1",
    ),
    # Names: in any case, the nearest one suggested on a miss.
    (
        "play estimate optimal odds grid",
        ["--table", "Salon Rug"],
        "argument --table: unknown table 'Salon Rug' (did you mean 'Salon Rouge'? known: "
        "'Riverside Roulette', 'Salon Rouge', 'Instant Roulette', 'Grand Roulette')",
    ),
    (
        "play estimate optimal odds grid",
        ["--casino", "harbour lights", "--table", "grand roulette"],
        "argument --casino: unknown casino 'harbour lights' (did you mean 'Harbour Lights "
        "Casino'? known: ",
    ),
    (
        "estimate odds",
        ["--casino", "harbour lights casino", "--table", "grand roulette"],
        "argument --table: 'grand roulette': a table of 'Northgate Casino', not of 'Harbour "
        "Lights Casino' (--table alone implies its casino)",
    ),
    (
        "play estimate optimal odds grid",
        ["--table", "grand roulette", "--currency", "eur"],
        "argument --currency: unknown currency 'eur' at table 'Grand Roulette' (known: 'USD')",
    ),
    (
        "play estimate optimal odds grid",
        ["--tabel", "Salon Rouge"],
        "unrecognized arguments: --tabel Salon Rouge (did you mean --table?)",
    ),
    # An option of another command: estimate plays no session and draws no chart.
    (
        "estimate",
        ["--table", "Salon Rouge", "--live-stats"],
        "argument --live-stats: does not apply to estimate (an option of play)",
    ),
    (
        "estimate odds",
        ["--chart", "c.png"],
        "argument --chart: does not apply to {command} (an option of optimal, grid)",
    ),
    ("odds", ["--seed", "3"], "argument --seed: does not apply to odds (an option of play, "),
    ("optimal", ["--base-unit", "1"], "argument --base-unit: does not apply to optimal ("),
]


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "command, args, message",
    [
        pytest.param(command, args, message, id=f"{command}-{' '.join(args)}")
        for commands, args, message in AMOUNTS_NO_SESSION_PLAYS
        for command in commands.split()
    ],
)
def test_every_command_refuses_the_same_things_in_one_line(tmp_path, command, args, message):
    done = sandbox(tmp_path, command, *args)
    assert done.returncode == 2, done.stdout
    message = message.replace("{command}", command)
    assert done.stderr.startswith(f"python -m sandbox {command}: error: {message}"), done.stderr
    assert done.stderr.count("\n") == 1 and done.stdout == "" and tree(tmp_path) == []


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "args, casino, table, currency",
    [
        ([], "Harbour Lights Casino", "Riverside Roulette", "EUR"),
        (["--table", "grand roulette"], "Northgate Casino", "Grand Roulette", "USD"),
        (["--table", "SALON  rouge"], "Harbour Lights Casino", "Salon Rouge", "EUR"),
        (["--casino", "northgate casino"], "Northgate Casino", "Grand Roulette", "USD"),
        (
            ["--currency", "gbp", "--base-unit", "0.5"],
            "Harbour Lights Casino",
            "Riverside Roulette",
            "GBP",
        ),
    ],
)
def test_a_table_is_named_in_any_case_and_implies_its_casino_and_currency(
    tmp_path, args, casino, table, currency
):
    done = sandbox(tmp_path, "odds", "--goal", "2", "--max-loss", "5", *args, "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["table"] | {"la_partage": None, "colour_maximum": None} == {
        "casino": casino,
        "table": table,
        "currency": currency,
        "la_partage": None,
        "colour_maximum": None,
    }


@pytest.mark.pure_python
@pytest.mark.parametrize("command", ["", "play", "estimate", "optimal", "odds", "grid"])
def test_help_lists_every_table_with_its_chips_and_colour_maximum(tmp_path, command):
    done = sandbox(tmp_path, *([command] if command else []), "--help")
    assert done.returncode == 0, done.stderr
    listed = done.stdout.split("\ntables (")[1].splitlines()[1:]
    assert listed == [
        "  Riverside Roulette (Harbour Lights Casino; EUR, GBP): chips 0.1, 0.5, 1, 2, 5, 10, "
        "25, 100, 500; colour maximum 2500",
        "  Salon Rouge (Harbour Lights Casino; EUR), La Partage: chips 0.2, 1, 5, 25, 100, 500; "
        "colour maximum 5000",
        "  Instant Roulette (Harbour Lights Casino; EUR): chips 0.1, 0.5, 1, 5, 10, 50, 100; "
        "colour maximum 1000",
        "  Grand Roulette (Northgate Casino; USD): chips 1, 5, 25, 100, 500, 1000; colour "
        "maximum 10000",
    ]


@pytest.mark.pure_python
@runs_again_for_root
def test_the_read_only_folders_are_refused_to_root_without_its_override_powers():
    run_again_without_override_powers(__file__, "refusals_name_the_option_and_value and locked")


@pytest.mark.parametrize("command", by_command(["play", "odds"]))
def test_amounts_at_the_limit_are_taken(tmp_path, request, command):
    strategy_for(request, command)
    # The balance at the limit; the stake within the table's colour maximum, the goal and the
    # loss limit a few stakes.
    done = sandbox(
        tmp_path,
        command,
        "--base-unit",
        "1000",
        "--initial-balance",
        "1000000000000",
        "--goal",
        "1000",
        "--max-loss",
        "3000",
        "--json",
    )
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["amounts"]["initial_balance"] == 10**12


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


def test_estimate_shows_its_progress_and_lands_on_the_exact_figure(tmp_path, tall_heron):
    done = sandbox(
        tmp_path, "estimate", "--base-unit", "0.5", "--goal", "5", "--max-loss", "20", "--progress"
    )
    assert done.returncode == 0, done.stderr
    assert "simulating: 100%" in done.stderr and "10000/10000" in done.stderr
    assert done.stdout.startswith("Please wait while calculating the probability ...\n")
    assert "Exact probability of the same offline progression: " in done.stdout

    done = sandbox(
        tmp_path, "estimate", "--base-unit", "0.5", "--goal", "5", "--max-loss", "20", "--json"
    )
    assert done.returncode == 0 and done.stderr == ""
    report = json.loads(done.stdout)
    p = report["exact"]["probability"]
    assert report["sessions"] == 10000
    assert abs(report["percentage"] / 100 - p) <= 4.5 * math.sqrt(p * (1 - p) / 10000)
    low, high = report["exact"]["interval_95"]  # fractions, as every probability
    assert low < p < high
    assert report["inside_interval"] == (low <= report["percentage"] / 100 <= high)
    assert report["expected_net"] < 0
    # Beside it, the same configuration at the default table: a live session, as odds has it.
    assert report["table"]["table"] == TABLE
    live = live_figures(0.5, 100, 5, 20, max_color=2500, la_partage=False)
    assert report["live"]["probabilities"]["Won"] == pytest.approx(
        float(live.probabilities["Won"]), abs=1e-12
    )
    assert report["cost"]["expected_net"]["value"] == pytest.approx(
        float(live.expected_balance) - 100, abs=1e-9
    )


def test_estimate_says_where_the_live_figures_are_left_out(tmp_path, tall_heron):
    estimate = ["estimate", "--table", "Salon Rouge", "--base-unit", "0.2", "--goal", "5"]
    estimate += ["--max-states", "100"]
    done = sandbox(tmp_path, *estimate)
    assert done.returncode == 0, done.stderr
    refused = "the money process of these amounts has more than 100 states"
    lines = done.stdout.splitlines()
    at = next(n for n, line in enumerate(lines) if line.startswith("At the table: "))
    assert "Salon Rouge (La Partage, colour maximum 5000), in EUR, " in lines[at]
    assert f": left out; {refused}" in lines[at]
    assert lines[at + 2 :] == [
        "Flat betting of the base unit (a stake of 0.2 at every spin) under the same goal, loss "
        "limit and table:",
        f"  not computed: {lines[at].split('; ', 1)[1]}",
    ]
    assert "Tall_Heron_Percentage: " in done.stdout  # the offline figures stand without them
    assert "Expected net result of one offline session: " in done.stdout
    report = json.loads(sandbox(tmp_path, *estimate, "--json").stdout)
    for key in ("live", "cost", "flat"):
        assert report[key]["refused"].startswith(refused), key
    assert report["exact"]["probability"] > 0


def test_optimal_prints_the_base_unit_and_its_percentage(tmp_path, tall_heron):
    done = sandbox(tmp_path, "optimal", "--initial-balance", "10", "--goal", "1", "--max-loss", "4")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Please wait while calculating the optimal base unit ..."
    offered = Wheel_Pilot.get_base_units(CASINO, TABLE, "EUR")
    unit = lines[1].rsplit(": ", 1)[1].removesuffix(" EUR")
    assert float(unit) in offered
    percentage = float(lines[2].split(": ")[1].split("%")[0])
    assert 0 < percentage <= 100
    assert lines[3] == (
        "(Tall_Heron_Optimal_Base_Unit's pick: the best estimate of reaching the goal over "
        "10000 simulated offline sessions)"
    )
    rows = {line.split()[0]: line for line in lines if "<- " in line}
    assert rows[unit].endswith("<- pick") or "<- pick, " in rows[unit]
    assert sum(line.count("best live odds") for line in rows.values()) == 1
    assert sum(line.count("least expected loss") for line in rows.values()) == 1
    assert lines[-2].startswith(f"The pick, base unit {unit}, ")


def test_optimal_leaves_out_the_live_figures_beyond_its_max_states(tmp_path, tall_heron):
    optimal = ["optimal", "--table", "Salon Rouge", "--initial-balance", "10", "--goal", "1"]
    done = sandbox(tmp_path, *optimal, "--max-loss", "4", "--max-states", "3", "--no-progress")
    assert done.returncode == 0, done.stderr
    rows = [line for line in done.stdout.splitlines() if line.split()[:1] == ["0.2"]]
    # The reason names an option that the command takes.
    assert rows and all("has more than 3 states" in row for row in rows)
    assert all("Raise --max-states" in row for row in rows)


def test_optimal_weighs_every_candidate_and_draws_them(tmp_path, tall_heron):
    done = sandbox(
        tmp_path,
        "optimal",
        "--table",
        "Salon Rouge",
        "--initial-balance",
        "20",
        "--goal",
        "3",
        "--max-loss",
        "1.5",
        "--json",
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    offered = Wheel_Pilot.get_base_units(CASINO, "Salon Rouge", "EUR")
    candidates = report["candidates"]
    assert [c["base_unit"] for c in candidates] == offered
    for c in candidates:
        assert c["affordable"] == (c["base_unit"] <= 1.5)
        assert (c["exact"] is None) == (not c["affordable"])
        if c["affordable"]:
            p = c["exact"]["probability"]
            assert abs(c["percentage"] / 100 - p) <= 4.5 * math.sqrt(p * (1 - p) / 10000)
        else:
            assert c["percentage"] == 0.0
    best = max(c["percentage"] for c in candidates)
    assert report["percentage"] == best
    first_best = next(c["base_unit"] for c in candidates if c["percentage"] == best)
    assert report["base_unit"] == first_best
    assert report["sessions"] == 10000 * sum(c["affordable"] for c in candidates)
    assert report["printed"] == ["Please wait while calculating the optimal base unit ..."]
    assert readable_png(tmp_path / report["chart"])
    # Beside them, every candidate's live session, as the odds command computes it.
    for c in candidates:
        live = live_figures(c["base_unit"], 20, 3, 1.5, max_color=5000, la_partage=True)
        assert c["live"]["probabilities"]["Won"] == pytest.approx(
            float(live.probabilities["Won"]), abs=1e-12
        )
        assert c["live"]["expected_net"] == pytest.approx(
            float(live.expected_balance) - 20, abs=1e-9
        )
    # The pick is named by its criterion; beside it the best live odds and the least loss.
    assert report["criterion"] == (
        "the best estimate of reaching the goal over 10000 simulated offline sessions"
    )
    won = [c["live"]["probabilities"]["Won"] for c in candidates]
    net = [c["live"]["expected_net"] for c in candidates]
    assert report["best_live_odds"] == candidates[won.index(max(won))]["base_unit"]
    assert report["least_expected_loss"] == candidates[net.index(max(net))]["base_unit"]


@pytest.mark.pure_python
def test_odds_prints_the_exact_distribution(tmp_path):
    odds = ["odds", "--table", "Instant Roulette", "--base-unit", "100"]
    odds += ["--initial-balance", "3000", "--goal", "300", "--max-loss", "3000"]
    done = sandbox(tmp_path, *odds)
    assert done.returncode == 0, done.stderr
    assert "dynamic programming over the" in done.stdout and "no sampling" in done.stdout
    shown = {
        line.split()[0] if not line.strip().startswith("Table") else "Table Limit": line.split()[-1]
        for line in done.stdout.splitlines()
        if line.strip().startswith(OUTCOMES)
    }
    assert set(shown) == set(OUTCOMES)
    assert "pause" not in done.stdout  # no pause on this table

    report = json.loads(sandbox(tmp_path, *odds, "--json").stdout)
    probabilities = report["probabilities"]
    assert math.isclose(sum(probabilities.values()), 1)
    assert probabilities["Table Limit"] > 0.1 and probabilities["Tied"] == 0
    for word, text in shown.items():
        assert float(text.rstrip("%")) == pytest.approx(100 * probabilities[word], abs=0.005)
    assert report["offline"]["method"] == "product formula"


# estimate: beside the offline figure
@pytest.mark.parametrize("command", by_command(["odds", "estimate"]))
@pytest.mark.parametrize(
    "table, amounts",
    [
        ("Instant Roulette", ["100", "3000", "300", "3000"]),  # exact rationals
        ("Salon Rouge", ["0.2", "100", "20", "50"]),  # floating point, with bounds
    ],
)
def test_odds_and_estimate_say_what_a_session_costs_beside_flat_betting(
    tmp_path, request, command, table, amounts
):
    strategy_for(request, command)
    names = ["--base-unit", "--initial-balance", "--goal", "--max-loss"]
    odds = [command, "--table", table, *(x for pair in zip(names, amounts) for x in pair)]
    done = sandbox(tmp_path, *odds)
    assert done.returncode == 0, done.stderr
    found = catalogue.find_table(CASINO, table)
    given = [float(a) if "." in a else int(a) for a in amounts]
    whole = json.loads(sandbox(tmp_path, *odds, "--json").stdout)
    for flat, key in [(False, "cost"), (True, "flat")]:
        exact = cost_of(
            live_odds(
                *given,
                max_color=found.colour_limit,
                la_partage=found.la_partage,
                flat=flat,
                max_states=20000,
            )
        )
        report = whole[key]
        for name, figure in [
            ("expected_net", exact.net),
            ("net_per_unit_staked", exact.per_staked),
            ("expected_staked", exact.staked),
            ("average_won_session", exact.average_win),
            ("average_lost_session", exact.average_lost),
            ("probability_losing_more_than_half_the_loss_limit", exact.deep_loss),
            ("expected_spins", exact.spins),
        ]:
            shown = report[name]
            # exact figures reach JSON as floats, rounded once
            rounding = 1e-15 * max(1, abs(float(figure.value)))
            assert abs(Fraction(shown["value"]) - figure.value) <= shown["bound"] + rounding, name
        # One plain sentence leads, in the player's words.
        net = -float(exact.net)
        sentence = (
            f"On average {'flat betting' if flat else 'this'} loses {net:,.2f} EUR a session; "
            f"it wins {float(exact.average_win):,.2f} EUR {100 * float(exact.won):.2f}% of the "
            f"time and loses {-float(exact.average_rest):,.2f} EUR on average the rest."
        )
        assert sentence in done.stdout
        assert report["summary"] == sentence
    assert done.stdout.count('Average "Lost" session') == 2  # the progression, and flat betting


# --- Ctrl-C -------------------------------------------------------------------------------------
# Each command runs long enough to be stopped in the middle: a play of a hundred thousand wins,
# estimates of sessions that take thousands of spins, an exact computation of millions of states.

LONG = {
    "play": [
        "play",
        "--base-unit",
        "0.1",
        "--initial-balance",
        "10000",
        "--goal",
        "10000",
        "--max-loss",
        "10000",
    ],
    "estimate": [
        "estimate",
        "--base-unit",
        "0.1",
        "--initial-balance",
        "5000",
        "--goal",
        "2000",
        "--max-loss",
        "5000",
        "--progress",
    ],
    "optimal": [
        "optimal",
        "--initial-balance",
        "5000",
        "--goal",
        "3000",
        "--max-loss",
        "5000",
        "--progress",
    ],
    "odds": [
        "odds",
        "--table",
        "Salon Rouge",
        "--base-unit",
        "0.2",
        "--initial-balance",
        "5000",
        "--goal",
        "500",
        "--max-loss",
        "5000",
    ],
}
# The odds command says nothing until it is done: a child that says when main() starts.
ANNOUNCED = (
    "import sys; from sandbox.cli import main; print('started', file=sys.stderr, "
    "flush=True); sys.exit(main(sys.argv[1:]))"
)


def started(folder, args, *, code=None):
    """The sandbox started with `args` in `folder`: as `python -m sandbox`, or with `code` run
    as `python -c` in its place."""
    command = ["-c", code] if code else ["-m", "sandbox"]
    return subprocess.Popen(
        [sys.executable, *command, *args],
        cwd=folder,
        env=sandbox_environment(),
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )


def interrupted(child, stream, sign):
    """Waits until `sign` shows on the child's stream, sends SIGINT, and collects the rest."""
    seen = ""
    while sign not in seen:
        line = stream.readline()
        assert line, f"the child ended before {sign!r}: {child.communicate()}"
        seen += line
    time.sleep(0.3)  # into the work itself
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    return (seen if stream is child.stdout else "") + out, (
        seen if stream is child.stderr else ""
    ) + err


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize("command", by_command(LONG))
def test_ctrl_c_ends_every_command_with_one_line(tmp_path, request, command):
    strategy_for(request, command)
    child = started(tmp_path, LONG[command], code=ANNOUNCED if command == "odds" else None)
    stream, sign = {"play": (child.stdout, " spin "), "odds": (child.stderr, "started")}.get(
        command, (child.stderr, "simulating")
    )
    out, err = interrupted(child, stream, sign)
    assert child.returncode == 130, err
    assert err.endswith("\nsandbox: interrupted\n") or err == "sandbox: interrupted\n"
    assert err.count("interrupted") == 1 and "Traceback" not in err
    if command == "play":
        assert out.startswith("Session folder: ") and "Result:" not in out
        assert out.endswith("\n")  # no line cut short
    # A session that did not end leaves no folder, not even the one made for it.
    assert tree(tmp_path) == []


# --- paths --------------------------------------------------------------------------------------


def test_relative_paths_mean_the_callers_folder(tmp_path, tall_heron):
    """./run changes to the repository's root for its own work; the sandbox runs where the
    caller stands. Sourced, ./run only defines its commands: cmd_play runs without a build."""
    script = 'source "$1"; shift; prepare() { :; }; cmd_play "$@"'
    play = subprocess.run(
        ["bash", "-c", script, "bash", str(ROOT / "run"), "--goal", "1", "--out", "mine", "--json"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert play.returncode == 0, play.stderr
    folder = Path(json.loads(play.stdout)["session_folder"])
    assert folder.parent == tmp_path / "mine" and (folder / "sessions.json").is_file()

    optimal = sandbox(
        tmp_path,
        "optimal",
        "--initial-balance",
        "10",
        "--goal",
        "1",
        "--max-loss",
        "0.5",
        "--chart",
        "charts/optimal.png",
        "--json",
    )
    assert optimal.returncode == 0, optimal.stderr
    assert json.loads(optimal.stdout)["chart"] == str(tmp_path / "charts" / "optimal.png")
    assert readable_png(tmp_path / "charts" / "optimal.png")


# --- a table that never takes a chip ------------------------------------------------------------
# The host's split of every stake comes back empty: the session places nothing, debits nothing
# and keeps polling, until Ctrl-C.

NO_CHIPS = """
import sys
from sandbox.cli import main  # first: the sandbox puts the emulated host on the path
import emulated_host

reset = emulated_host.reset

def no_chips(*args, **kwargs):
    reset(*args, **kwargs)
    emulated_host.script("find_best_combination", lambda *call: {})

emulated_host.reset = no_chips
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name == "nt", reason="POSIX signals")
def test_a_table_that_takes_no_chip_polls_until_ctrl_c(tmp_path, tall_heron):
    child = started(tmp_path, ["play", "--no-live-stats"], code=NO_CHIPS)
    lines = []
    while len([line for line in lines if "(the table took no chip)" in line]) < 20:
        line = child.stdout.readline()
        assert line, child.communicate()
        lines.append(line)
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 130 and err == "sandbox: interrupted\n"
    rounds = [line for line in lines + out.splitlines() if "took no chip" in line]
    assert len(rounds) >= 20
    assert all(line.split()[-1] == "100.00" for line in rounds)  # nothing was debited
    assert not [line for line in lines if line[:5].strip().isdigit()]  # no settled spin
    assert tree(tmp_path) == []


@pytest.mark.pure_python
def test_odds_of_many_states_print_bounds_that_cover_their_rounding(tmp_path):
    args = ["odds", "--table", "Salon Rouge", "--base-unit", "0.2", "--goal", "10"]
    done = sandbox(tmp_path, *args)
    assert done.returncode == 0, done.stderr
    assert "in floating point; no sampling" in done.stdout
    report = json.loads(sandbox(tmp_path, *args, "--json").stdout)
    assert report["states"] > solver.EXACT_STATES
    exact = live_odds(0.2, 100, 10, 50, max_color=5000, la_partage=True)
    figures = {word: (100 * exact.probabilities[word], "%") for word in OUTCOMES}
    figures["Expected final balance"] = (exact.expected_balance, " EUR")
    figures["Expected spins"] = (exact.expected_spins, "")
    lines = done.stdout.splitlines()
    for name, (value, unit) in figures.items():
        line = next(line for line in lines if line.startswith(f"  {name} "))
        shown = line.removeprefix(f"  {name} ").split()[0].rstrip("%")
        assert len(shown.partition(".")[2]) <= 2  # two decimals at most
        if "(within " in line:
            bound = line.split("(within ")[1].split(")")[0].removesuffix(unit)
            assert abs(Fraction(shown) - value) <= Fraction(bound), line
        else:  # exactly 0 or 1: nothing to bound
            assert value in (0, 100) and shown in ("0", "100"), line
    offline = next(line for line in lines if "Probability of the same offline" in line)
    shown = offline.split(": ")[1].split("%")[0]
    assert len(shown.partition(".")[2]) == 2 and "(within 0.01%)" in offline
    assert abs(float(shown) - 100 * report["offline"]["probability"]) <= 0.01


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "p, bound, text",
    [
        (0.625924736025, 4e-13, "62.59%  (within 0.01%)"),  # the rounding, not 4e-11, bounds it
        (0.625924736025, 0, "62.59%"),
        (0.625924736025, 3e-4, "62.6%  (within 0.1%)"),  # 0.03 points of error: one decimal
        (0.625924736025, 0.02, "63%  (within 3%)"),
        (0, 0, "0%"),
        (1, 0, "100%"),
        (2e-8, 0, "<0.01%"),  # small but not nothing
        (1 - 2e-8, 1e-12, ">99.99%  (within 0.01%)"),
    ],
)
def test_a_percentage_shows_two_decimals_at_most_and_a_bound_that_covers_them(p, bound, text):
    from sandbox import render

    assert render.percent_within(p, bound) + render.percent_note(bound) == text


def _cost(won, net, win, rest, *, flat=False):
    from sandbox.cost import Cost, Figure

    def figure(pair):
        return None if pair is None else Figure(*pair)

    return Cost(
        won=figure(won),
        net=figure(net),
        staked=Figure(1.0, 0.0),
        per_staked=None,
        average_win=figure(win),
        average_rest=figure(rest),
        average_lost=figure(rest),
        deep_loss=Figure(0.0, 0.0),
        spins=Figure(3.0, 0.0),
        half_limit=25,
        flat=flat,
    )


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "cost, sentence",
    [
        (
            _cost((Fraction(7, 10), 0), (Fraction(-131, 100), 0), (10, 0), (Fraction(-384, 10), 0)),
            "On average this loses 1.31 EUR a session; it wins 10.00 EUR 70.00% of the time and "
            "loses 38.40 EUR on average the rest.",
        ),
        # Flat betting far from its goal: a win that is almost never seen, known to within 3.
        (
            _cost((3e-20, 1e-12), (-989.94, 1e-6), (100.05, 3.0), (-989.95, 1e-6), flat=True),
            "On average flat betting loses 989.94 EUR a session; it wins 100 EUR <0.01% of the "
            "time and loses 989.95 EUR on average the rest.",
        ),
        (
            _cost((0.5, 1e-4), (0.26, 0.04), (2.0, 0), (1.4, 0.2)),
            "On average this gains 0.3 EUR a session; it wins 2.00 EUR 50.0% of the time and "
            "ends +1 EUR on average the rest.",
        ),
        (
            _cost((0, 0), (-50, 0), None, (-50, 0)),
            "On average this loses 50.00 EUR a session; it never reaches the goal, loses 50.00 "
            "EUR on average.",
        ),
    ],
)
def test_the_leading_sentence_shows_only_the_digits_its_bounds_allow(cost, sentence):
    from sandbox import render

    assert render.summary(cost, "EUR") == sentence


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "bound, places, covered",
    [
        (5e-11, 2, 0.01),
        (0.004, 2, 0.01),
        (0.006, 2, 0.02),
        (0.04, 1, 0.1),
        (0.07, 1, 0.2),
        (0.7, 0, 2),
    ],
)
def test_a_printed_bound_covers_the_rounding_and_the_error(bound, places, covered):
    from sandbox import render

    shown = render.covering(bound, places)
    assert shown == pytest.approx(covered) and shown >= bound + 0.5 * 10**-places


@pytest.mark.pure_python
def test_grid_draws_the_live_odds_of_every_configuration(tmp_path):
    args = [
        "grid",
        "--table",
        "Salon Rouge",
        "--base-units",
        "0.2,0.4,1",
        "--goals",
        "5,10",
        "--base-unit",
        "0.4",
        "--goal",
        "10",
    ]
    done = sandbox(tmp_path, *args, "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["base_units"] == [0.2, 0.4, 1] and report["goals"] == [5, 10]
    for i, goal in enumerate(report["goals"]):
        for j, unit in enumerate(report["base_units"]):
            exact = live_odds(unit, 100, goal, 50, max_color=5000, la_partage=True)
            assert abs(report["won"][i][j] - float(exact.probabilities["Won"])) <= report["bound"]
            net = exact.expected_balance - 100
            assert abs(report["expected_net"][i][j] - float(net)) <= 100 * report["bound"]
    assert readable_png(report["chart"])
    cells = [(j, i) for i in range(2) for j in range(3)]
    best = max(cells, key=lambda at: report["won"][at[1]][at[0]])
    least = max(cells, key=lambda at: report["expected_net"][at[1]][at[0]])
    assert report["best_live_odds"] == {
        "base_unit": [0.2, 0.4, 1][best[0]],
        "goal": [5, 10][best[1]],
    }
    assert report["least_expected_loss"] == {
        "base_unit": [0.2, 0.4, 1][least[0]],
        "goal": [5, 10][least[1]],
    }
    text = sandbox(tmp_path, *args).stdout
    assert "Chosen (marked): base unit 0.4, goal 10" in text
    assert text.splitlines()[-1].startswith("Chart: sessions/grid_salon-rouge_eur_100-50_")
    # Every cell's figures, a row per goal, marked where it is chosen, best or least dear.
    lines = text.splitlines()
    for figure, scale in [("won", 100), ("expected_net", 1)]:
        at = next(n for n, line in enumerate(lines) if line.startswith("goal ")) + 1
        del lines[: at - 1]
        for i, goal in enumerate(report["goals"]):
            row = lines[1 + i].split()
            assert row[0] == str(goal)
            for j, shown in enumerate(row[1:]):
                marks = {"*": (j, i) == (1, 1), "^": (j, i) == best, "$": (j, i) == least}
                assert "".join(m for m, on in marks.items() if on) == shown.lstrip("+-.0123456789")
                value = float(shown.rstrip("*^$"))
                assert value == pytest.approx(scale * report[figure][i][j], abs=0.005)
        del lines[0]
    assert "The chosen configuration, base unit 0.4, goal 10," in text


# --- Ctrl-C wherever it lands -------------------------------------------------------------------
# Many children, each interrupted at another point: all must end alike, in one line with 130.

BATCH = 4  # children at a time


def assert_interrupted(done, folder):
    """One line, status 130, and nothing of the run left in `folder` but whole files."""
    assert (done.returncode, done.stderr) == (130, "sandbox: interrupted\n"), done.stderr[-2000:]
    left = [p for p in folder.rglob("*") if p.is_file()]
    assert not [p for p in left if p.name.endswith(".tmp")]
    for path in left:  # a chart that is there was written whole
        assert path.suffix == ".png" and readable_png(path), path


SESSION_FILES = {"index.html", "balance.png", "spins.txt", "series.json", "sessions.json"}


def assert_whole_or_absent(out):
    """The sessions in the folder `out` are whole, or `out` is not there at all."""
    if out.exists():
        sessions = list(out.iterdir())
        assert sessions, "an empty folder was left"
        for folder in sessions:
            assert SESSION_FILES <= {p.name for p in folder.iterdir()}, folder


def run_in_batches(start, delays):
    """start(delay) -> (child, folder), a folder named after the delay; every child collected,
    BATCH of them at a time."""
    for at in range(0, len(delays), BATCH):
        children = [start(delay) for delay in delays[at : at + BATCH]]
        for child, folder in children:
            out, err = child.communicate(timeout=300)
            yield subprocess.CompletedProcess(child.args, child.returncode, out, err), folder


def hold_signal_supported():
    return (
        subprocess.run(["env", "--block-signal=INT", "true"], capture_output=True).returncode == 0
    )


@pytest.mark.skipif(not Path("/proc/self/exe").exists(), reason="needs /proc to see the exec")
@pytest.mark.skipif(
    os.name == "nt" or not hold_signal_supported(), reason="POSIX signals and GNU env"
)
def test_ctrl_c_during_the_interpreters_start_is_one_line(tmp_path, tall_heron):
    """./run's own route (sourced, without its build): the signal comes 0 to 45 ms after bash
    became the interpreter, in its start-up and imports, before any of the sandbox has run."""
    script = 'source "$1"; shift; prepare() { :; }; cmd_play "$@"'
    interpreter = os.path.realpath(sys.executable)

    def start(delay):
        folder = tmp_path / f"at-{delay:.3f}"
        folder.mkdir()
        child = subprocess.Popen(
            ["bash", "-c", script, "bash", str(ROOT / "run"), "--goal", "1", "--out", "s"],
            cwd=folder,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        while child.poll() is None:
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{child.pid}/exe") == interpreter:
                    break
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        return child, folder

    for done, folder in run_in_batches(start, [n / 1000 for n in range(0, 46, 3)]):
        assert_interrupted(done, folder)
        assert tree(folder) == [], folder


# The charts' drawing, interrupted a given time after it starts: a timer in the child itself.
TIMED_DRAWING = """
import os, signal, sys, threading
from sandbox import charts, interrupts, play
interrupts.install()
import Live_Graph
from sandbox.cli import main

def timed(draw):
    def drawing(*args, **kwargs):
        threading.Timer(float(sys.argv[1]), os.kill, (os.getpid(), signal.SIGINT)).start()
        return draw(*args, **kwargs)
    return drawing

charts.draw_grid_chart = timed(charts.draw_grid_chart)
Live_Graph.draw_balance_chart = timed(Live_Graph.draw_balance_chart)
sys.exit(main(sys.argv[2:]))
"""

DRAWN = {
    "grid": [*"grid --base-units 1,2 --goals 5,10 --chart c.png".split()],
    "play": ["play", "--goal", "1", "--out", "s"],  # the window draws it inside the strategy
}


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize("command", by_command(DRAWN))
def test_ctrl_c_inside_the_charts_drawing_is_one_line(tmp_path, request, command):
    strategy_for(request, command)
    no_browser = tmp_path / "bin"  # the page's screenshot would only make each run longer
    no_browser.mkdir()

    def start(delay):
        folder = tmp_path / f"at-{delay:.3f}"
        folder.mkdir()
        child = subprocess.Popen(
            [sys.executable, "-c", TIMED_DRAWING, str(delay), *DRAWN[command]],
            cwd=folder,
            env={**sandbox_environment(), "PATH": str(no_browser)},
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        return child, folder

    for done, folder in run_in_batches(start, [n / 100 for n in range(0, 24, 2)]):
        assert_interrupted(done, folder)
        assert_whole_or_absent(folder / "s")


# A library that Ctrl-C lands in may turn it into an exception of its own, as matplotlib's C++
# does ("incompatible function arguments", "Invalid bounding box"), or swallow it.
CONVERTED = """
import os, signal, sys, time
from matplotlib.figure import Figure
from sandbox.cli import main

save = Figure.savefig
interrupted = []

def savefig(self, *args, **kwargs):
    if interrupted:  # Ctrl-C came in the first drawing: a later one is the command's own
        return save(self, *args, **kwargs)
    interrupted.append(True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(30)
    except KeyboardInterrupt:
        if sys.argv[1] == "swallowed":
            return save(self, *args, **kwargs)
        raise {"TypeError": TypeError, "ValueError": ValueError}[sys.argv[1]](sys.argv[2])
    raise AssertionError("no interrupt came")

Figure.savefig = savefig
sys.exit(main(sys.argv[3:]))
"""


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize(
    "turned_into",
    [
        ("TypeError", "draw_path(): incompatible function arguments"),
        ("ValueError", "Invalid bounding box"),
        ("swallowed", ""),
    ],
)
@pytest.mark.parametrize("command", by_command(DRAWN))
def test_ctrl_c_that_a_library_turns_into_another_exception_is_one_line(
    tmp_path, request, command, turned_into
):
    strategy_for(request, command)
    done = subprocess.run(
        [sys.executable, "-c", CONVERTED, *turned_into, *DRAWN[command]],
        cwd=tmp_path,
        env={**sandbox_environment(), "PATH": str(tmp_path / "no-browser")},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert_interrupted(done, tmp_path)
    assert not (tmp_path / "s").exists()  # the session that did not end left no folder


# --- a step whose progress cannot be counted --------------------------------------------------


@pytest.mark.pure_python
def test_a_long_step_shows_its_seconds_and_a_short_one_nothing(capsys):
    from sandbox.progress import phase

    with phase("exact offline figure", True, delay=0.05, every=0.02):
        time.sleep(0.3)
    err = capsys.readouterr().err
    assert err.startswith("\rexact offline figure: ") and err.endswith("s, done\n")
    assert err.count("\n") == 1 and err.count("\r") >= 2  # refreshed on its one line

    with phase("exact offline figure", True, delay=5):
        pass
    with phase("exact offline figure", None, delay=0):  # standard error is no terminal here
        time.sleep(0.05)
    assert capsys.readouterr().err == ""


@pytest.mark.pure_python
def test_a_step_stopped_midway_ends_its_line_without_done(capsys):
    from sandbox.progress import phase

    with pytest.raises(KeyboardInterrupt), phase("solving", True, delay=0.02, every=0.02):
        time.sleep(0.2)
        raise KeyboardInterrupt
    err = capsys.readouterr().err
    assert err.startswith("\rsolving: ") and err.endswith("s\n") and "done" not in err


# --- the nearest playable base unit -----------------------------------------------------------


@pytest.mark.pure_python
@pytest.mark.parametrize("table_name", ["Riverside Roulette", "Salon Rouge", "Grand Roulette"])
@pytest.mark.parametrize("wanted", [0.01, 0.05, 0.3, 0.5, 1.3, 7, 49.99, 60, 3000.5, -2])
def test_the_nearest_playable_base_unit_plays_and_none_nearer_does(table_name, wanted):
    from emulated_host import catalogue

    from sandbox import options

    casino = "Northgate Casino" if table_name == "Grand Roulette" else CASINO
    table = catalogue.find_table(casino, table_name)
    nearest = options.nearest_base_unit(table, wanted, 100, 10, 50)
    assert options.base_unit_problem(table, nearest, 100, 10, 50) is None
    gap = abs(round(100 * nearest) - round(100 * wanted))
    for cents in range(max(1, round(100 * wanted) - gap + 1), round(100 * wanted) + gap):
        assert options.base_unit_problem(table, options.host_number(cents), 100, 10, 50)
    options.check_configuration(table, nearest, 100, 10, 50)  # what the refusal offers is taken


# --- charts a player reads right --------------------------------------------------------------

CANDIDATE_ROWS = [
    # base unit, scored, estimate, exact, 95% band, offline net, live "Won", live net
    (0.2, True, 59.01, 59.71, 58.75, 60.67, -3.68, 62.59, -1.90),
    (0.4, True, 60.65, 60.27, 59.31, 61.23, -3.23, 63.17, -1.66),
    (1, True, 55.37, 54.76, 53.78, 55.73, -2.22, 56.60, -1.17),
    (2, True, 56.05, 56.11, 55.14, 57.08, -1.84, 57.44, -0.96),
    (5, False, 0.0, None, None, None, None, 57.26, -0.71),
]
NAMES = ("base_unit", "affordable", "percentage", "exact", "low", "high", "net", "live")


def candidate_rows():
    return [dict(zip(NAMES, row[:-1]), live_net=row[-1]) for row in CANDIDATE_ROWS]


def drawn(figure):
    """The figure drawn with Agg, as it is saved: the renderer that places its artists."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    return canvas.get_renderer()


def legend_boxes(figure, renderer):
    found = [*figure.legends, *(a.get_legend() for a in figure.axes if a.get_legend())]
    return [legend.get_window_extent(renderer) for legend in found]


@pytest.mark.pure_python
def test_the_optimal_chart_keeps_its_legends_clear_of_the_data_on_honest_axes():
    from sandbox import charts

    figure = charts.success_figure(
        title="Tall Heron at Harbour Lights Casino, Salon Rouge, EUR",
        currency="EUR",
        candidates=candidate_rows(),
        chosen_index=1,
    )
    renderer = drawn(figure)
    top, bottom = figure.axes[:2]
    boxes = legend_boxes(figure, renderer)
    assert len(boxes) == 2
    data = [bar.get_window_extent(renderer) for bar in bottom.patches]  # the bars
    assert len(data) == 9  # four offline, five live
    data += [label.get_window_extent(renderer) for a in (top, bottom) for label in a.texts]
    data += [a.get_window_extent(renderer) for a in (top, bottom)]  # every plotted point too
    for box in boxes:
        assert not any(box.overlaps(d) for d in data), box
    # The chance of reaching the goal from 0; the net results' bars from 0, 0 in view.
    assert top.get_ylim()[0] == 0 and bottom.get_ylim()[0] < 0 < bottom.get_ylim()[1]
    # The base units are categories, evenly spaced, and no line joins one to the next.
    assert list(bottom.get_xticks()) == list(range(len(CANDIDATE_ROWS)))
    assert [t.get_text() for t in bottom.get_xticklabels()] == ["0.2", "0.4", "1", "2", "5"]
    joined = [line for line in top.get_lines() if line.get_linestyle() not in ("None", "")]
    assert joined == []


@pytest.mark.pure_python
def test_the_optimal_chart_keeps_the_labels_of_sure_wins_below_its_title():
    """Odds near 100%: their labels stand above the points, inside the axes and clear of the
    title, on an axis whose ticks stop at 100%."""
    from sandbox import charts

    rows = candidate_rows()
    for row in rows:
        row.update(live=99.99)
        if row["affordable"]:
            row.update(percentage=99.9, exact=99.97, low=99.8, high=100.0)
    figure = charts.success_figure(
        title="Tall Heron at Harbour Lights Casino, Salon Rouge, EUR",
        currency="EUR",
        candidates=rows,
        chosen_index=1,
    )
    renderer = drawn(figure)
    top = figure.axes[0]
    inside = top.get_window_extent(renderer)
    title = top.title.get_window_extent(renderer)
    labels = [label.get_window_extent(renderer) for label in top.texts]
    assert len(labels) == 9  # four exact figures, five live ones
    for label in labels:
        assert label.y1 <= inside.y1 and not label.overlaps(title), label
    assert max(top.get_yticks()) == 100


@pytest.mark.pure_python
def test_the_optimal_chart_draws_a_band_that_misses_its_exact_figure():
    from matplotlib.container import ErrorbarContainer

    from sandbox import charts

    # Near 100% the estimates' band is [100%, 100%], above the exact figure.
    rows = candidate_rows()
    rows[0].update(exact=99.999999, low=100.0, high=100.0)
    rows[1].update(exact=0.000001, low=0.0, high=0.01)
    figure = charts.success_figure(
        title="Tall Heron", currency="EUR", candidates=rows, chosen_index=1
    )
    drawn(figure)
    top = figure.axes[0]
    (band,) = [c for c in top.containers if isinstance(c, ErrorbarContainer)]
    spans = [sorted(y for _, y in segment) for segment in band.lines[2][0].get_segments()]
    expected = [[c["low"], c["high"]] for c in rows if c["exact"] is not None]
    assert [y for span in spans for y in span] == pytest.approx(sum(expected, []))
    (points,) = [line for line in top.get_lines() if line.get_marker() == "o"]
    assert list(points.get_ydata()) == [c["exact"] for c in rows if c["exact"] is not None]
    assert legend_texts(top.get_legend())[0].startswith("Offline progression: exact")


def marked(axes, gid):
    """The artists of `axes` that mark what `gid` names."""
    return [a for a in [*axes.collections, *axes.patches] if a.get_gid() == gid]


def legend_texts(legend):
    return [t.get_text() for t in legend.get_texts()]


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "chosen, best, least",
    [
        (1, 1, 4),  # the pick has the best live odds too
        (1, 3, 1),  # the pick loses least
        (2, 2, 2),  # all three on one candidate
        (0, 4, 4),  # one candidate, not scored, has both the best odds and the least loss
        (1, None, None),  # no live odds: only the pick
    ],
)
def test_the_optimal_chart_marks_the_pick_the_best_live_odds_and_the_least_loss(
    chosen, best, least
):
    from sandbox import charts

    rows = candidate_rows()
    figure = charts.success_figure(
        title="Tall Heron at Harbour Lights Casino, Salon Rouge, EUR",
        currency="EUR",
        candidates=rows,
        chosen_index=chosen,
        best_live_index=best,
        least_loss_index=least,
    )
    renderer = drawn(figure)
    top, bottom = figure.axes[:2]
    # The pick at the module's estimate, the best odds at the live "Won": side by side.
    (pick,) = marked(top, charts.PICK)
    assert pick.get_offsets().tolist() == [[chosen, rows[chosen]["percentage"]]]
    if best is None:
        assert marked(top, charts.BEST_LIVE) == []
    else:
        (square,) = marked(top, charts.BEST_LIVE)
        assert square.get_offsets().tolist() == [[best + 0.2, rows[best]["live"]]]
    # The least loss: the outline of that candidate's live bar, one bar and no other.
    outlined = marked(bottom, charts.LEAST_LOSS)
    if least is None:
        assert outlined == []
    else:
        (bar,) = outlined
        assert bar.get_x() + bar.get_width() / 2 == pytest.approx(least + 0.2)
        assert bar.get_height() == pytest.approx(rows[least]["live_net"])
        assert bar.get_linewidth() > max(b.get_linewidth() for b in bottom.patches if b != bar)
    # Each mark has its legend entry, and the legends stay clear of the data.
    top_legend, bottom_legend = top.get_legend(), bottom.get_legend()
    assert "The module's pick (its best estimate)" in legend_texts(top_legend)
    assert ('Best live odds of reaching the goal ("Won")' in legend_texts(top_legend)) == (
        best is not None
    )
    assert ("Least expected loss (live)" in legend_texts(bottom_legend)) == (least is not None)
    data = [bar.get_window_extent(renderer) for bar in bottom.patches]
    data += [label.get_window_extent(renderer) for a in (top, bottom) for label in a.texts]
    data += [a.get_window_extent(renderer) for a in (top, bottom)]
    for box in legend_boxes(figure, renderer):
        assert not any(box.overlaps(d) for d in data), box


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "chosen, best, least",
    [
        ((1, 2), (0, 0), (3, 1)),  # three cells
        ((1, 2), (3, 1), (3, 1)),  # the best odds and the least loss on one cell
        ((2, 1), (2, 1), (2, 1)),  # all three on one cell
        (None, (0, 0), (3, 2)),  # the chosen configuration off the grid
    ],
)
def test_the_grid_marks_the_chosen_the_best_live_odds_and_the_least_loss_on_both_maps(
    chosen, best, least
):
    from sandbox import charts

    figure = small_grid_figure(chosen=chosen, best=best, least=least)
    renderer = drawn(figure)
    maps = [a for a in figure.axes if a.images]
    assert len(maps) == 2
    for axes in maps:
        rings = marked(axes, charts.CHOSEN)
        assert [r.get_offsets().tolist() for r in rings] == (
            [] if chosen is None else [[list(chosen)]] * 2  # black in white
        )
        (outline,) = marked(axes, charts.BEST_LIVE)  # the whole cell
        assert outline.get_xy() == (best[0] - 0.5, best[1] - 0.5)
        assert (outline.get_width(), outline.get_height()) == (1, 1)
        (square,) = marked(axes, charts.LEAST_LOSS)  # inside its cell: seen within an outline
        size = square.get_width()
        assert 0 < size < 1 and square.get_height() == size
        assert square.get_xy() == pytest.approx((least[0] - size / 2, least[1] - size / 2))
        assert square.get_linestyle() != outline.get_linestyle()
    (legend,) = figure.legends
    assert legend_texts(legend) == [
        *([] if chosen is None else ["Circled: the chosen configuration (--base-unit, --goal)"]),
        'Outlined: the best live odds of reaching the goal ("Won")',
        "Dashed square: the least expected loss",
    ]
    box = legend.get_window_extent(renderer)
    assert not any(box.overlaps(axes.get_window_extent(renderer)) for axes in maps)


def test_the_charts_mark_what_the_reports_name(tmp_path, tall_heron, monkeypatch):
    """optimal and grid hand their charts the candidates and cells that their text and JSON
    name: the best live odds of reaching the goal and the least expected loss."""
    from sandbox import charts, commands

    drawn_with = {}
    for name in ("draw_success_chart", "draw_grid_chart"):
        monkeypatch.setattr(
            charts, name, lambda path, name=name, **kw: drawn_with.update({name: kw})
        )
    table = commands.Table.find(CASINO, "Salon Rouge", "EUR")
    amounts = commands.Amounts(None, 20, 3, 1.5)
    report = commands.run_optimal(
        table, amounts, seed=1, username="sandbox", chart=tmp_path / "optimal.png"
    )
    figure = drawn_with["draw_success_chart"]
    assert (figure["chosen_index"], figure["best_live_index"], figure["least_loss_index"]) == (
        report.chosen,
        report.best_live,
        report.least_loss,
    )
    assert report.best_live is not None and report.least_loss is not None
    report = commands.run_grid(
        table,
        commands.Amounts(0.4, 100, 10, 50),
        base_units=[0.2, 0.4, 1],
        goals=[5, 10],
        chart=tmp_path / "grid.png",
    )
    figure = drawn_with["draw_grid_chart"]
    assert (figure["chosen"], figure["best"], figure["least"]) == (
        (1, 1),
        report.best_won,
        report.least_loss,
    )
    assert report.best_won != report.least_loss  # two marks, on two cells


def grid_of(scale, rows=3, columns=4):
    return [[-scale * (1 + i + columns * j) for i in range(columns)] for j in range(rows)]


def small_grid_figure(scale=1, **marks):
    """The grid's figure over four base units and three goals, every cell a loss (grid_of)."""
    from sandbox import charts

    return charts.grid_figure(
        title="Tall Heron live sessions",
        currency="EUR",
        base_units=[0.1, 0.2, 0.5, 1],
        goals=[5, 10, 20],
        won=[[50 + r + c for c in range(4)] for r in range(3)],
        net=grid_of(scale),
        max_loss=50,
        **marks,
    )


@pytest.mark.pure_python
def test_the_grid_shows_losses_on_a_one_sided_scale_with_fixed_stated_limits():

    images = []
    for scale in (0.01, 1):  # two grids whose losses differ a hundredfold: the same limits
        figure = small_grid_figure(scale, chosen=(1, 2))
        renderer = drawn(figure)
        won, loss = [a.images[0] for a in figure.axes if a.images]
        images.append((won, loss))
        labels = " | ".join(a.get_xlabel() + a.get_ylabel() for a in figure.axes)
        assert "0 to 100" in labels and "0.01 to the loss limit 50" in labels  # stated
        plots = [a.get_window_extent(renderer) for a in figure.axes if a.images]
        for box in legend_boxes(figure, renderer):
            assert not any(box.overlaps(plot) for plot in plots)
    for won, loss in images:
        assert won.get_clim() == (0, 100)
        assert (loss.norm.vmin, loss.norm.vmax) == (0.01, 50)
    # One-sided: a larger loss is always a darker colour, and no colour reads as a gain.
    cmap, norm = images[0][1].get_cmap(), images[0][1].norm

    def luminance(loss):
        r, g, b, _ = cmap(norm(loss))
        return 0.2126 * r + 0.7152 * g + 0.0722 * b

    shades = [luminance(v) for v in (0.01, 0.1, 1, 10, 50)]
    assert shades == sorted(shades, reverse=True) and len(set(shades)) == len(shades)


@pytest.mark.pure_python
def test_a_chart_is_named_by_its_settings_and_no_run_overwrites_another(tmp_path):
    grid = ["grid", "--table", "Salon Rouge", "--base-units", "0.2,0.4", "--goals", "5"]
    first = sandbox(tmp_path, *grid, "--json")
    second = sandbox(tmp_path, *grid, "--initial-balance", "60", "--json")
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    charts = [Path(json.loads(done.stdout)["chart"]) for done in (first, second)]
    assert charts[0] != charts[1] and all(readable_png(chart) for chart in charts)
    assert charts[0].name.startswith("grid_salon-rouge_eur_100-50_0.2-0.4x2-")
    assert charts[1].name.startswith("grid_salon-rouge_eur_60-50_0.2-0.4x2-")


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "table, amounts, result, final, spins",
    [
        ("Salon Rouge", (0.2, 100, 10, 50), "Lost", 50.4, [0, 1, 2, 77]),
        ("Instant Roulette", (100, 3000, 300, 3000), "Table Limit", 2300, [0, 1, 7]),
        ("Riverside Roulette", (1, 100, 10, 50), "Tied", 100, [0]),
    ],
)
def test_the_balance_chart_names_table_amounts_currency_and_result(
    table, amounts, result, final, spins
):
    from sandbox import play

    base_unit, initial_balance, goal, max_loss = amounts
    options = play.PlayOptions(
        CASINO, table, "EUR", base_unit, initial_balance, goal, max_loss, seed=7
    )
    title = play.balance_title(options, result, final, spins).splitlines()
    assert title == [
        f"Tall Heron at {CASINO}, {table}, EUR",
        f"base unit {base_unit}, initial balance {initial_balance}, goal {goal}, loss limit "
        f"{max_loss}, seed 7",
        f"{result}: final balance {final:.2f} EUR after {spins[-1]} settled spins",
    ]
