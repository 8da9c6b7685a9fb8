"""The sandbox's command line, run as a user runs it (a fresh interpreter in a scratch folder):
help on every command, refusals in one line that name the option and its value with exit status
2 and nothing written, the tables by name in any case, the amounts at the limits, and paths from
the caller's folder."""

import json
import subprocess
import sys
from pathlib import Path

import pytest
from support import (
    ROOT,
    by_command,
    permission_bits_bind,
    readable_png,
    run_again_without_override_powers,
    runs_again_for_root,
    sandbox,
    sandbox_environment,
    strategy_for,
    tree,
)

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)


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
    [
        ["--help"],
        ["odds", "--help"],
        ["grid", "--goal", "-1"],
        ["play", "--tabel", "x"],
        ["play", "--sessions", "10001"],
    ],
    ids=["help", "odds-help", "refusal", "misspelt-option", "sessions-refused"],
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
        # The spread over many sessions.
        (["odds", "--sessions", "0"], "argument --sessions: must be at least 1, not 0"),
        (["odds", "--sessions", "100001"], "argument --sessions: 100001: at most 100,000"),
        (
            ["odds", "--bankroll", "20"],
            "argument --bankroll: 20: must cover at least one session's loss limit (50)",
        ),
        (["odds", "--bankroll", "inf"], "argument --bankroll: not a finite amount: 'inf'"),
        (["odds", "--bankroll", "1e308"], "argument --bankroll: 1e+308: the sandbox takes"),
        (
            ["odds", "--sessions", "60000"],
            "argument --sessions: 60000: 60000 sessions of these amounts span 2,460,001 points",
        ),
        (
            ["odds", "--sessions", "9000", "--bankroll", "500"],
            "argument --sessions: 9000: the bankroll's walk over 9000 sessions",
        ),
        # Many sessions in one run.
        (["play", "--sessions", "0"], "argument --sessions: must be at least 1, not 0"),
        (["--sessions", "-3"], "argument --sessions: must be at least 1, not -3"),
        (["play", "--sessions", "two"], "argument --sessions: not a whole number: 'two'"),
        (
            ["play", "--sessions", "10001"],
            "argument --sessions: 10001: at most 10,000 sessions in one run",
        ),
        (
            ["play", "--max-states", "500"],
            "argument --max-states: 500: only --sessions weighs sessions against the exact",
        ),
        (["play", "--sessions", "3", "--out", "afile"], "argument --out: 'afile': not a folder"),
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
        "estimate",
        ["--chart", "c.png"],
        "argument --chart: does not apply to {command} (an option of optimal, odds, grid)",
    ),
    (
        "estimate play",
        ["--bankroll", "500"],
        "argument --bankroll: does not apply to {command} (an option of odds)",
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
