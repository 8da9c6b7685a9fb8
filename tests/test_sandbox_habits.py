"""The sandbox's command-line habits: the name it is called by in usage and errors, --version,
suggestions for a misspelt command, options that belong to another command, a reader that goes
away (| head), and Ctrl-C while the package is still being imported."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)

ROOT = Path(__file__).resolve().parent.parent


def environment(**extra):
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), *paths]), **extra}
    env.pop("SANDBOX_PROG", None) if "SANDBOX_PROG" not in extra else None
    return env


def sandbox(folder, *args, **extra):
    return subprocess.run(
        [sys.executable, "-m", "sandbox", *args],
        cwd=folder,
        env=environment(**extra),
        capture_output=True,
        text=True,
        timeout=300,
    )


def run_play(folder, *args):
    """`./run play ARGS` as ./run runs it, without its build."""
    script = 'source "$1"; shift; prepare() { :; }; cmd_play "$@"'
    return subprocess.run(
        ["bash", "-c", script, "bash", str(ROOT / "run"), *args],
        cwd=folder,
        env=environment(),
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "args, stream, first",
    [
        (["--help"], "stdout", "usage: ./run play [-h]"),
        (["odds", "--help"], "stdout", "usage: ./run play odds [-h]"),
        (["--goal", "-1"], "stderr", "./run play: error: argument --goal: -1: "),
        (["odds", "--goal", "-1"], "stderr", "./run play odds: error: argument --goal: -1: "),
    ],
    ids=["help", "odds-help", "default-command", "odds"],
)
def test_usage_and_errors_name_the_sandbox_as_it_was_called(tmp_path, args, stream, first):
    through_run = run_play(tmp_path, *args)
    assert getattr(through_run, stream).startswith(first), through_run.stderr
    plain = sandbox(tmp_path, *args)
    assert getattr(plain, stream).startswith(first.replace("./run play", "python -m sandbox"))


@pytest.mark.pure_python
def test_the_top_level_help_says_where_plays_options_are(tmp_path):
    done = run_play(tmp_path, "--help")
    assert done.returncode == 0
    assert "play's own options: ./run play play --help" in " ".join(done.stdout.split())


def test_version_gives_the_packages_version_and_the_modules_build(tmp_path):
    import importlib.metadata
    import importlib.util

    done = sandbox(tmp_path, "--version")
    assert done.returncode == 0 and done.stderr == ""
    lines = done.stdout.splitlines()
    assert lines[0] == f"tall-heron {importlib.metadata.version('tall-heron')}"
    for name, line in zip(["Tall_Heron", "Add_strategy_Tall_Heron"], lines[1:], strict=True):
        assert line.startswith(f"{name}: built ") and " UTC, " in line
        assert line.endswith(importlib.util.find_spec(name).origin)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "args, message",
    [
        (["odd"], "invalid choice: 'odd' (choose from "),
        (["optimum"], "(did you mean optimal?)"),
        (["gird", "--goal", "5"], "(did you mean grid?)"),
        (
            ["odds", "--seed", "3"],
            "python -m sandbox odds: error: argument --seed: does not apply ",
        ),
        (["optimal", "--base-unit", "1"], "optimal: error: argument --base-unit: does not apply "),
        (["grid", "--goals", "1e13"], "grid: error: argument --goals: 10000000000000.0: "),
        (["grid", "--base-units", "2e12"], "grid: error: argument --base-units: 2000000000000"),
        (["grid", "--goals", "5,5"], "argument --goals: 5 twice in '5,5': each amount once"),
        (["grid", "--goals", "5,5.0"], "argument --goals: 5.0 twice in '5,5.0'"),
        (["grid", "--goals", "1,,2"], "argument --goals: an empty amount between commas in"),
        (["grid", "--base-units", "1,"], "argument --base-units: an empty amount between"),
        (["--to-addr", "not an email"], "--to-addr: 'not an email': not an e-mail address ("),
        (["--to-addr", "a@b..c"], "argument --to-addr: 'a@b..c': not an e-mail address"),
        (["--to-addr", "@example.org"], "argument --to-addr: '@example.org': not an e-mail"),
        (["--to-addr", "a@b, c@d"], "argument --to-addr: 'a@b, c@d': not an e-mail address"),
    ],
)
def test_refusals_name_the_option_given_and_say_why(tmp_path, args, message):
    done = sandbox(tmp_path, *args)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    assert message in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.pure_python
def test_an_address_with_a_plus_and_subdomains_is_taken(tmp_path):
    done = sandbox(tmp_path, "--to-addr", "first.last+tag@mail.example.org", "--help")
    assert done.returncode == 0


@pytest.mark.skipif(os.name == "nt", reason="POSIX pipes and signals")
def test_a_reader_that_goes_away_ends_the_output_quietly_and_keeps_the_session(
    tmp_path, tall_heron
):
    """`| head -3`: the lines it read, then nothing more, no message; the session finishes and
    its folder stays, and the status is the one a shell shows for a tool SIGPIPE ended."""
    child = subprocess.Popen(
        [sys.executable, "-m", "sandbox", "--no-live-stats", "--out", "s"],
        cwd=tmp_path,
        env=environment(PATH=str(tmp_path)),  # no browser: its screenshot only takes longer
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    lines = [child.stdout.readline() for _ in range(3)]
    child.stdout.close()
    with child.stderr:
        err = child.stderr.read()
    assert child.wait(timeout=300) == 128 + signal.SIGPIPE, err
    assert lines[0].startswith(b"Session folder: ") and err == b""
    (session,) = (tmp_path / "s").iterdir()
    files = {p.name for p in session.iterdir()}
    assert {"index.html", "balance.png", "spins.txt", "series.json", "settings.json"} <= files


# What `python -m` does, with the Ctrl-C landing once the package's own first lines ran and
# before its __main__ did: the signal is sent right after `import sandbox`.
EARLY_INTERRUPT = """
import os, runpy, signal, sys
sys.argv[:] = ["-m", *sys.argv[1:]]
sys.orig_argv = [sys.executable, "-m", "sandbox", *sys.argv[1:]]
import sandbox
os.kill(os.getpid(), signal.SIGINT)
runpy._run_module_as_main("sandbox")
"""


@pytest.mark.pure_python
@pytest.mark.skipif(not hasattr(signal, "pthread_sigmask"), reason="POSIX signal masks")
def test_ctrl_c_while_the_package_is_imported_is_one_line_and_130(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", EARLY_INTERRUPT, "--help"],
        cwd=tmp_path,
        env=environment(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (130, "sandbox: interrupted\n"), done.stderr


@pytest.mark.pure_python
def test_importing_the_package_elsewhere_leaves_ctrl_c_alone(tmp_path):
    code = "import signal, sandbox; print(signal.SIGINT in signal.pthread_sigmask(0, []))"
    done = subprocess.run(
        [sys.executable, "-c", code], env=environment(), capture_output=True, text=True
    )
    assert done.stdout == "False\n", done.stderr


def limited_address_space(size):
    import resource

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (size, size))

    return limit


@pytest.mark.pure_python
@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads /proc")
@pytest.mark.parametrize(
    "amounts",
    [["1e6", "1e6", "1e6", "0.1"], ["2e5", "2e5", "2e5", "0.1"]],
    ids=["1e6", "2e5"],
)
def test_a_raised_max_states_beyond_the_address_space_is_refused_in_one_line(tmp_path, amounts):
    """Under a 3 GB address-space limit, before the grid is laid out."""
    from support import without_sanitizers

    balance, loss, goal, unit = amounts
    done = subprocess.run(
        [sys.executable, "-m", "sandbox", "odds", "--max-states", "300000000", "--no-progress"]
        + ["--initial-balance", balance, "--max-loss", loss, "--goal", goal, "--base-unit", unit],
        cwd=tmp_path,
        env={**without_sanitizers(), **environment()},
        preexec_fn=limited_address_space(3 * 2**30),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (done.returncode, done.stdout) == (2, ""), done.stderr[-3000:]
    assert done.stderr.startswith(
        "python -m sandbox odds: error: argument --max-states: 300000000: these amounts' money "
    )
    assert "more than the" in done.stderr and done.stderr.count("\n") == 1, done.stderr


def exact_expected_spins(base_unit, initial_balance, goal, max_loss):
    """The expected spins of one offline session, in Fractions, over every state the rules'
    model reaches (balances only grow from one progression to the next: no state repeats)."""
    import functools
    from fractions import Fraction

    from model import offline

    @functools.cache
    def spins(state):
        if not offline.offline_goes_on(state, initial_balance, goal, max_loss):
            return Fraction(0)
        moves = offline.offline_moves(state, base_unit)
        return 1 + sum(Fraction(pockets, 37) * spins(after) for pockets, after in moves)

    return spins(offline.offline_start(base_unit, initial_balance))


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts",
    [(1, 100, 10, 50), (2, 150, 30, 149), (5, 500, 100, 300), (1, 40, 39, 7), (3, 9, 1, 9)],
)
def test_the_expected_spins_of_a_session_are_the_rules_own(amounts):
    from sandbox.duration import expected_spins

    assert expected_spins(*amounts) == pytest.approx(
        float(exact_expected_spins(*amounts)), rel=1e-9
    )


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "args, length",
    [
        (
            [
                "estimate",
                *"--initial-balance 1e6 --goal 1e6 --max-loss 1e6 --base-unit 0.1".split(),
            ],
            "about 85 minutes (10000 sessions of 8.49 million spins on average)",
        ),
        (
            [
                "estimate",
                *"--initial-balance 1e12 --goal 1e12 --max-loss 1e12 --base-unit 0.1".split(),
            ],
            "about 107 years",
        ),
        (
            ["optimal", *"--initial-balance 1e6 --goal 1e6 --max-loss 1e6".split()],
            "about 2.7 hours",
        ),
        (
            [
                "estimate",
                *"--initial-balance 3000 --goal 3000 --max-loss 3000 --base-unit 0.1".split(),
                "--max-seconds",
                "5",
            ],
            "about 18 seconds",
        ),
    ],
    ids=["1e6", "1e12", "optimal-1e6", "lowered-bound"],
)
def test_a_simulation_longer_than_its_bound_is_refused_saying_how_long(tmp_path, args, length):
    done = sandbox(tmp_path, *args)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr
    command, bound = (
        args[0],
        args[args.index("--max-seconds") + 1] if "--max-seconds" in args else "600",
    )
    assert done.stderr.startswith(
        f"python -m sandbox {command}: error: argument --max-seconds: {bound}: the module's "
        f"simulation of these amounts takes {length}"
    ), done.stderr
    assert "raise --max-seconds" in done.stderr and done.stderr.count("\n") == 1


def test_a_raised_bound_lets_the_simulation_run(tmp_path, tall_heron):
    args = "estimate --initial-balance 500 --goal 500 --max-loss 500 --base-unit 0.1 --json"
    refused = sandbox(tmp_path, *args.split(), "--max-seconds", "1")
    assert refused.returncode == 2 and "takes about 3 seconds" in refused.stderr, refused.stderr
    done = sandbox(tmp_path, *args.split(), "--max-seconds", "60", "--max-states", "1")
    assert done.returncode == 0, done.stderr
