"""The sandbox's exact odds: small sessions worked out by hand, two exact methods that must agree,
an independent iterative solution of the La Partage chain, the floating-point routes within
their printed bounds of the exact ones, and agreement with the modules themselves: seeded live
sessions on the emulated table and real simulator sessions must land within 4.5 standard errors
of the exact figures."""

import math
import resource
import signal
import subprocess
import sys
from fractions import Fraction
from functools import partial
from pathlib import Path

import emulated_host
import numpy as np
import pytest
from emulated_host import catalogue
from support import CASINO, LeakCheck, assert_memory_flat, entries, without_sanitizers

from model import live as rules
from sandbox import (
    estimates,
    exact_offline,
    fast_bound,
    fast_elimination,
    fast_grid,
    fast_reference,
)
from sandbox.cost import cost_of
from sandbox.exact_live import live_odds
from sandbox.exact_offline import (
    bracketed,
    dynamic_programming,
    float_masses,
    product_formula,
)
from sandbox.fast_live import float_odds
from sandbox.figures import WORDS as OUTCOMES
from sandbox.figures import balance_column
from sandbox.interval import estimate_interval
from sandbox.money import MoneyProcess, TooLarge, cents
from sandbox.solver import live_odds as live_figures
from sandbox.solver import offline_odds

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)

P, Q = Fraction(18, 37), Fraction(19, 37)  # a colour wins; it loses (zero included)
Z = Fraction(1, 37)
LIMIT = 5000


def odds_of(base_unit, initial_balance, goal, max_loss, *, max_color=LIMIT, la_partage=False):
    return live_odds(
        base_unit, initial_balance, goal, max_loss, max_color=max_color, la_partage=la_partage
    )


# --- the live money process, by hand ------------------------------------------------------------


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts, la_partage, max_color, words, balance, spins",
    [
        # One stake fits: a win reaches the goal, a loss leaves no room for the doubled stake.
        (
            (1, 100, 1, 1),
            False,
            LIMIT,
            {"Won": P, "Lost": Q},
            (18 * 101 + 19 * 99) / Fraction(37),
            1,
        ),
        # La Partage: the zero returns half, 99.5 is below 99 + 1, and that is a loss.
        (
            (1, 100, 1, 1),
            True,
            LIMIT,
            {"Won": P, "Lost": Q},
            (18 * 101 + 18 * 99 + Fraction(199, 2)) / 37,
            1,
        ),
        # The doubled stake is over the colour maximum: the table stops it, 99 is no loss of 50.
        (
            (1, 100, 1, 50),
            False,
            1,
            {"Won": P, "Table Limit": Q},
            (18 * 101 + 19 * 99) / Fraction(37),
            1,
        ),
        # Win, then lose: back at 100 with a stake of 2 that does not fit is "Tied", not "Lost".
        (
            (1, 100, 2, 1),
            False,
            LIMIT,
            {"Won": P * P, "Tied": P * Q, "Lost": Q},
            (P * P * 102 + P * Q * 100 + Q * 99),
            1 + P,
        ),
        ((1, 100, 0, 50), False, LIMIT, {"Won": 1}, 100, 0),  # no goal: won before any spin
        ((3, 100, 10, 2), False, LIMIT, {"Tied": 1}, 100, 0),  # the stake is above the loss limit
        ((3, 100, 10, 50), False, 2, {"Tied": 1}, 100, 0),  # the stake is above the colour maximum
        (
            (1.004, 100.001, 0.996, 0.996),
            False,
            LIMIT,
            {"Won": P, "Lost": Q},
            (18 * 101 + 19 * 99) / Fraction(37),
            1,
        ),  # every amount rounds to cents first
    ],
)
def test_live_odds_worked_by_hand(amounts, la_partage, max_color, words, balance, spins):
    odds = odds_of(*amounts, max_color=max_color, la_partage=la_partage)
    assert odds.probabilities == {w: Fraction(words.get(w, 0)) for w in OUTCOMES}
    assert odds.expected_balance == balance
    assert odds.expected_spins == spins


@pytest.mark.pure_python
@pytest.mark.parametrize("amounts", [(1, 100, 10, 50), (2, 100, 21, 30), (5, 1000, 55, 300)])
def test_live_odds_of_int_amounts_are_the_offline_odds(amounts):
    """Without La Partage and below the colour maximum, a live session of int amounts is the
    simulator's progression: two unrelated exact methods must give the same fractions."""
    live = odds_of(*amounts)
    offline = product_formula(*amounts)
    assert live.probabilities["Won"] == offline.probability
    assert live.expected_balance == offline.expected_balance
    assert live.probabilities["Tied"] == live.probabilities["Table Limit"] == 0


def _iterated_la_partage(base, initial, goal, max_loss, max_color, rounds=4000):
    """The same chain in integer cents, solved by plain iteration instead of exactly."""
    floor, target = initial - max_loss, initial + goal
    states, frontier = {}, [(initial, base)]
    while frontier:
        b, s = frontier.pop()
        if (b, s) in states:
            continue
        goes_on = b >= floor + s and b < target and s <= max_color
        states[(b, s)] = goes_on
        if goes_on:
            frontier += [(b + s, base), (b - s, 2 * s), (b - s + s // 2, s)]
    won = {x: 0.0 for x in states}
    for _ in range(rounds):
        for (b, s), goes_on in states.items():
            if not goes_on:
                won[(b, s)] = 1.0 if b >= target else 0.0
            else:
                won[(b, s)] = (
                    18 * won[(b + s, base)] + 18 * won[(b - s, 2 * s)] + won[(b - s + s // 2, s)]
                ) / 37
    return won[(initial, base)]


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "base, initial, goal, max_loss, max_color",
    [
        (100, 3000, 800, 1500, 5000),
        (200, 2000, 600, 2000, 1600),
    ],
)
def test_la_partage_odds_match_an_iterative_solution(base, initial, goal, max_loss, max_color):
    exact = odds_of(
        base / 100,
        initial / 100,
        goal / 100,
        max_loss / 100,
        max_color=max_color / 100,
        la_partage=True,
    )
    assert exact.states > 20
    assert float(exact.probabilities["Won"]) == pytest.approx(
        _iterated_la_partage(base, initial, goal, max_loss, max_color), abs=1e-12
    )
    assert sum(exact.probabilities.values()) == 1


def _plain_solve(amounts, max_color, la_partage, flat):
    """Every figure of the money process by a plain Gauss-Jordan elimination over its states in
    rationals, the model's money step followed state by state: the reference for few states."""
    table, start = rules.table_and_start(*amounts, max_color, la_partage, flat)

    def at_stop(money):
        word = rules.money_word(table, money)
        balance = Fraction(cents(money.balance), 100)
        lost = cents(table.initial_balance) - cents(money.balance)
        return {
            **{w: Fraction(w == word) for w in OUTCOMES},
            "expected_balance": balance,
            **{balance_column(w): balance if word == w else 0 for w in OUTCOMES if w != "Tied"},
            "deep_loss": Fraction(2 * lost > cents(table.max_loss)),
        }

    index, todo = {}, [start]
    while todo:
        money = todo.pop()
        if money not in index and rules.money_stop(table, money) is None:
            index[money] = len(index)
            todo += [after for _, _, after in rules.money_moves(table, money)]
    if start not in index:
        return at_stop(start)
    names = [*at_stop(start), "expected_spins", "expected_staked"]
    n = len(index)
    rows = [[Fraction(0)] * (n + len(names)) for _ in range(n)]
    for money, i in index.items():
        row = rows[i]
        row[i] += 1
        row[n + names.index("expected_spins")] += 1
        row[n + names.index("expected_staked")] += Fraction(cents(money.bet_amount), 100)
        for weight, _, after in rules.money_moves(table, money):
            if after in index:
                row[index[after]] -= Fraction(weight, 37)
            else:
                for name, value in at_stop(after).items():
                    row[n + names.index(name)] += Fraction(weight, 37) * value
    for column in range(n):
        pivot = next(r for r in range(column, n) if rows[r][column])
        rows[column], rows[pivot] = rows[pivot], rows[column]
        head = rows[column][column]
        rows[column] = [v / head for v in rows[column]]
        for r in range(n):
            if r != column and rows[r][column]:
                factor = rows[r][column]
                rows[r] = [a - factor * b for a, b in zip(rows[r], rows[column])]
    return dict(zip(names, rows[index[start]][n:]))


@pytest.mark.pure_python
@pytest.mark.parametrize("flat", [False, True], ids=["progression", "flat"])
@pytest.mark.parametrize(
    "amounts, max_color, la_partage",
    [
        ((1, 20, 5, 10), LIMIT, False),
        ((1, 20, 5, 10), LIMIT, True),
        ((0.3, 10.5, 1.1, 2.2), 2.5, True),  # float amounts, the colour maximum reached
        ((0.15, 2, 0.3, 0.5), LIMIT, True),  # stakes of odd cents: half returns round
        ((0.01, 1, 0.05, 0.1), LIMIT, True),  # a half return of a whole cent
        ((2, 100, 10, 1), LIMIT, False),  # not a single spin
        ((1, 10, 4, 8), 2, False),
        ((1, 100, 30, 20), 8, False),  # every word: "Tied" and "Table Limit" among them
    ],
)
def test_every_figure_of_the_live_odds_is_the_plain_solution(amounts, max_color, la_partage, flat):
    want = _plain_solve(amounts, max_color, la_partage, flat)
    odds = live_odds(*amounts, max_color=max_color, la_partage=la_partage, flat=flat)
    got = {
        **odds.probabilities,
        **{name: getattr(odds, name) for name in want if name not in odds.probabilities},
    }
    assert got == want
    if flat:  # flat betting stakes the base unit at every spin
        assert odds.expected_staked == odds.expected_spins * Fraction(cents(amounts[0]), 100)


@pytest.mark.pure_python
@pytest.mark.parametrize("flat", [False, True], ids=["progression", "flat"])
@pytest.mark.parametrize(
    "amounts, max_color, la_partage",
    [
        ((1, 100, 30, 20), 8, False),  # every word
        ((1, 10, 4, 8), 2, False),  # no "Lost": the colour maximum ends most sessions
        ((0.3, 10.5, 1.1, 2.2), 2.5, True),  # float amounts, La Partage
        ((2, 100, 10, 1), LIMIT, False),  # not a single spin: a tie, and nothing else
    ],
)
def test_the_averages_of_the_sessions_not_won_are_the_plain_solutions(
    amounts, max_color, la_partage, flat
):
    """The sessions that are not "Won" on average, all of them and word by word, in exact
    rationals: none is left out, and a word that no session ends with has no average."""
    want = _plain_solve(amounts, max_color, la_partage, flat)
    cost = cost_of(live_odds(*amounts, max_color=max_color, la_partage=la_partage, flat=flat))
    start = Fraction(cents(amounts[1]), 100)

    def average(words):
        p = sum(want[w] for w in words)
        # a tie ends at the start
        balance = sum(want[balance_column(w)] if w != "Tied" else start * want[w] for w in words)
        return None if p == 0 else (balance - start * p) / p

    def value(figure):
        return None if figure is None else figure.value

    rest = [w for w in OUTCOMES if w != "Won"]
    assert value(cost.average_rest) == average(rest)
    assert value(cost.average_lost) == average(["Lost"])
    assert value(cost.average_tied) == average(["Tied"])
    assert value(cost.average_table_limit) == average(["Table Limit"])
    assert cost.table_limit.value == want["Table Limit"]
    # the words' averages, weighed by their chances, make up the average of the rest
    parts = [(want[w], value(getattr(cost, f"average_{balance_column(w)[:-8]}"))) for w in rest]
    if cost.average_rest is not None:
        assert sum(p * a for p, a in parts if a is not None) == cost.average_rest.value * sum(
            p for p, _ in parts
        )


@pytest.mark.pure_python
def test_live_odds_refuse_a_state_space_beyond_the_limit():
    with pytest.raises(TooLarge, match="more than 50 states"):
        live_odds(0.2, 100, 20, 50, max_color=LIMIT, la_partage=True, max_states=50)
    with pytest.raises(ValueError, match="never ends"):
        live_odds(0.001, 100, 20, 50, max_color=LIMIT, la_partage=False)


# --- the offline progression --------------------------------------------------------------------


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts, probability",
    [
        ((1, 100, 1, 7), 1 - Q**3),  # floor 93: stakes 1, 2 and 4 fit, 8 does not
        ((1, 100, 1, 1), P),  # exactly one stake fits
        ((1, 100, 2, 1), P * P),
        ((1, 100, 0, 5), 1),  # no goal: "yes" without a spin
        ((5, 100, 20, 3), 0),  # the stake is above the loss limit
        ((1, 100, 3, 3), (1 - Q**2) * (1 - Q**2) * (1 - Q**2)),  # 101, 102 keep m = 2
    ],
)
def test_offline_probability_worked_by_hand(amounts, probability):
    assert product_formula(*amounts).probability == probability
    assert dynamic_programming(*amounts).probability == probability


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts", [(1, 100, 20, 50), (3, 100, 20, 50), (1, 1000, 500, 900), (2, 50, 30, 49)]
)
def test_product_formula_and_dynamic_programming_agree_on_ints(amounts):
    formula, followed = product_formula(*amounts), dynamic_programming(*amounts)
    assert formula.probability == followed.probability
    assert formula.expected_balance == followed.expected_balance


@pytest.mark.pure_python
def test_float_amounts_without_rounding_error_match_the_scaled_int_figures():
    """Halves are exact in binary: the float session is the int session at twice the scale."""
    floats = offline_odds(0.5, 100.0, 2.0, 3.5)
    ints = offline_odds(1, 200, 4, 7)
    assert (floats.method, ints.method) == ("bracketed progressions", "product formula")
    assert floats.probability_bound == 0 and floats.balance_bound == 0
    assert floats.probability == ints.probability
    assert floats.expected_balance * 2 == ints.expected_balance


@pytest.mark.pure_python
def test_estimate_interval_is_the_binomial_central_interval():
    p, n = Fraction(3, 10), 20

    def cdf(k):
        return sum(math.comb(n, i) * p**i * (1 - p) ** (n - i) for i in range(k + 1))

    interval = estimate_interval(p, sessions=n)
    low, high = round(interval.low * n / 100), round(interval.high * n / 100)
    assert cdf(low - 1) < Fraction(1, 40) <= cdf(low)
    assert cdf(high - 1) < Fraction(39, 40) <= cdf(high)
    assert estimate_interval(0).high == 0 and estimate_interval(1).low == 100


# --- agreement with the modules -----------------------------------------------------------------


def _within(observed, expected, se, what):
    assert abs(observed - expected) <= 4.5 * se, (
        f"{what}: observed {observed:.5f}, exact {expected:.5f}, {4.5 * se:.5f} allowed"
    )


@pytest.mark.parametrize(
    "table, amounts",
    [
        ("Salon Rouge", (1, 30, 5, 15)),  # La Partage halves
        ("Riverside Roulette", (1, 100, 20, 7)),  # ends "Tied" about once in sixteen
        ("Instant Roulette", (100, 3000, 300, 3000)),  # "Table Limit", and no pause
        ("Salon Rouge", (500, 15000, 1500, 15000)),  # La Partage up to the colour maximum
        ("Salon Rouge", (0.4, 10.5, 2, 5)),  # float amounts, unrounded half returns
    ],
)
def test_live_sessions_land_on_the_exact_odds(tall_heron, host, virtual_time, table, amounts):
    base, initial, goal, max_loss = amounts
    found = catalogue.find_table(CASINO, table)
    exact = live_odds(
        base, initial, goal, max_loss, max_color=found.colour_limit, la_partage=found.la_partage
    )
    sessions = 1500
    words = dict.fromkeys(OUTCOMES, 0)
    balances, spins = [], []
    for seed in range(sessions):
        emulated_host.reset(
            seed=f"odds/{table}/{seed}", table=(CASINO, table, "EUR"), initial_balance=initial
        )
        tall_heron.Tall_Heron_Strategy(
            CASINO, table, "EUR", base, initial, goal, max_loss, 1, "player@example.org", "v", False
        )
        record = host.saved.records[-1]
        words[record[7]] += 1
        balances.append(record[6])
        spins.append(host.saved.series[0][-1])
        assert host.table_state(CASINO, table).balance == pytest.approx(record[6], abs=1e-9)
    for word, p in exact.probabilities.items():
        if p == 0:
            assert words[word] == 0, word
        else:
            p = float(p)
            _within(words[word] / sessions, p, math.sqrt(p * (1 - p) / sessions), word)
    for name, values, expected in [
        ("final balance", balances, exact.expected_balance),
        ("spins", spins, exact.expected_spins),
    ]:
        mean = sum(values) / sessions
        sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (sessions - 1))
        _within(mean, float(expected), sd / math.sqrt(sessions), name)


@pytest.mark.parametrize("amounts", [(1, 100, 10, 50), (0.1, 20, 5, 10), (0.3, 50.5, 7, 20.25)])
def test_simulator_sessions_land_on_the_exact_probability(tall_heron, amounts):
    exact = float(offline_odds(*amounts).probability)
    sessions = 30000
    yes = sum(tall_heron.Tall_Heron_Simulator(*amounts) == "yes" for _ in range(sessions))
    _within(yes / sessions, exact, math.sqrt(exact * (1 - exact) / sessions), "simulator")
    percentage = tall_heron.Tall_Heron_Percentage(*amounts, "tester", True)
    _within(percentage / 100, exact, math.sqrt(exact * (1 - exact) / 10000), "percentage")


def test_estimate_counts_every_session_and_puts_the_simulator_back(tall_heron):
    real = tall_heron.Tall_Heron_Simulator
    result = estimates.run_estimate(
        tall_heron, 1, 100, 10, 50, username="tester", already_checked=True
    )
    assert result.sessions == 10000 and result.printed == []
    assert tall_heron.Tall_Heron_Simulator is real

    def failing(original):
        def simulator(*args):
            raise OSError("wheel jammed")

        return simulator

    with pytest.raises(OSError, match="jammed"):
        with estimates.rebound(tall_heron, estimates.SIMULATOR, failing):
            tall_heron.Tall_Heron_Percentage(1, 100, 10, 50, "tester", True)
    assert tall_heron.Tall_Heron_Simulator is real


# --- the floating-point routes against the exact ones -------------------------------------------

TABLES = {
    name: catalogue.find_table(casino, name)
    for casino, tables in [
        (CASINO, ("Riverside Roulette", "Salon Rouge", "Instant Roulette")),
        ("Northgate Casino", ("Grand Roulette",)),
    ]
    for name in tables
}


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "table, amounts",
    [
        (table, amounts)
        for table in TABLES
        for amounts in [
            (1, 100, 10, 50),  # ints
            (0.2, 100, 10, 50),  # a float stake, int amounts
            (0.4, 10.5, 2, 5),  # float amounts
            (0.3, 50.5, 7, 20.25),
            (0.05, 20, 3, 5),  # zeros leave balances of every cent
            (0.15, 20, 3, 8),  # stakes of odd cents: half returns round
        ]
    ]
    + [
        ("Instant Roulette", (100, 3000, 300, 3000)),  # the colour maximum is reached
        ("Salon Rouge", (500, 15000, 1500, 15000)),  # La Partage up to the colour maximum
        ("Salon Rouge", (0.01, 10, 1, 3)),  # a half return of a whole cent: the zero stays put
        ("Grand Roulette", (25, 1000, 400, 900)),
    ],
)
@pytest.mark.parametrize("flat", [False, True], ids=["progression", "flat"])
def test_float_live_odds_lie_within_their_bounds_of_the_exact_odds(table, amounts, flat):
    found = TABLES[table]
    given = {"max_color": found.colour_limit, "la_partage": found.la_partage, "flat": flat}
    exact = live_odds(*amounts, **given, max_states=20000)
    fast = float_odds(*amounts, **given)
    assert fast.states == exact.states and fast.flat == exact.flat == flat
    bounds = fast.bounds
    for word in OUTCOMES:
        assert abs(fast.probabilities[word] - exact.probabilities[word]) <= bounds[word]
        assert bounds[word] < 1e-9
    for name, most in [
        ("expected_balance", 1e-7),
        ("expected_spins", 1e-6),
        ("expected_staked", 1e-6),
        ("won_balance", 1e-7),
        ("lost_balance", 1e-7),
        ("table_limit_balance", 1e-7),
        ("deep_loss", 1e-9),
    ]:
        gap = abs(Fraction(getattr(fast, name)) - getattr(exact, name))
        # a figure's bound grows with the spins that its errors can pile up over
        assert gap <= bounds[name] < most * max(1, float(exact.expected_spins)), name
    # What the figures cost, worked out from them, within their own bounds of the exact ones.
    exact_cost, fast_cost = cost_of(exact), cost_of(fast)
    for name in COST_FIGURES:
        want, got = getattr(exact_cost, name), getattr(fast_cost, name)
        if want is None:
            continue
        assert want.bound == 0
        assert abs(Fraction(got.value) - want.value) <= got.bound, name
        assert got.bound < 1e-5 * max(1, float(exact.expected_spins)), name


COST_FIGURES = [
    "won",
    "net",
    "staked",
    "per_staked",
    "average_win",
    "average_rest",
    "average_lost",
    "average_tied",
    "average_table_limit",
    "table_limit",
    "deep_loss",
    "spins",
]


@pytest.mark.pure_python
def test_the_float_route_takes_over_beyond_the_exact_size():
    small = live_figures(1, 100, 10, 50, max_color=LIMIT, la_partage=True)
    assert small.bounds is None and isinstance(small.probabilities["Won"], Fraction)
    large = live_figures(0.2, 100, 10, 50, max_color=LIMIT, la_partage=True)
    assert large.bounds is not None and large.states == 4869
    assert sum(large.probabilities.values()) == pytest.approx(1, abs=1e-12)
    with pytest.raises(TooLarge, match="more than 4000 states"):
        live_figures(0.2, 100, 10, 50, max_color=LIMIT, la_partage=True, max_states=4000)


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts, la_partage",
    [((0.05, 100, 100, 100), True), ((0.2, 1000, 10, 1000), True), ((0.1, 3000, 300, 2990), False)],
)
def test_a_grid_as_large_as_the_states_allowed_is_laid_out(amounts, la_partage):
    money = MoneyProcess(*amounts, 2500, la_partage)
    states = fast_grid.Grid(money, 10**7).states
    assert states > 40_000
    assert fast_grid.Grid(money, states).states == states
    with pytest.raises(TooLarge):
        fast_grid.Grid(money, states - 1)


@pytest.mark.pure_python
def test_a_range_far_beyond_the_states_allowed_is_refused_before_it_is_laid_out(monkeypatch):
    """Salon Rouge 0.2/100000/10/100000: some 1.5e7 cells, 1.9e7 states. Laid out and searched,
    it took 12 s and 1.6 GB before its refusal."""

    def laid_out(grid, max_states):
        raise AssertionError("laid out")

    monkeypatch.setattr(fast_grid.Grid, "_build", laid_out)
    money = MoneyProcess(0.2, 100000, 10, 100000, LIMIT, True)
    with pytest.raises(TooLarge, match="more than 2000000 states"):
        fast_grid.Grid(money, 2_000_000)


@pytest.mark.pure_python
def test_the_solve_s_progress_counts_every_state_once():
    # Zeros leave balances beside their cells' own: more states than cells, all counted.
    totals, ticks = [], []

    class Tick:
        def __call__(self, states):
            ticks.append(states)

        def close(self):
            totals.append("closed")

    def progress(total):
        totals.append(total)
        return Tick()

    amounts = (0.05, 20, 3, 5)
    odds = float_odds(*amounts, max_color=LIMIT, la_partage=True, progress=progress)
    cells = len(fast_grid.Grid(MoneyProcess(*amounts, LIMIT, True), 10**6).system().key)
    assert totals == [odds.states, "closed"] and sum(ticks) == odds.states > cells


@pytest.mark.pure_python
def test_a_wrong_figure_fails_its_bound():
    """The bound comes from the equations, not from the solver: a solution off by a little in
    one state shows in the residual."""
    money = MoneyProcess(0.2, 100, 10, 50, LIMIT, True)
    system = fast_grid.Grid(money, 10**6).system()
    values = fast_elimination.solve(system)
    good = fast_bound.error_bounds(system, values)
    values[len(values) // 2, 0] += 1e-6  # the probability of "Won" in one state
    bad = fast_bound.error_bounds(system, values)
    assert bad[0] > 1e-7 and (good[:4] < 1e-9).all()
    assert bad[1] == good[1]  # the other figures keep their residuals


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts",
    [
        (0.1, 20, 5, 10),
        (0.3, 50.5, 7, 20.25),
        (0.7, 10.0, 3.5, 4.9),
        (0.01, 10, 1, 3),
        (0.03, 10, 2, 5),
        (0.1, 0.3, 0.3, 0.2),
        (0.2, 10.1, 1.3, 2.9),
    ],
)
def test_offline_float_routes_bracket_the_exact_figures(amounts):
    exact = dynamic_programming(*amounts)
    for route in (bracketed, float_masses, partial(float_masses, shortcut=False)):
        odds = route(*amounts)
        assert abs(odds.probability - exact.probability) <= odds.probability_bound
        assert abs(odds.expected_balance - exact.expected_balance) <= odds.balance_bound
    assert float_masses(*amounts).probability_bound < 1e-12
    chosen = offline_odds(*amounts)
    assert chosen.method in ("bracketed progressions", "probability masses in floating point")
    assert abs(chosen.probability - exact.probability) <= chosen.probability_bound < 1e-12


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts, limit",
    [
        # Every float balance followed one by one: its stakes take them through many binades.
        ((0.1, 100, 10, 1e9), "more than 20000000 states followed one by one"),
        ((1, 100, 1e6, 50), "more than 12000 progressions"),
        ((1, 100, 100000.0, 50), "more than 12000 progressions"),
    ],
)
def test_offline_figures_stop_at_their_limits(amounts, limit):
    with pytest.raises(exact_offline.TooLarge, match=limit):
        offline_odds(*amounts)


@pytest.mark.pure_python
def test_a_bracket_too_long_for_its_exact_sums_leaves_it_to_the_float_masses():
    # 10,000 progressions of 5 stakes: the exact sums would take some fifteen seconds.
    amounts = (1.0, 100.0, 10000.0, 50.0)
    with pytest.raises(exact_offline.TooLarge, match="stakes summed over the bracketed"):
        bracketed(*amounts, closed_only=True)
    odds = offline_odds(*amounts)
    assert odds.method == "probability masses in floating point"
    exact = product_formula(1, 100, 10000, 50)  # the same amounts as ints, without float noise
    assert abs(odds.probability - exact.probability) <= odds.probability_bound < 1e-14


def _starts_of_progressions(monkeypatch, amounts, shortcut):
    """Every progression's balances and masses as float_masses pools them."""
    starts = []
    pooled = exact_offline._Run.pooled

    def recorded(run, successors):
        distribution, terms = pooled(run, successors)
        if isinstance(distribution, exact_offline._Lattice):
            held = np.flatnonzero(distribution.mass)
            starts.append((distribution.values()[held], distribution.mass[held]))
        else:
            starts.append(distribution)
        return distribution, terms

    monkeypatch.setattr(exact_offline._Run, "pooled", recorded)
    odds = float_masses(*amounts, shortcut=shortcut)
    monkeypatch.undo()
    return odds, starts


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts",
    [
        (0.01, 10, 1, 3),  # losing stakes take the balances across 8, mid-progression
        (0.01, 30, 3, 25),  # wins that land on an odd half unit: ties, lattices split
        (0.05, 20, 100, 15),
        (0.03, 1000, 2, 990),
        (0.1, 5.5, 60, 5.4),
    ],
)
def test_lattices_move_every_balance_as_the_balances_one_by_one(monkeypatch, amounts):
    """Moving a lattice by its two ends must put every mass on the very balance, progression
    after progression, that taking each balance through the moves does."""
    fast, lattices = _starts_of_progressions(monkeypatch, amounts, True)
    slow, one_by_one = _starts_of_progressions(monkeypatch, amounts, False)
    assert len(lattices) == len(one_by_one) > 10
    for (values, masses), (values_1, masses_1) in zip(lattices, one_by_one):
        # Masses that differ in their rounding alone, but for those near the float range's
        # end, which may vanish on one way and not the other.
        kept, kept_1 = masses > 1e-280, masses_1 > 1e-280
        assert np.array_equal(values[kept], values_1[kept_1])
        assert np.allclose(masses[kept], masses_1[kept_1], rtol=1e-12, atol=0)
    assert abs(fast.probability - slow.probability) <= fast.probability_bound
    assert abs(fast.expected_balance - slow.expected_balance) <= fast.balance_bound
    assert fast.probability_bound < 1e-12


@pytest.mark.pure_python
def test_the_largest_float_session_keeps_its_figure():
    """About 2,000,000 live states at Salon Rouge: the offline figure of its 10,000
    progressions, as the balances followed one by one gave it (0.79152410943621, within
    3.1e-11), now within the time of the live figures."""
    odds = offline_odds(0.01, 1000, 100, 990)
    assert odds.method == "probability masses in floating point"
    assert odds.probability_bound < 3e-11 and odds.balance_bound < 1e-7
    assert abs(odds.probability - Fraction("0.79152410943621")) <= odds.probability_bound + 3.2e-11
    assert abs(odds.expected_balance - Fraction("952.5446860220758")) <= odds.balance_bound * 2


@pytest.mark.pure_python
@pytest.mark.parametrize("amounts", [(0.1, 10.0, math.nan, 5.0), (0.1, 10.0, 1.0, math.nan)])
def test_a_nan_bound_ends_the_float_session_as_the_simulator_does(amounts):
    """`balance < target` and `balance >= floor + stake` fail with a NaN: no spin, no goal."""
    exact = dynamic_programming(*amounts)
    odds = float_masses(*amounts)
    assert (odds.probability, odds.expected_balance) == (exact.probability, 10) == (0, 10)


@pytest.mark.pure_python
def test_the_float_masses_stop_at_the_states_asked_for():
    assert float_masses(0.05, 20, 100, 15).probability_bound < 1e-12
    with pytest.raises(exact_offline.TooLarge, match="more than 1000 states"):
        float_masses(0.05, 20, 100, 15, max_states=1000)


@pytest.mark.pure_python
def test_brackets_that_meet_give_the_exact_figure():
    odds = bracketed(0.25, 30.0, 3.0, 7.0)
    exact = dynamic_programming(0.25, 30.0, 3.0, 7.0)
    assert odds.probability_bound == 0 and odds.probability == exact.probability


def _system_of(table, amounts, max_color=None):
    found = TABLES[table]
    limit = found.colour_limit if max_color is None else max_color
    money = MoneyProcess(*amounts, limit, found.la_partage)
    return fast_grid.Grid(money, 10**6).system()


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "amounts", [(0.2, 100, 10, 50), (0.05, 20, 3, 5), (0.15, 20, 3, 8), (0.3, 50.5, 7, 20.25)]
)
def test_the_solve_by_runs_of_rows_is_the_solve_row_by_row(monkeypatch, amounts):
    """A chain's falls and ring writes are taken as a run of its rows where they are one; the
    general gather of rows must give the very same figures."""
    system = _system_of("Salon Rouge", amounts)
    by_runs = fast_reference.solve_in_numpy(system)
    monkeypatch.setattr(fast_reference, "_runs", lambda local, bounds: [-1] * (len(bounds) - 1))
    row_by_row = fast_reference.solve_in_numpy(system)
    np.testing.assert_array_equal(by_runs, row_by_row)


# --- the native elimination ---------------------------------------------------------------------
#
# Not pure_python: these load the native elimination, which the sanitize stage watches here.


@pytest.fixture
def top_chain_without_its_first_cell(monkeypatch):
    """Every layout with its top chain taken as one that holds no first cell of its own: no grid
    lays one out, but both loops have the branch, and must take it alike."""
    laid_out = fast_elimination.Layout.__init__

    def patched(layout, system):
        laid_out(layout, system)
        layout.holds_first[-1] = False

    monkeypatch.setattr(fast_elimination.Layout, "__init__", patched)


@pytest.mark.parametrize("segment", [None, 1], ids=["balanced segments", "a refresh per chain"])
@pytest.mark.parametrize(
    "table, amounts, max_color",
    [
        ("Salon Rouge", (0.2, 100, 10, 50), None),  # La Partage: zeros fall through the ring
        ("Salon Rouge", (0.15, 20, 3, 8), None),  # 15 slots
        ("Salon Rouge", (0.2, 32.1, 18.92, 21.0), None),  # a loss that stops inside a chain
        ("Salon Rouge", (0.1, 57.93, 23.88, 37.3), 0.3),  # the colour maximum inside a chain
        ("Riverside Roulette", (0.4, 10.5, 2, 5), None),  # no La Partage: no ring at all
        ("Instant Roulette", (100, 3000, 300, 3000), None),
    ],
)
@pytest.mark.parametrize("first_cells", ["as laid out", "top chain without"])
def test_the_native_elimination_is_the_numpy_one(
    request, monkeypatch, table, amounts, max_color, segment, first_cells
):
    if first_cells == "top chain without":
        request.getfixturevalue("top_chain_without_its_first_cell")
    system = _system_of(table, amounts, max_color)
    monkeypatch.setattr(fast_reference, "_SEGMENT", segment)
    reference = fast_reference.solve_in_numpy(system)
    native = fast_elimination.solve(system)
    # The same operations in another order: equal up to a few roundings of the largest value.
    scale = np.maximum(np.abs(reference).max(axis=0), 1.0)
    assert (np.abs(native - reference) <= 1e-12 * scale).all()
    if first_cells == "as laid out":
        assert (fast_bound.error_bounds(system, native)[:4] < 1e-11).all()


def _native_arguments(table="Salon Rouge", amounts=(0.2, 100, 10, 50)):
    """The keyword arguments of one real solve, as _solve passes them."""
    calls = []

    def recorded(**kwargs):
        calls.append(kwargs)

    import sandbox_elimination

    real = sandbox_elimination.solve
    sandbox_elimination.solve = recorded
    try:
        fast_elimination.solve(_system_of(table, amounts))
    finally:
        sandbox_elimination.solve = real
    (kwargs,) = calls
    return {**kwargs, "rows": kwargs["rows"].copy(), "values": np.zeros_like(kwargs["values"])}


@pytest.mark.parametrize(
    "name, change, error, message",
    [
        ("rows", lambda a: a.astype(np.float32), TypeError, "rows must be a C-contiguous writable"),
        ("rows", lambda a: a.ravel(), TypeError, "float64 array of 2 dimensions"),
        ("rows", lambda a: np.asfortranarray(a), TypeError, "C-contiguous"),
        ("rows", lambda a: a[:, :11].copy(), ValueError, "the figures, a slot and the next column"),
        ("values", lambda a: a[:-1], ValueError, "one row of figures per row of rows"),
        ("values", lambda a: a.tolist(), TypeError, "values must be"),
        ("loss_factor", lambda a: a[1:], ValueError, "one entry per row"),
        ("chain_starts", lambda a: a.astype(np.int32), TypeError, "int64 array"),
        ("chain_starts", lambda a: a[::-1].copy(), ValueError, "from 0 to the number of rows"),
        ("chain_starts", lambda a: np.insert(a, 2, a[1]), ValueError, "ascend"),
        ("chain_slot", lambda a: a + 10, ValueError, "a slot's column"),
        ("holds_first", lambda a: a[1:], ValueError, "one entry per chain"),
        ("fall_cell", lambda a: a[::-1].copy(), ValueError, "fall_cell must ascend"),
        ("fall_from", lambda a: a + 10**6, ValueError, "fall_from must name ring positions"),
        ("fall_factor", lambda a: a[1:], ValueError, "one entry per fall"),
        ("write_to", lambda a: a - 10**6, ValueError, "write_to must name ring positions"),
        ("write_cell", lambda a: a[1:], ValueError, "one entry per write"),
        ("ring_size", lambda a: -1, ValueError, "ring_size must be 0 or more"),
        ("ring_size", lambda a: 1.5, TypeError, "integer"),
        ("figures", lambda a: 0, ValueError, "the figures, a slot"),
        ("progress", lambda a: 3, TypeError, "progress must be None or a callable"),
    ],
)
def test_the_native_elimination_refuses_what_it_cannot_index(name, change, error, message):
    arguments = _native_arguments()
    arguments[name] = change(arguments[name])
    import sandbox_elimination

    rows = arguments["rows"]
    before = rows.copy()
    with LeakCheck(*arguments.values(), live=False):
        with pytest.raises(error, match=message):
            sandbox_elimination.solve(**arguments)
    if isinstance(rows, np.ndarray) and rows.dtype == np.float64:
        np.testing.assert_array_equal(rows, before)  # refused before anything was touched


def test_the_native_elimination_refuses_values_in_the_rows_memory():
    import sandbox_elimination

    arguments = _native_arguments()
    figures = arguments["figures"]
    arguments["values"] = arguments["rows"][:, :figures]
    with pytest.raises((TypeError, ValueError)):
        sandbox_elimination.solve(**arguments)
    count, width = arguments["rows"].shape
    shared = np.zeros(count * (width + figures))
    arguments["rows"] = shared[: count * width].reshape(count, width)
    arguments["values"] = shared[count * width :].reshape(count, figures)
    sandbox_elimination.solve(**arguments)  # side by side in one buffer: no overlap
    overlapping = shared[count * width - figures : count * (width + figures) - figures]
    arguments["values"] = overlapping.reshape(count, figures)
    with pytest.raises(ValueError, match="must not share memory"):
        sandbox_elimination.solve(**arguments)


def test_the_native_elimination_keeps_references_and_memory_flat():
    import sandbox_elimination

    arguments = _native_arguments(amounts=(1, 100, 10, 50))
    told = []
    arguments["progress"] = told.append
    laid_out = arguments["rows"].copy()

    def run():
        np.copyto(arguments["rows"], laid_out)
        told.clear()
        sandbox_elimination.solve(**arguments)

    with LeakCheck(*arguments.values()):
        run()
    assert sum(told) == arguments["chain_states"].sum()
    assert_memory_flat(run, repetitions=500)


class _Stop(Exception):
    pass


def test_a_failing_progress_or_a_signal_leaves_the_native_elimination():
    import sandbox_elimination

    arguments = _native_arguments(amounts=(0.2, 9000, 2000, 3000))

    def failing(states):
        raise _Stop(states)

    with pytest.raises(_Stop) as stopped:
        sandbox_elimination.solve(**{**arguments, "progress": failing})
    assert entries(stopped)[-2:] == ["sandbox_elimination.solve", "failing"]

    # A signal handler's exception, raised where the loop looks at signals between chains.
    def interrupted(signum, frame):
        raise _Stop(signum)

    previous = signal.signal(signal.SIGALRM, interrupted)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        with pytest.raises(_Stop) as stopped:
            sandbox_elimination.solve(**{**arguments, "progress": None})
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert entries(stopped)[-2:] == ["sandbox_elimination.solve", "interrupted"]


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "table, amounts",
    [
        ("Salon Rouge", (1, 100, 10, 50)),  # ints: balances land on the bounds exactly
        ("Salon Rouge", (0.15, 20, 3, 8)),  # half returns that round
        ("Salon Rouge", (0.3, 50.5, 7, 20.25)),
        ("Salon Rouge", (0.01, 10, 1, 3)),  # a half return of a whole cent: the zero stays put
        ("Salon Rouge", (0.07, 289.56, 20, 3.34)),  # float bounds: the floor test rounds
        ("Riverside Roulette", (0.4, 10.5, 2, 5)),
        ("Instant Roulette", (100, 3000, 300, 3000)),  # the colour maximum is reached
    ],
)
def test_the_float_route_s_grid_moves_as_the_model(table, amounts):
    """The grid restates the money step on arrays (stop tests, result words, the half return):
    every cell of its system, moved by the model's own money step, must reach the same cell, or
    stop with the same result word and final balance."""
    found = TABLES[table]
    money = MoneyProcess(*amounts, found.colour_limit, found.la_partage)
    grid = fast_grid.Grid(money, 10**6)
    system = grid.system()
    rules_table = money.table
    moves_of = {
        "win": (system.win, system.win_stop, lambda level: 0),
        "loss": (system.loss, system.loss_stop, lambda level: level + 1),
        "zero": (system.zero, system.zero_stop, lambda level: level),
    }
    stops_seen = set()
    for cell in range(len(system.key)):
        level = int(system.level[cell])
        here = rules.Money(grid.balance_of(int(system.key[cell]), level), money.stakes[level])
        for _, outcome, after in rules.money_moves(rules_table, here):
            targets, stops, next_level = moves_of[outcome]
            target = int(targets[cell])
            if rules.money_stop(rules_table, after) is None:
                assert target >= 0 and system.level[target] == next_level(level)
                there = rules.Money(
                    grid.balance_of(int(system.key[target]), next_level(level)), after.bet_amount
                )
                assert there.balance == round(after.balance, 2)
                # A balance that a zero leaves unrounded moves as its cell's does.
                assert rules.money_moves(rules_table, after) == rules.money_moves(
                    rules_table, there
                )
            else:
                assert target < 0
                word = rules.money_word(rules_table, after)
                assert OUTCOMES[stops.word[cell]] == word
                assert stops.cents[cell] == cents(after.balance)
                stops_seen.add(word)
    assert len(stops_seen) >= 2


# --- large figures under a memory limit -------------------------------------------------------
# Amounts whose exact figures once grew without bound (a machine was run out of memory): each
# command now answers, or says in one line which figure it leaves out, within a memory limit.

MEMORY_LIMIT = 3 * 2**30
ROOT = Path(__file__).resolve().parent.parent


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


@pytest.mark.parametrize(
    "args, shown",
    [
        (["estimate", "--goal", "1e6"], "Exact probability: not computed, too large"),
        (["estimate", "--goal", "100000.0"], "Exact probability: not computed, too large"),
        (
            ["estimate", "--base-unit", "0.1", "--max-loss", "1e9"],
            "Exact probability: not computed, too large",
        ),
        (["optimal", "--max-loss", "1e12"], "too large for an exact computation"),
        (["optimal", "--goal", "1e12"], "too large for an exact computation"),
        (
            ["odds", "--table", "Instant Roulette", "--base-unit", "1", "--max-loss", "1000000"],
            "Table Limit",
        ),
        (["optimal", "--table", "Instant Roulette", "--max-loss", "1000000"], "Chart:"),
    ],
)
def test_large_amounts_answer_or_leave_a_figure_out_within_a_memory_limit(tmp_path, args, shown):
    done = subprocess.run(
        [sys.executable, "-m", "sandbox", *args],
        cwd=tmp_path,
        env={**without_sanitizers(), "PYTHONPATH": str(ROOT)},
        capture_output=True,
        text=True,
        timeout=600,
        preexec_fn=_limit_memory,
    )
    if done.returncode == 2:
        assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    else:
        assert done.returncode == 0, done.stderr
        assert "Tall_Heron_Percentage" in done.stdout or "Won" in done.stdout
        assert shown in done.stdout
        if "not computed" in shown:  # said once, beside the module's own estimate
            assert done.stdout.count(shown) == 1
            host = next(line for line in done.stdout.splitlines() if "host shows" in line)
            assert host.startswith("What the host shows (") and "% of 10000 simulated" in host
