"""What a command shows while it works: its exact figures before the module's own simulation,
a bar or a line for every step that takes time, and no line written over a bar's; and the
worker processes that solve independent computations side by side, against the same done in
the command's own process."""

from __future__ import annotations

import io
import os
import subprocess
import sys
import time
from concurrent.futures.process import BrokenProcessPool
from dataclasses import replace

import pytest
from support import sandbox_environment

from sandbox import commands, pool, progress
from sandbox.money import OutOfMemory
from sandbox.reports import Amounts

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)


def screen_lines(output: str) -> list:
    """What a terminal shows of output: per line, each carriage return going back to its start
    and the text after it written over what stood there."""
    shown = []
    for line in output.split("\n"):
        cells: list = []
        for segment in line.split("\r"):
            cells[: len(segment)] = segment
        shown.append("".join(cells).rstrip())
    return shown


def merged(folder, *args):
    """The sandbox's standard output and error as one terminal would show them: one stream."""
    return subprocess.run(
        [sys.executable, "-m", "sandbox", *args],
        cwd=folder,
        env=sandbox_environment(),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=600,
    )


@pytest.mark.parametrize(
    ("args", "line", "exact"),
    [
        (
            ["estimate", "--base-unit", "0.5", "--goal", "5", "--max-loss", "20"],
            "Please wait while calculating the probability ...",
            "Offline progression: base unit 0.5",
        ),
        (
            ["optimal", "--initial-balance", "10", "--goal", "1", "--max-loss", "4"]
            + ["--chart", "optimal.png"],
            "Please wait while calculating the optimal base unit ...",
            "Every candidate base unit at ",
        ),
    ],
)
def test_the_module_s_line_is_never_written_over_a_bar(tmp_path, tall_heron, args, line, exact):
    done = merged(tmp_path, *args, "--progress")
    assert done.returncode == 0, done.stdout
    shown = screen_lines(done.stdout.decode())  # as bytes: every carriage return kept
    assert line in shown  # the line alone on its own line, the bar taken away from under it
    at = shown.index(line)
    # The exact figures stand before it, the module's bar after it.
    assert any(s.startswith(exact) for s in shown[:at])
    assert any(s.startswith("simulating: 100%") for s in shown[at:])


def test_estimate_and_optimal_show_their_exact_figures_first(tmp_path, tall_heron, monkeypatch):
    """The text shown before the simulation is the report's exact part, whole, and the report's
    text is that part, then the rest: nothing is shown twice or lost."""
    table = commands.find_table("Harbour Lights Casino", "Riverside Roulette", "EUR")
    amounts = Amounts(0.5, 100, 5, 20)
    told = []

    def simulated(original):
        def run(*args, **kwargs):
            told.append("simulation")
            return original(*args, **kwargs)

        return run

    from sandbox import estimates, render

    for name in ("run_estimate", "run_optimal"):
        monkeypatch.setattr(estimates, name, simulated(getattr(estimates, name)))
    report = commands.run_estimate(
        table, amounts, seed=1, username="x", on_exact=lambda part: told.append(part)
    )
    assert told[1:] == ["simulation"] and told[0] is report.exact_part
    text = render.text(report)
    assert text == f"{render.exact_text(told[0])}\n{render.rest_text(report)}"
    assert "Tall_Heron_Percentage" not in render.exact_text(told[0])
    told.clear()
    report = commands.run_optimal(
        table,
        replace(amounts, base_unit=None),
        seed=1,
        username="x",
        chart=tmp_path / "o.png",
        on_exact=lambda part: told.append(part),
    )
    assert told[1:] == ["simulation"] and told[0] is report.exact_part
    part = render.exact_text(told[0])
    assert "Optimal base unit" not in part and "estimate" not in part.split("\n")[0]
    assert render.text(report) == f"{part}\n{render.rest_text(report)}"


def test_every_step_of_odds_shows_a_bar_or_a_line(monkeypatch, capsys):
    """With no quiet allowed, each of odds' steps shows: the ones whose progress is counted as
    a bar, the others as a line with their seconds; each ends on a line of its own."""
    monkeypatch.setattr(progress, "QUIET", 0.0)
    table = commands.find_table("Harbour Lights Casino", "Riverside Roulette", "EUR")
    commands.run_odds(table, Amounts(0.1, 1000, 100, 500), progress=True)
    err = capsys.readouterr().err
    shown = screen_lines(err)
    for step in ("laying out the states", "writing the equations", "proving the error bounds"):
        assert any(s.startswith(f"{step}: ") and s.endswith("s, done") for s in shown), step
    assert any(s.startswith("solving: 100%") for s in shown)
    assert any(s.startswith("exact figures: 100%") and "3/3" in s for s in shown)
    assert err.endswith("\n")
    capsys.readouterr()
    commands.run_odds(table, Amounts(0.1, 1000, 100, 500), progress=False)
    assert capsys.readouterr().err == ""  # and nothing without progress


def test_a_step_shows_once_the_command_has_been_quiet(monkeypatch, capsys):
    """A step shows its line after what is left of QUIET since the last progress shown, and
    leaves its time; a bar that closes counts as shown."""
    monkeypatch.setattr(progress, "QUIET", 0.05)
    progress._shown_now()
    with progress.phase("first", True, every=0.02):
        time.sleep(0.5)
    with progress.phase("second", True, every=0.02):
        pass  # shown nothing: the first ended just now
    err = capsys.readouterr().err
    assert "first: " in err and err.endswith(", done\n") and "second" not in err
    time.sleep(0.06)
    assert progress.quiet_delay() == 0.0
    bar = progress.progress_bar(3, "counting", " steps", True)
    bar.update(3)
    bar.close()
    assert 0.0 < progress.quiet_delay() <= 0.05  # the bar was shown: quiet starts again
    assert "counting: 100%" in capsys.readouterr().err


def test_lines_beside_a_bar_take_it_away_and_put_it_back(monkeypatch):
    err, out = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(sys, "stdout", out)
    bar = progress.progress_bar(10, "simulating", " sessions", True, delay=0.0)
    bar.update(1)
    before = err.getvalue()
    progress.beside_bars(lambda: out.write("a line\n"))
    after = err.getvalue()[len(before) :]
    bar.close()
    # Cleared (back to its start, blanks over it, back again), then drawn anew.
    cleared, drawn = after.split("\r", 2)[1:], after
    assert cleared[0].strip() == "" and "simulating:" in drawn
    assert out.getvalue() == "a line\n"


def _square(n):
    return n * n


def _fails(n):
    if n == 3:
        raise ValueError("three")
    return n


class _Unpicklable(Exception):
    def __init__(self, a, b):
        super().__init__(f"{a} and {b}")


def _fails_unpicklably(n):
    if n == 2:
        raise _Unpicklable(1, 2)
    if n == 3:
        raise OutOfMemory(10**9, 2**20)
    return n


def _dies(n):
    if n == 1:
        os._exit(9)  # as a worker killed for its memory would end
    time.sleep(0.01)
    return n


@pytest.mark.parametrize("workers", [1, 3])
def test_answers_come_for_every_item_whether_workers_or_not(workers):
    done = []
    got = dict(
        pool.answers(
            _square,
            range(10),
            workers=workers,
            weight=lambda n: n,
            meanwhile=lambda: done.append("meanwhile"),
        )
    )
    assert got == {n: n * n for n in range(10)} and done == ["meanwhile"]
    with pytest.raises(ValueError, match="three"):
        dict(pool.answers(_fails, range(6), workers=workers))


def test_a_worker_s_failure_reaches_the_command():
    """Raised as it was where it can be carried back (OutOfMemory, which the command line
    refuses with); else as a RuntimeError naming it; a worker that dies ends the work, and none
    leaves it waiting."""
    with pytest.raises(OutOfMemory, match="1000000000 cells"):
        dict(pool.answers(_fails_unpicklably, [3, 0, 1, 4], workers=2))
    with pytest.raises(RuntimeError, match="_Unpicklable: 1 and 2"):
        dict(pool.answers(_fails_unpicklably, [2, 0, 1, 4], workers=2))
    with pytest.raises(BrokenProcessPool):
        dict(pool.answers(_dies, range(8), workers=2))


def test_a_grid_row_is_the_same_from_a_worker(tmp_path):
    """The grid's rows, solved by workers, are the rows of the same solves done here, to the
    last bit."""
    table = commands.find_table("Harbour Lights Casino", "Salon Rouge", "EUR")
    amounts = Amounts(1, 100, 10, 50)
    rows = [(table, replace(amounts, goal=goal), (0.2, 1, 2.4)) for goal in (5, 10, 20, 30)]
    here = [commands.grid_row(row) for row in rows]
    there = dict(pool.answers(commands.grid_row, rows, workers=2))
    assert [there[n] for n in range(len(rows))] == here
