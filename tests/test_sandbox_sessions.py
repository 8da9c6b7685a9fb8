"""play --sessions: many seeded live sessions in one run folder, their spread beside the exact
figures of the same configuration, and each session played again alone from its seed."""

import json
import math
from fractions import Fraction
from pathlib import Path

import pytest
from support import readable_png, sandbox

from sandbox import commands, distribution, observed, play, render
from sandbox.figures import WORDS
from sandbox.reports import Amounts, PlaySettings

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)

# Short sessions, so that many of them play in seconds.
QUICK = ["--goal", "5", "--max-loss", "20", "--no-live-stats"]


def run_json(folder, *args):
    done = sandbox(folder, "play", *QUICK, *args, "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def without_folders(entry: dict) -> dict:
    return {k: v for k, v in entry.items() if k != "folder"}


def test_a_run_reproduces_and_each_session_plays_again_alone(tmp_path, tall_heron):
    first = run_json(tmp_path, "--sessions", "3", "--seed", "7")
    again = run_json(tmp_path, "--sessions", "3", "--seed", "7")
    assert first["run_folder"] != again["run_folder"]
    assert [without_folders(e) for e in first["each"]] == [
        without_folders(e) for e in again["each"]
    ]
    assert [e["seed"] for e in first["each"]] == [7, 8, 9]
    assert (
        first["first_seed"] == 7 and first["seed_rule"] == "session i plays seed first_seed + i - 1"
    )

    # Session 2 is `play --seed 8`, file by file.
    alone = run_json(tmp_path, "--seed", "8")
    second = Path(first["each"][1]["folder"])
    assert second.parent == Path(first["run_folder"]) and second.name == "session-2_seed8"
    single = Path(alone["session_folder"])
    for name in ("spins.txt", "series.json"):
        assert (second / name).read_bytes() == (single / name).read_bytes(), name
    settings = json.loads((second / "settings.json").read_text())
    assert settings.pop("session") == 2 and settings.pop("sessions") == 3
    assert settings == json.loads((single / "settings.json").read_text())
    assert without_folders(first["each"][1]) == {
        "session": 2,
        "seed": 8,
        "result": alone["result"],
        "net": alone["net"],
        "settled_spins": alone["series"][0][-1],
        "stop_reason": alone["stop_reason"],
        **{k: alone[k] for k in ("total_staked", "largest_stake", "largest_drawdown")},
        **{k: alone[k] for k in ("drawdown_from", "drawdown_to", "table_seconds")},
    }


def test_sessions_agree_with_the_exact_figures_of_odds(tmp_path, tall_heron):
    sessions = 60
    report = run_json(tmp_path, "--sessions", str(sessions), "--seed", "3")
    odds = sandbox(tmp_path, "odds", "--goal", "5", "--max-loss", "20", "--json")
    assert odds.returncode == 0, odds.stderr
    exact = json.loads(odds.stdout)

    results = report["results"]
    assert list(results) == list(WORDS)
    assert sum(r["sessions"] for r in results.values()) == sessions
    counts = {w: sum(1 for e in report["each"] if e["result"] == w) for w in WORDS}
    for word, figures in results.items():
        assert figures["sessions"] == counts[word]
        assert figures["exact"] == pytest.approx(exact["probabilities"][word], abs=1e-12)
        assert not figures["impossible"]
        assert abs(figures["errors"]) < 3, (word, figures)
        p = figures["exact"]
        assert figures["standard_error"] == pytest.approx((p * (1 - p) / sessions) ** 0.5)
    net = report["net"]
    assert net["exact"] == pytest.approx(exact["expected_net"], abs=1e-9)
    assert net["mean"] == pytest.approx(sum(e["net"] for e in report["each"]) / sessions)
    assert abs(net["errors"]) < 3 and net["standard_error_from"] == "exact"
    assert (net["mean"] - net["exact"]) / net["standard_error"] == pytest.approx(net["errors"])

    # The percentiles of the nets against the exact distribution's, and its worst case.
    shape = distribution.session_net(1, 100, 5, 20, max_color=2500, la_partage=False)
    nets = sorted(round(e["net"] * 100) for e in report["each"])
    assert [row["percent"] for row in report["percentiles"]] == [5, 25, 50, 75, 95]
    for row in report["percentiles"]:
        q = row["percent"]
        exact_cents = shape.quantile(Fraction(q, 100))
        assert round(row["exact_percentile"] * 100) == exact_cents
        assert round(row["observed"] * 100) == nets[math.ceil(sessions * q / 100) - 1]
        below = sum(1 for n in nets if n <= exact_cents)
        assert row["sessions_at_or_below"] == below
        at_or_below = shape.probability(lambda c, at=exact_cents: c <= at)
        assert row["exact"] == pytest.approx(float(at_or_below))
        assert not row["impossible"] and abs(row["errors"]) < 3, row
    worst = report["worst_case"]
    assert round(worst["net"] * 100) == shape.cents[0] <= nets[0]
    assert worst["sessions"] == nets.count(shape.cents[0])
    assert not worst["impossible"] and abs(worst["errors"]) < 3


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "count, sessions, p, errors, impossible",
    [
        (30, 100, 0.3, 0.0, False),
        (40, 100, 0.3, 0.1 / (0.21 / 100) ** 0.5, False),
        (0, 50, 0, 0.0, False),  # never happens, and never did
        (1, 50, 0, None, True),  # never happens, yet did
        (50, 50, 1, 0.0, False),
        (49, 50, Fraction(1), None, True),
    ],
)
def test_a_chance_is_weighed_in_standard_errors(count, sessions, p, errors, impossible):
    against = observed.chance(count, sessions, p)
    assert against.impossible is impossible
    assert against.errors == (None if errors is None else pytest.approx(errors))


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "values, q, expected",
    [
        ([3, 1, 2, 4], 25, 1),  # the least value with a quarter at or below it
        ([3, 1, 2, 4], 50, 2),
        ([3, 1, 2, 4], 51, 3),
        ([3, 1, 2, 4], 95, 4),
        ([7], 5, 7),
        ([-5, -5, 10, 10, 10], 40, -5),
        ([-5, -5, 10, 10, 10], 41, 10),
    ],
)
def test_a_percentile_of_sessions_is_taken_as_the_exact_distribution_takes_it(values, q, expected):
    assert observed.percentile(values, q) == expected
    # The same reading of a distribution whose every value weighs the same.
    shape = distribution.NetDistribution(
        tuple(sorted(set(values))),
        tuple(Fraction(values.count(v), len(values)) for v in sorted(set(values))),
        states=1,
    )
    assert shape.quantile(Fraction(q, 100)) == expected


def test_a_sample_spread_is_exact_until_its_root():
    assert observed.sample_spread([1, 3]) == pytest.approx(2**0.5)
    assert observed.sample_spread([10**12 + 1, 10**12 + 3]) == pytest.approx(2**0.5)
    assert observed.spread_of([-1, 1], [Fraction(1, 2)] * 2) == 1


def test_the_summary_sums_up_every_session_and_the_folder_keeps_them(tmp_path, tall_heron):
    report = run_json(tmp_path, "--sessions", "12", "--seed", "40", "--table", "Salon Rouge")
    each = report["each"]
    for name in ("largest_drawdown", "total_staked", "largest_stake", "settled_spins"):
        values = [e[name] for e in each]
        figure = report[name]
        assert figure["mean"] == pytest.approx(sum(values) / len(values)), name
        assert figure["largest"] == max(values), name
        at = each[figure["session"] - 1]
        assert at[name] == max(values) and at["seed"] == figure["seed"], name
    nets = [e["net"] for e in each]
    assert (report["net"]["worst"]["net"], report["net"]["best"]["net"]) == (min(nets), max(nets))

    run = Path(report["run_folder"])
    assert run.name.endswith("_seed40_12-sessions") and run.parent == tmp_path / "sessions"
    inner = sorted(p.name for p in run.iterdir() if p.is_dir())
    assert inner == [f"session-{i:02d}_seed{39 + i}" for i in range(1, 13)]
    for entry in each:
        folder = Path(entry["folder"])
        names = {p.name for p in folder.iterdir()}
        assert names == {
            "balance.png",
            "spins.txt",
            "series.json",
            "sessions.json",
            "report_001.eml",
            "settings.json",
        }
        assert readable_png(folder / "balance.png")
        record = json.loads((folder / "sessions.json").read_text())[-1]
        assert record[7] == entry["result"]
    # The page is registered once, for the run; the summary is kept beside the sessions.
    assert (run / "index.html").read_text().count("Tall Heron</option>") == 1
    assert json.loads((run / "summary.json").read_text()) == report
    assert (run / "summary.txt").read_text().startswith("Played 12 sessions of Tall Heron at ")
    assert not [p for p in run.rglob(".*")]  # no temporary left


def test_sessions_print_the_summary_alone_with_a_progress_bar_on_its_own_line(tmp_path, tall_heron):
    done = sandbox(tmp_path, "play", *QUICK, "--sessions", "4", "--progress")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    run = Path(lines[-3].removeprefix("Run folder: "))
    assert (tmp_path / run / "summary.txt").read_text() == done.stdout
    assert lines[0].startswith("Played 4 sessions of Tall Heron at Harbour Lights Casino")
    assert lines[1].startswith("Seeds 2024 to 2027: session i plays seed 2024 + i - 1")
    table = lines[lines.index("") + 3 :]
    assert [row.split()[0] for row in table[:4]] == ["Won", "Lost", "Tied", "Table"]
    assert table[4].startswith("  mean net")
    assert any(line.startswith("Largest drawdown: mean ") for line in lines)
    assert not [line for line in lines if line[:5].strip().isdigit()]  # no spin lines
    # The bar is the last of standard error, its line ended, and nothing wrote over it.
    assert done.stderr.endswith("\n")
    last = done.stderr.rstrip("\n").split("\n")[-1].split("\r")[-1]
    assert last.startswith("sessions: 100%") and "4/4" in last

    quiet = sandbox(tmp_path, "play", *QUICK, "--sessions", "2")
    assert quiet.returncode == 0 and quiet.stderr == "", quiet.stderr  # no terminal, no bar


def test_without_exact_figures_the_sessions_stand_alone(tmp_path, tall_heron):
    done = sandbox(tmp_path, "play", *QUICK, "--sessions", "1", "--max-states", "5")
    assert done.returncode == 0, done.stderr
    assert "\nExact figures: none, the money process of these amounts has more than 5 states" in (
        done.stdout
    )
    assert "Largest gap" not in done.stdout
    mean = next(line for line in done.stdout.splitlines() if line.startswith("  mean net"))
    assert mean.split()[-1] == "-"

    # One session has no spread of its own: the exact distribution's weighs its net.
    report = run_json(tmp_path, "--sessions", "1")
    assert report["net"]["standard_deviation"] is None
    assert report["net"]["standard_error_from"] == "exact" and report["net"]["errors"] is not None
    assert report["results"]["Won"]["errors"] is not None


def test_a_run_that_does_not_finish_leaves_no_folder(tmp_path, tall_heron):
    table = commands.find_table("Harbour Lights Casino", "Riverside Roulette", "EUR")
    settings = PlaySettings(table, Amounts(1, 100, 5, 20), seed=1, live_stats=False, out=tmp_path)
    played = []

    def fails(run):
        played.extend(run.outcomes)
        raise OSError(28, "No space left on device", str(run.folder / "summary.json"))

    with pytest.raises(OSError):
        play.play_sessions(
            settings,
            tall_heron,
            2,
            spin_log=render.spin_log,
            finish=fails,
            progress=False,
        )
    assert len(played) == 2 and list(tmp_path.iterdir()) == []
