"""The sandbox's commands that weigh a configuration, run as a user runs them: estimate and
optimal beside the exact figures, odds and the bounds it prints, what a session costs beside flat
betting, and the grid."""

import json
import math
from fractions import Fraction

import pytest
import Wheel_Pilot
from emulated_host import catalogue
from support import (
    CASINO,
    TABLE,
    by_command,
    readable_png,
    sandbox,
    strategy_for,
)

from sandbox.cost import cost_of
from sandbox.exact_live import live_odds
from sandbox.figures import WORDS as OUTCOMES
from sandbox.solver import live_odds as live_figures

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)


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


@pytest.mark.parametrize(
    "table, amounts",
    [
        ("Instant Roulette", ["100", "3000", "300", "3000"]),  # exact; the colour maximum reached
        ("Salon Rouge", ["0.2", "100", "20", "50"]),  # floating point, with bounds
    ],
)
def test_estimate_leads_with_the_live_chance_and_its_table_limit_share(
    tmp_path, tall_heron, table, amounts
):
    """The chance a player meets at the table comes first, with the share of sessions that the
    colour maximum ends; the module's offline estimate follows, labelled as what the host
    shows."""
    names = ["--base-unit", "--initial-balance", "--goal", "--max-loss"]
    estimate = ["estimate", "--table", table, *(x for pair in zip(names, amounts) for x in pair)]
    found = catalogue.find_table(CASINO, table)
    given = [float(a) if "." in a else int(a) for a in amounts]
    exact = live_odds(
        *given, max_color=found.colour_limit, la_partage=found.la_partage, max_states=20000
    )
    done = sandbox(tmp_path, *estimate)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Please wait while calculating the probability ..."
    lead = lines[1]
    won, limit = (100 * float(exact.probabilities[w]) for w in ("Won", "Table Limit"))
    assert lead.startswith(f"Live chance of reaching the goal: {won:.2f}%")
    assert f"{limit:.2f}% of sessions end at the colour maximum" in lead or limit == 0
    assert lines[3].startswith("What the host shows (Tall_Heron_Percentage, ")
    report = json.loads(sandbox(tmp_path, *estimate, "--json").stdout)
    chance = report["live_chance"]
    for key, word in [("won", "Won"), ("table_limit", "Table Limit")]:
        gap = abs(Fraction(chance[key]["value"]) - exact.probabilities[word])
        assert gap <= chance[key]["bound"] + 1e-15, key
    assert report["host_shows"]["percentage"] == report["percentage"]
    assert report["host_shows"]["sessions"] == 10000
    if table == "Instant Roulette":
        assert chance["table_limit"]["value"] > 0.1 and chance["won"]["bound"] == 0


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
    assert lines[at + 2 : at + 4] == [
        "Flat betting of the base unit (a stake of 0.2 at every spin) under the same goal, loss "
        "limit and table:",
        f"  not computed: {lines[at].split('; ', 1)[1]}",
    ]
    # The best any system can do, and the baselines, keep the same limit of states.
    assert lines[at + 5].startswith("The best any system can do here: not computed, 550 ")
    assert lines[at + 5].endswith("; Tall Heron: no live odds")
    assert "flat betting of the best flat stake  not computed: more than" in lines[at + 9]
    assert lines[1].startswith(f"Live chance of reaching the goal: not computed, {refused}")
    # the offline figures stand without them
    assert lines[3].startswith("What the host shows (Tall_Heron_Percentage, the module's own")
    assert "Expected net result of one offline session: " in done.stdout
    report = json.loads(sandbox(tmp_path, *estimate, "--json").stdout)
    for key in ("live", "cost", "flat", "live_chance"):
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
    # The live chance leads; the module's own figure follows, as what the host shows.
    assert lines[2].startswith("Live chance of reaching the goal: ")
    host = "What the host shows (the success percentage of Tall_Heron_Optimal_Base_Unit): "
    assert lines[3].startswith(host)
    percentage = float(lines[3].removeprefix(host).split("%")[0])
    assert 0 < percentage <= 100
    assert lines[4] == (
        "(Tall_Heron_Optimal_Base_Unit's pick: the best estimate of reaching the goal over "
        "10000 simulated offline sessions)"
    )
    assert lines[5].startswith(("The pick is within its estimates' noise: ", "The pick stands"))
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
    # The pick's live chance leads; the module's figure is what the host shows.
    pick = next(c for c in candidates if c["base_unit"] == report["base_unit"])
    assert report["live_chance"]["won"]["value"] == pick["live"]["probabilities"]["Won"]
    assert (
        report["live_chance"]["table_limit"]["value"]
        == (pick["live"]["probabilities"]["Table Limit"])
    )
    assert report["host_shows"]["percentage"] == report["percentage"]
    # The exact rankings, beside the noisy pick.
    exact = [c["exact"]["probability"] if c["exact"] else None for c in candidates]
    assert report["exact_ranking"] == {
        "live": [
            candidates[i]["base_unit"] for i in sorted(range(len(won)), key=lambda i: -won[i])
        ],
        "offline": [
            candidates[i]["base_unit"]
            for i in sorted(
                (i for i, p in enumerate(exact) if p is not None), key=lambda i: -exact[i]
            )
        ],
    }
    noise = report["noise"]
    runner = max(
        (c for c in candidates if c["affordable"] and c is not pick), key=lambda c: c["percentage"]
    )
    assert noise["runner_up"] == runner["base_unit"]
    assert noise["gap"] == pytest.approx(pick["percentage"] - runner["percentage"])
    assert noise["within_noise"] == (noise["gap"] <= 2 * noise["standard_error"])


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
            ("average_rest", exact.average_rest),
            ("average_lost_session", exact.average_lost),
            ("average_tied_session", exact.average_tied),
            ("average_table_limit_session", exact.average_table_limit),
            ("probability_losing_more_than_half_the_loss_limit", exact.deep_loss),
            ("expected_spins", exact.spins),
        ]:
            shown = report[name]
            if figure is None:  # no session ends with the word
                assert shown is None, name
                continue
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
    # Each goal's chances are weighed against its own: the best and the least loss per row.
    units = [0.2, 0.4, 1]

    def best_of(row):
        return max(range(3), key=lambda j: row[j])

    best = [(best_of(row), i) for i, row in enumerate(report["won"])]
    least = [(best_of(row), i) for i, row in enumerate(report["expected_net"])]
    assert best[0] != best[1]  # goal 5 has its best odds elsewhere than goal 10
    for i, entry in enumerate(report["per_goal"]):
        assert entry["best_live_odds"] == units[best[i][0]]
        assert entry["least_expected_loss"] == units[least[i][0]]
    # The chosen goal's row names the configuration's rivals.
    assert report["best_live_odds"] == {"base_unit": units[best[1][0]], "goal": 10}
    assert report["least_expected_loss"] == {"base_unit": units[least[1][0]], "goal": 10}
    text = sandbox(tmp_path, *args).stdout
    assert "Chosen (marked): base unit 0.4, goal 10" in text
    under = "Best live odds of reaching the goal under the chosen goal 10: base unit"
    assert f"{under} {units[best[1][0]]}: " in text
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
                marks = {"*": (j, i) == (1, 1), "^": (j, i) in best, "$": (j, i) in least}
                assert "".join(m for m, on in marks.items() if on) == shown.lstrip("+-.0123456789")
                value = float(shown.rstrip("*^$"))
                assert value == pytest.approx(scale * report[figure][i][j], abs=0.005)
        del lines[0]
    assert "The chosen configuration, base unit 0.4, goal 10," in text
    rows = lines[lines.index(next(x for x in lines if x.startswith("Per goal, the base unit"))) :]
    for i, goal in enumerate(report["goals"]):
        row = rows[2 + i].split()
        assert row[0] == str(goal)
        assert (row[1], row[4]) == (str(units[best[i][0]]), str(units[least[i][0]]))
        assert float(row[2]) == pytest.approx(100 * report["won"][i][best[i][0]], abs=0.005)


def _searched(*scores):
    """An optimal search's result from its candidates' scores (None: not affordable)."""
    from sandbox.estimates import Candidate, Optimal

    candidates = [
        Candidate(unit, score is not None, 0.0 if score is None else score, None)
        for unit, score in zip([0.1, 0.2, 0.5, 1, 2, 5], scores)
    ]
    best = max(range(len(scores)), key=lambda i: (candidates[i].percentage, -i))
    return Optimal(candidates[best].base_unit, candidates[best].percentage, candidates, [], 0), best


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "scores, runner_up, within",
    [
        # the default search: 0.2 above 0.1 by 0.77 points, 1.28 standard errors of the gap
        ((75.99, 76.76, 68.69, 69.83, 69.68, 74.30), 0, True),
        ((63.76, 64.33, 70.07, 71.34, 72.06, 74.93), 4, False),  # 2.87 points: 4.6 errors
        ((50.0, 50.0, None), 1, True),  # a tie: the first of the best is picked
        ((None, 100.0, 100.0), 2, True),  # no noise at all, and no gap
        ((None, 100.0, 99.0), 2, False),  # no gap is within no noise
    ],
)
def test_the_pick_is_weighed_against_the_noise_of_the_runner_up(scores, runner_up, within):
    from sandbox.commands import NOISE_ERRORS, pick_noise

    optimal, chosen = _searched(*scores)
    noise = pick_noise(optimal, chosen)
    assert noise.runner_up == runner_up
    assert noise.gap == pytest.approx(scores[chosen] - scores[runner_up])
    p, q = scores[chosen] / 100, scores[runner_up] / 100
    error = 100 * math.sqrt((p * (1 - p) + q * (1 - q)) / 10000)
    assert noise.standard_error == pytest.approx(error)
    assert noise.within is within and noise.errors == NOISE_ERRORS


@pytest.mark.pure_python
def test_a_pick_alone_has_no_runner_up():
    from sandbox.commands import pick_noise

    optimal, chosen = _searched(None, 60.0, None)
    noise = pick_noise(optimal, chosen)
    assert (noise.runner_up, noise.gap, noise.within) == (None, None, False)


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "chosen, goal, per_row, at_goal",
    [
        # the smallest goal has the best chance over all, but every row has its own best
        ((1, 1), 10, [0, 2, None], (2, 1)),
        ((2, 0), 5, [2, 2, None], (2, 0)),  # a tie in the chosen row goes to the chosen cell
        (None, 10, [0, 2, None], (2, 1)),  # the base unit off the grid: its goal's row still
        (None, 30, [0, 2, None], None),  # the goal off the grid
        (None, 20, [0, 2, None], None),  # a row without figures
    ],
)
def test_the_grid_weighs_each_goal_s_chances_against_its_own(chosen, goal, per_row, at_goal):
    from sandbox.commands import best_per_row, chosen_goal_cell

    won = [[0.9, 0.8, 0.9], [0.5, 0.6, 0.7], [None, None, None]]
    assert best_per_row(won, chosen) == per_row
    assert chosen_goal_cell(per_row, [5, 10, 20], goal) == at_goal
