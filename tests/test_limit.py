"""The best any way of staking can do, and the fair baselines: the dynamic programme against an
independent policy iteration in exact rationals on small games, against bold play's known
recursion where bold play is optimal, within its proven bound; the limit at or above the
strategy's live chance and every baseline; the baselines' ranking against the live solvers."""

import json
import os
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest
from emulated_host import catalogue

from sandbox import baselines, limit
from sandbox.solver import live_odds

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes with numpy, whose Windows wheel ends the process under wine 8 (it "
    "calls crealf, which wine's C runtime lacks)"
)

P, Q, Z = Fraction(18, 37), Fraction(19, 37), Fraction(1, 37)
CATALOGUE = {t.name: t for c in catalogue.CASINOS.values() for t in c.tables.values()}


def table_of(name):
    t = CATALOGUE[name]
    return {"chips": t.chips, "max_color": t.colour_limit, "la_partage": t.la_partage}


def best(initial, goal, max_loss, *, chips, max_color, la_partage, max_states=10**6):
    return limit.best_chance(
        initial,
        goal,
        max_loss,
        chips=chips,
        max_color=max_color,
        la_partage=la_partage,
        max_states=max_states,
    )


# --- an independent solution in exact rationals ---------------------------------------------------


def _solve_exact(matrix, rhs):
    """Gauss-Jordan elimination in Fractions."""
    n = len(rhs)
    a = [row[:] + [rhs[i]] for i, row in enumerate(matrix)]
    for c in range(n):
        pivot = next(r for r in range(c, n) if a[r][c] != 0)
        a[c], a[pivot] = a[pivot], a[c]
        for r in range(n):
            if r != c and a[r][c] != 0:
                f = a[r][c] / a[c][c]
                a[r] = [x - f * y for x, y in zip(a[r], a[c])]
    return [a[i][n] / a[i][i] for i in range(n)]


def exact_best(start, goal, max_loss, *, chips, max_color, la_partage):
    """The best chance of reaching the goal, by policy iteration in exact rationals over every
    stake that the chips make: a solver of its own, over balances in whole cents (all amounts
    here are int cents)."""
    target, floor = start + goal, start - max_loss
    chips = sorted(chips, reverse=True)

    def valid(s):
        left = s
        for c in chips:
            left %= c
        return left == 0 and s <= max_color

    def half(s):  # what the zero gives back, as the table settles it: round(0.5 * s, 2)
        return round(round(0.5 * (s / 100), 2) * 100)

    balances = list(range(floor, target))
    index = {b: i for i, b in enumerate(balances)}
    actions = {b: [s for s in range(1, b - floor + 1) if valid(s)] for b in balances}

    def outcomes(b, s):
        if not la_partage:
            return [(P, b + s), (Q, b - s)]
        return [(P, b + s), (P, b - s), (Z, b - s + half(s))]

    def value_of(values, x):
        return Fraction(1) if x >= target else values[index[x]]

    policy = {b: (acts[-1] if acts else None) for b, acts in actions.items()}
    while True:
        n = len(balances)
        matrix = [[Fraction(0)] * n for _ in range(n)]
        rhs = [Fraction(0)] * n
        for b in balances:
            i = index[b]
            matrix[i][i] += 1
            if policy[b] is None:
                continue
            for p, x in outcomes(b, policy[b]):
                if x >= target:
                    rhs[i] += p
                else:
                    matrix[i][index[x]] -= p
        values = _solve_exact(matrix, rhs)
        changed = False
        for b in balances:
            current = values[index[b]]
            for s in actions[b]:
                q = sum(p * value_of(values, x) for p, x in outcomes(b, s))
                if q > current:
                    current, policy[b], changed = q, s, True
        if not changed:
            return values[index[start]]


def in_money(*amounts_in_cents):
    return [c / 100 for c in amounts_in_cents]


@pytest.mark.parametrize(
    "start, goal, max_loss, chips, max_color, la_partage",
    [
        (6, 3, 6, (1,), 100, False),  # plain red and black, fortune 6 of 9
        (5, 2, 5, (1,), 2, False),  # a colour maximum of 2
        (7, 5, 7, (1,), 3, False),
        (8, 6, 8, (2,), 100, True),  # La Partage: a zero gives half the stake back
        (9, 7, 9, (2,), 4, True),  # and a colour maximum
        (10, 7, 10, (2, 5), 100, False),  # stakes of 1 and 3 cannot be made
        (9, 5, 4, (1,), 100, False),  # a loss limit below the balance
        (12, 9, 12, (2, 6), 8, True),
    ],
)
def test_limit_matches_exact_policy_iteration(start, goal, max_loss, chips, max_color, la_partage):
    exact = exact_best(
        start, goal, max_loss, chips=chips, max_color=max_color, la_partage=la_partage
    )
    got = best(
        *in_money(start, goal, max_loss),
        chips=in_money(*chips),
        max_color=max_color / 100,
        la_partage=la_partage,
    )
    assert abs(Fraction(got.chance) - exact) <= Fraction(got.bounds["chance"])
    assert got.bounds["chance"] < 1e-9


# --- bold play's recursion ------------------------------------------------------------------------


def bold_recursion(fortune: Fraction) -> Fraction:
    """Bold play's chance in red and black from a fraction of the goal: p Q(2x) below a half,
    p + q Q(2x - 1) from it (Dubins and Savage, chapter 5)."""
    if fortune >= 1:
        return Fraction(1)
    if fortune <= 0:
        return Fraction(0)
    if fortune < Fraction(1, 2):
        return P * bold_recursion(2 * fortune)
    return P + Q * bold_recursion(2 * fortune - 1)


@pytest.mark.parametrize("fortune, power", [(1, 3), (3, 3), (5, 4), (11, 4), (100, 8), (77, 10)])
def test_bold_play_is_optimal_in_red_and_black(fortune, power):
    """Whole units, the goal a power of two, no limit: bold play is optimal and its chance is
    the recursion's."""
    whole = 2**power
    got = best(fortune, whole - fortune, fortune, chips=(1,), max_color=whole, la_partage=False)
    exact = bold_recursion(Fraction(fortune, whole))
    assert abs(Fraction(got.chance) - exact) <= Fraction(got.bounds["chance"])
    assert got.policy == limit.BOLD_PLAY
    assert got.stake == min(fortune, whole - fortune)


def test_the_limit_costs_what_bold_play_costs():
    """From 1 of 4 units bold play stakes 1, then 2: won with p^2, else lost; the expected net,
    staked amount and spins follow by hand."""
    got = best(1, 3, 1, chips=(1,), max_color=100, la_partage=False)
    assert got.chance == pytest.approx(float(P * P), abs=1e-15)
    assert got.net == pytest.approx(float(P * P * 3 - (1 - P * P) * 1), abs=1e-12)
    assert got.staked == pytest.approx(float(1 + P * 2), abs=1e-12)
    assert got.spins == pytest.approx(float(1 + P), abs=1e-12)


def test_la_partage_and_the_colour_maximum_move_the_limit():
    plain = best(100, 10, 50, chips=(0.2, 1, 5), max_color=5000, la_partage=False)
    partage = best(100, 10, 50, chips=(0.2, 1, 5), max_color=5000, la_partage=True)
    capped = best(100, 10, 50, chips=(0.2, 1, 5), max_color=2, la_partage=False)
    assert partage.chance > plain.chance  # half back on a zero: a kinder game
    assert capped.chance < plain.chance  # a maximum of 2 keeps bold play from its stakes
    assert capped.spins > plain.spins


# --- the native loops against their numpy and scipy statement ---------------------------------


def game_of(table, initial, goal, max_loss, **changes):
    where = {**table_of(table), **changes}
    return limit.game(initial, goal, max_loss, **where), limit.cents(initial) + limit.cents(goal)


# Bold play and the optimum part at La Partage tables (Salon Rouge 100/10/50: 82.64%, not bold
# play); the colour maximum makes lines of equal stakes; chips of 0.2 leave stakes of odd tenths
# out; a loss limit below the balance; a session that never reaches the goal's stake.
NATIVE_CASES = [
    ("Salon Rouge", 100, 10, 50, {}),
    ("Salon Rouge", 100, 20, 100, {}),
    ("Salon Rouge", 250, 100, 200, {"max_color": 7}),
    ("Riverside Roulette", 100, 10, 50, {}),
    ("Riverside Roulette", 300, 200, 150, {"max_color": 20}),
    ("Instant Roulette", 1000, 100, 500, {}),
    ("Grand Roulette", 3000, 1000, 2000, {"max_color": 300}),
]


@pytest.mark.parametrize("table, initial, goal, max_loss, changes", NATIVE_CASES)
def test_the_native_limit_is_the_numpy_one(table, initial, goal, max_loss, changes):
    where = {**table_of(table), **changes}
    native = best(initial, goal, max_loss, **where)
    reference = limit.best_chance(initial, goal, max_loss, **where, max_states=10**6, native=False)
    assert native.policy == reference.policy
    assert native.stake == reference.stake
    for figure in ("chance", "net", "staked", "spins"):
        both = native.bounds[figure] + reference.bounds[figure]
        assert abs(getattr(native, figure) - getattr(reference, figure)) <= both, figure
        assert native.bounds[figure] < 1e-7 * max(1.0, abs(getattr(native, figure)))
    if (table, initial, goal, max_loss, changes) == NATIVE_CASES[0]:
        assert native.policy == limit.OPTIMAL
        assert f"{100 * native.chance:.2f}" == "82.64"


def _some_policy(g, target, seed):
    """Bold play with a third of its balances staking some other stake that fits."""
    rng = np.random.default_rng(seed)
    policy = limit.bold_policy(g, target)
    fits = np.searchsorted(g.stakes, np.arange(g.n), side="right") - 1
    other = (rng.random(g.n) < 1 / 3) & (fits >= 0)
    policy[other] = (rng.random(g.n) * (fits + 1)).astype(np.int64)[other]
    return policy


@pytest.mark.parametrize("seed", [None, 1, 2])
@pytest.mark.parametrize("table, initial, goal, max_loss, changes", NATIVE_CASES)
def test_the_native_evaluation_and_check_are_the_numpy_ones(
    table, initial, goal, max_loss, changes, seed
):
    g, target = game_of(table, initial, goal, max_loss, **changes)
    policy = limit.bold_policy(g, target) if seed is None else _some_policy(g, target, seed)
    native, native_error = limit.evaluate(g, policy, native=True)
    reference, reference_error = limit.evaluate(g, policy, native=False)
    scale = np.maximum(np.abs(reference).max(axis=0), 1.0)
    assert (np.abs(native - reference) <= 1e-11 * scale).all()
    assert (native_error < 1e-12 * scale).all() and (reference_error < 1e-12 * scale).all()
    # The check of the same chances finds the same better stakes with the same Q.
    chance = reference[:, limit.CHANCE]
    found, found_reference = (limit.improvements(g, chance, native=n) for n in (True, False))
    np.testing.assert_array_equal(found[0], found_reference[0])
    np.testing.assert_array_equal(found[1], found_reference[1])
    np.testing.assert_allclose(found[2], found_reference[2], rtol=0, atol=1e-13)
    assert found[3] == pytest.approx(found_reference[3], rel=1e-9, abs=1e-15)
    if seed is not None:
        assert len(found[0])  # a policy staking at random has better stakes to find


@pytest.mark.parametrize("table, initial, goal, max_loss, changes", NATIVE_CASES[:3])
def test_the_chances_swept_alone_are_those_swept_with_the_rest(
    table, initial, goal, max_loss, changes
):
    """Policy iteration sweeps the chances alone until its last policy: they come out bit for bit
    as with every figure swept, the others are left as they were, and sweeping those afterwards
    gives the reference's figures."""
    g, target = game_of(table, initial, goal, max_loss, **changes)
    bold = limit.bold_policy(g, target)
    guess, _ = limit.evaluate(g, bold)
    policy = _some_policy(g, target, 1)
    full, full_error = limit.evaluate(g, policy, guess)
    chance, _ = limit.evaluate(g, policy, guess, figures=limit.CHANCE_ONLY)
    np.testing.assert_array_equal(chance[:, limit.CHANCE], full[:, limit.CHANCE])
    np.testing.assert_array_equal(chance[:, limit.NET :], guess[:, limit.NET :])
    rest, error = limit.evaluate(g, policy, chance, figures=limit.ALL_FIGURES & ~limit.CHANCE_ONLY)
    np.testing.assert_array_equal(rest[:, limit.CHANCE], full[:, limit.CHANCE])
    reference, _ = limit.evaluate(g, policy, native=False)
    scale = np.maximum(np.abs(reference).max(axis=0), 1.0)
    assert (np.abs(rest - reference) <= 1e-11 * scale).all()
    assert (error < 1e-12 * scale).all()
    assert error[limit.CHANCE] == full_error[limit.CHANCE]


def test_unsettled_sweeps_are_finished_by_scipy(monkeypatch):
    """Where the native sweeps do not settle within their budget, BiCGSTAB (or LU) finishes from
    where they stopped, and the residual is taken afresh."""
    g, target = game_of("Instant Roulette", 1000, 100, 500, max_color=20)
    policy = limit.bold_policy(g, target)
    reference, _ = limit.evaluate(g, policy, native=False)
    monkeypatch.setattr(limit, "_NATIVE_SWEEPS", 1)
    finished = []
    real = limit._finish
    monkeypatch.setattr(limit, "_finish", lambda *a: finished.append(1) or real(*a))
    values, error = limit.evaluate(g, policy, native=True)
    assert finished
    scale = np.maximum(np.abs(reference).max(axis=0), 1.0)
    assert (np.abs(values - reference) <= 1e-11 * scale).all()
    assert (error < 1e-12 * scale).all()


def test_the_native_check_finds_what_a_stake_by_stake_search_finds():
    """Every stake at every balance weighed one by one: the best that beats the bar, the first
    of equals, at every balance."""
    g, target = game_of("Salon Rouge", 30, 9, 20, max_color=4)
    chance, _ = limit.evaluate(g, _some_policy(g, target, 3))
    chance = chance[:, limit.CHANCE]
    extended = np.concatenate([chance, np.ones(int(g.stakes[-1]) + 1)])
    i, a, q, _ = limit.improvements(g, chance)
    expected = {}
    for x in range(g.n):
        s, d = g.stakes[g.stakes <= x], g.zero_loss[g.stakes <= x]
        if not len(s):
            continue
        qs = 18 * extended[x + s] + 18 * chance[x - s] + chance[x - d]
        k = int(np.argmax(qs))
        if qs[k] > 37 * chance[x] + limit._TOLERANCE:
            expected[x] = (k, qs[k])
    assert list(i) == sorted(expected) and len(i) > 10
    assert [int(k) for k in a] == [expected[x][0] for x in i]
    np.testing.assert_allclose(q, [expected[x][1] for x in i], rtol=0, atol=1e-13)


def _native_arguments():
    g, target = game_of("Salon Rouge", 100, 10, 50)
    policy = limit.bold_policy(g, target)
    arrays = limit._native_policy(g, policy)
    return g, arrays


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda a: {**a, "stake": a["stake"].astype(np.int32)}, TypeError, "int64 array"),
        (lambda a: {**a, "stake": a["stake"] + 1}, ValueError, "stake must fit each balance"),
        (lambda a: {**a, "zero_loss": a["zero_loss"][1:]}, ValueError, "one entry per balance"),
        (lambda a: {**a, "zero_loss": a["stake"] + 1}, ValueError, "between 0 and the stake"),
        (lambda a: {**a, "loss_weight": 19}, ValueError, "37 pockets"),
        (lambda a: {**a, "start": -1}, ValueError, "start must be 0 or more"),
        (lambda a: {**a, "values": np.zeros((3, 4))}, ValueError, "4 figures per balance"),
        (lambda a: {**a, "values": np.zeros((len(a["stake"]), 4))[:, ::-1]}, TypeError, "C-contig"),
        (lambda a: {**a, "settled": float("nan")}, ValueError, "settled must be 0 or more"),
        (lambda a: {**a, "figures": 0}, ValueError, "at least one of the 4 figures"),
        (lambda a: {**a, "figures": 16}, ValueError, "at least one of the 4 figures"),
    ],
)
def test_the_native_evaluation_refuses_what_it_cannot_index(change, error, message):
    import sandbox_limit

    g, arrays = _native_arguments()
    arguments = change(
        {
            **arrays,
            "values": np.zeros((g.n, 4)),
            "sweeps": 10,
            "settled": 1e-15,
            "rounding": 0.0,
            "figures": limit.ALL_FIGURES,
        }
    )
    with pytest.raises(error, match=message):
        sandbox_limit.evaluate(**arguments)


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda a: {**a, "stakes": a["stakes"][::-1].copy()}, "stakes must ascend from 1"),
        (lambda a: {**a, "stakes": a["stakes"][:0]}, "stakes must hold a stake"),
        (lambda a: {**a, "zero_loss": a["zero_loss"][1:]}, "one entry per stake"),
        (lambda a: {**a, "zero_loss": a["stakes"] + 1}, "between 0 and the stake"),
        (lambda a: {**a, "best": a["best"][1:]}, "one entry per balance"),
        (lambda a: {**a, "zero_weight": 2}, "37 pockets"),
        (lambda a: {**a, "stakes": a["stakes"] * 2**40}, "within 2\\*\\*40 units"),
    ],
)
def test_the_native_check_refuses_what_it_cannot_index(change, message):
    import sandbox_limit

    g, _ = _native_arguments()
    arguments = change(
        {
            "chance": np.zeros(g.n),
            "stakes": g.stakes,
            "zero_loss": g.zero_loss,
            "loss_weight": g.loss_weight,
            "zero_weight": g.zero_weight,
            "tolerance": 1e-13,
            "best": np.zeros(g.n, dtype=np.int64),
            "best_q": np.zeros(g.n),
        }
    )
    with pytest.raises(ValueError, match=message):
        sandbox_limit.check(**arguments)


# --- the limit against the strategy and the baselines -------------------------------------------


CONFIGURATIONS = [
    ("Riverside Roulette", 1, 100, 10, 50),
    ("Riverside Roulette", 5, 100, 10, 50),
    ("Riverside Roulette", 0.5, 200, 40, 100),
    ("Salon Rouge", 1, 100, 10, 50),
    ("Salon Rouge", 5, 100, 20, 100),
    ("Instant Roulette", 1, 100, 30, 80),
    ("Grand Roulette", 1, 100, 10, 50),
    ("Grand Roulette", 2, 300, 100, 200),
]


@pytest.mark.parametrize("table, base_unit, initial, goal, max_loss", CONFIGURATIONS)
def test_no_way_of_staking_beats_the_limit(table, base_unit, initial, goal, max_loss):
    t = table_of(table)
    got = best(initial, goal, max_loss, **t)
    ceiling = got.chance + got.bounds["chance"]
    colour = {"max_color": t["max_color"], "la_partage": t["la_partage"]}
    strategy = live_odds(base_unit, initial, goal, max_loss, **colour)
    flat = live_odds(base_unit, initial, goal, max_loss, **colour, flat=True)
    stake, chance = baselines.best_flat_stake(initial, goal, max_loss, **t)
    best_flat = live_odds(stake, initial, goal, max_loss, **colour, flat=True)
    one = baselines.one_bet(initial, goal, max_loss, **t)
    for odds in (strategy, flat, best_flat):
        assert float(odds.probabilities["Won"]) <= ceiling
    assert float(one.chance) <= ceiling
    assert float(flat.probabilities["Won"]) <= chance + 1e-12
    assert float(best_flat.probabilities["Won"]) == pytest.approx(chance, abs=1e-12)


@pytest.mark.parametrize("table", ["Riverside Roulette", "Salon Rouge"])
def test_the_flat_ranking_agrees_with_the_live_solver(table):
    t = table_of(table)
    stakes, chances = baselines.flat_chances(100, 10, 50, **t)
    assert len(stakes) == (500 if table == "Riverside Roulette" else 250)
    for k in (0, 7, 49, 99, len(stakes) - 1):
        odds = live_odds(
            baselines.host_number(int(stakes[k])),
            100,
            10,
            50,
            max_color=t["max_color"],
            la_partage=t["la_partage"],
            flat=True,
        )
        assert float(odds.probabilities["Won"]) == pytest.approx(chances[k], abs=1e-12)


def test_one_bet_of_the_goal():
    plain = baselines.one_bet(100, 10, 50, **table_of("Riverside Roulette"))
    assert (plain.stake, plain.chance, plain.net, plain.staked) == (10, P, -Fraction(10, 37), 10)
    partage = baselines.one_bet(100, 10, 50, **table_of("Salon Rouge"))
    assert partage.net == -Fraction(5, 37)  # the zero gives 5 back
    odd = baselines.one_bet(100, 10.1, 50, **table_of("Salon Rouge"))  # chips of 0.2
    assert odd.stake == 10.2


# --- refusals -----------------------------------------------------------------------------------


def test_refusals():
    with pytest.raises(limit.TooLarge, match="6000 balances, more than 5000"):
        best(1000, 100, 500, **table_of("Instant Roulette"), max_states=5000)
    with pytest.raises(limit.Unsolvable, match="no stake"):
        best(100, 10, 50, chips=(0.1, 1), max_color=0.05, la_partage=False)
    assert best(100, 10, 0.05, **table_of("Riverside Roulette")).chance == 0  # no first bet
    with pytest.raises(limit.Unsolvable, match="fair bet"):
        best(1, 0.1, 0.5, chips=(0.01,), max_color=5, la_partage=True)
    with pytest.raises(limit.Unsolvable, match="within the colour maximum"):
        baselines.one_bet(5000, 3000, 5000, **table_of("Riverside Roulette"))
    with pytest.raises(limit.Unsolvable, match="within the loss limit"):
        baselines.one_bet(100, 60, 50, **table_of("Riverside Roulette"))


# --- in the commands: beside the strategy's live chance ------------------------------------------


def sandbox(folder, *args):
    root = Path(__file__).resolve().parent.parent
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return subprocess.run(
        [sys.executable, "-m", "sandbox", *args],
        cwd=folder,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(root), *paths])},
        capture_output=True,
        text=True,
        timeout=600,
    )


@pytest.mark.parametrize("table", ["Riverside Roulette", "Salon Rouge"])
def test_odds_shows_the_limit_beside_the_live_chance(tmp_path, tall_heron, table):
    args = ["odds", "--table", table, "--base-unit", "5"]
    report = json.loads(sandbox(tmp_path, *args, "--json").stdout)
    t = table_of(table)
    expected = best(100, 10, 50, **t)
    got = report["best_any_system"]
    assert got["chance"] == pytest.approx(expected.chance, abs=1e-12)
    assert got["policy"] == expected.policy
    assert got["expected_spins"] == pytest.approx(expected.spins, abs=1e-9)
    assert got["chance"] >= report["probabilities"]["Won"]
    flats = report["baselines"]
    flat = live_odds(
        5, 100, 10, 50, max_color=t["max_color"], la_partage=t["la_partage"], flat=True
    )
    assert flats["flat_base_unit"]["chance"]["value"] == pytest.approx(
        float(flat.probabilities["Won"]), abs=1e-12
    )
    stake, chance = baselines.best_flat_stake(100, 10, 50, **t)
    assert flats["flat_best_stake"]["stake"] == stake
    assert flats["flat_best_stake"]["chance"]["value"] == pytest.approx(chance, abs=1e-12)
    assert flats["one_bet_of_the_goal"]["chance"] == pytest.approx(18 / 37)
    text = sandbox(tmp_path, *args).stdout.splitlines()
    line = next(x for x in text if x.startswith("The best any system can do here: "))
    won = report["probabilities"]["Won"]
    assert line == (
        f"The best any system can do here: {100 * expected.chance:.2f}% ({expected.policy}); "
        f"Tall Heron: {100 * won:.2f}%"
    )
    rows = text[text.index("Fair baselines under the same goal, loss limit and table:") + 2 :][:3]
    assert rows[0].startswith("  flat betting of the base unit, 5 ")
    assert rows[1].startswith(f"  flat betting of the best flat stake, {stake} ")
    assert f"{100 * chance:.2f}%" in rows[1]
    assert rows[2].startswith("  one bet of the goal, 10 ") and "48.65%" in rows[2]


def test_the_limit_of_sixty_thousand_balances_is_computed(tmp_path, tall_heron):
    """The goal of 1000 on 10000 at a table of 0.10 chips: 60,000 balances, proven as small
    games are; the same chance as the same game at a hundredth of the amounts."""
    args = ["--initial-balance", "10000", "--goal", "1000", "--max-loss", "5000"]
    report = json.loads(sandbox(tmp_path, "odds", "--base-unit", "5", *args, "--json").stdout)
    got = report["best_any_system"]
    small = best(100, 10, 50, **table_of("Riverside Roulette"))
    assert got["policy"] == limit.BOLD_PLAY
    assert got["chance"] == pytest.approx(small.chance, abs=1e-9)
    assert got["expected_spins"] == pytest.approx(small.spins, abs=1e-6)
    refused = sandbox(tmp_path, "odds", "--base-unit", "5", *args, "--max-states", "50000")
    line = next(x for x in refused.stdout.splitlines() if x.startswith("The best any system"))
    assert "not computed, 60,000 balances, more than the --max-states 50,000" in line


def test_estimate_optimal_and_grid_carry_the_limit(tmp_path, tall_heron):
    limit_now = best(100, 10, 50, **table_of("Riverside Roulette"))
    estimate = json.loads(sandbox(tmp_path, "estimate", "--json").stdout)
    assert estimate["best_any_system"]["chance"] == pytest.approx(limit_now.chance, abs=1e-12)
    optimal = sandbox(tmp_path, "optimal")
    assert optimal.returncode == 0, optimal.stderr
    lines = optimal.stdout.splitlines()
    line = next(x for x in lines if x.startswith("The best any system can do here: "))
    assert line.endswith(" (its best live odds, base unit 0.2)")
    head = next(x for x in lines if x.lstrip().startswith("base unit  net result"))
    assert "flat Won" in head  # flat betting's chance wherever its net is shown
    grid = sandbox(tmp_path, "grid", "--goals", "5,10", "--base-units", "1,2", "--json")
    assert grid.returncode == 0, grid.stderr
    per_goal = json.loads(grid.stdout)["per_goal"]
    assert [g["goal"] for g in per_goal] == [5, 10]
    assert per_goal[1]["best_any_system"]["chance"] == pytest.approx(limit_now.chance, abs=1e-12)
    assert per_goal[0]["best_any_system"]["chance"] > per_goal[1]["best_any_system"]["chance"]
    text = sandbox(tmp_path, "grid", "--goals", "5,10", "--base-units", "1,2").stdout
    assert 'Flat betting of the base unit: probability of "Won", in %' in text
    assert "The best any system can do per goal" in text
