"""Long sandbox commands as they run: their lines reaching a pipe as they are printed, the
progress of a step that cannot be counted, and Ctrl-C ending every command with one line and
status 130 wherever it lands (the interpreter's start, a chart's drawing, a library that turns it
into another exception, a table that never takes a chip)."""

import contextlib
import itertools
import json
import os
import signal
import subprocess
import sys
import time
from fractions import Fraction
from pathlib import Path

import pytest
from support import (
    ROOT,
    by_command,
    readable_png,
    sandbox,
    sandbox_environment,
    strategy_for,
    tree,
)

from sandbox import solver
from sandbox.exact_live import live_odds
from sandbox.figures import WORDS as OUTCOMES

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)


@pytest.mark.skipif(os.name == "nt", reason="POSIX signals")
def test_lines_reach_a_pipe_when_they_are_printed(tmp_path, tall_heron):
    child = started(tmp_path, LONG["estimate"][:-1])  # a long estimate, no progress bar
    try:
        # The exact figures, then the module's line, each as soon as it is there: the session
        # is still simulating when they have come.
        lines = iter(child.stdout.readline, "")
        assert next(lines).startswith("Live chance of reaching the goal: ")
        shown = list(itertools.takewhile(lambda line: not line.startswith("Please wait"), lines))
        assert any(line.startswith("Offline progression: base unit ") for line in shown)
        assert shown[-1] == "\n"
        assert child.poll() is None  # still simulating: the line came before the work ended
    finally:
        child.kill()
        child.communicate()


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
import os, signal, sys, threading, time
from sandbox import charts, interrupts, play
interrupts.install()
import Live_Graph
from sandbox.cli import main

armed = []

def timed(draw):
    # The first drawing is drawn again and again until the Ctrl-C lands inside one, however fast
    # this machine draws; one that is swallowed lets the command end normally after the bound.
    def drawing(*args, **kwargs):
        if armed:
            return draw(*args, **kwargs)
        armed.append(True)
        threading.Timer(float(sys.argv[1]), os.kill, (os.getpid(), signal.SIGINT)).start()
        bound = time.monotonic() + 20
        result = draw(*args, **kwargs)
        while time.monotonic() < bound:
            result = draw(*args, **kwargs)
        return result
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


# Ctrl-C in matplotlib's import, where its font module (ft2font) makes its enums at start-up: cut
# short there, the module's C++ would keep Python objects that the process's exit frees after the
# interpreter has gone, a segfault after the one line. The signal comes from the child itself, as
# that start-up makes its first enum; no other comes, so status 130 says it came.
IN_FONTS_START = """
import enum, os, signal, sys
from sandbox.cli import main

make = enum.EnumType.__call__
sent = []

def making(cls, value, names=None, *args, **kwargs):
    if not sent and names is not None and kwargs.get("module") == "matplotlib.ft2font":
        sent.append(True)
        os.kill(os.getpid(), signal.SIGINT)
    return make(cls, value, names, *args, **kwargs)

assert "matplotlib" not in sys.modules
enum.EnumType.__call__ = making
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name == "nt", reason="POSIX signals")
@pytest.mark.parametrize("command", by_command(DRAWN))
def test_ctrl_c_inside_matplotlibs_start_is_one_line(tmp_path, request, command):
    strategy_for(request, command)
    done = subprocess.run(
        [sys.executable, "-c", IN_FONTS_START, *DRAWN[command]],
        cwd=tmp_path,
        env={**sandbox_environment(), "PATH": str(tmp_path / "no-browser")},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert_interrupted(done, tmp_path)
    assert not (tmp_path / "s").exists()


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
