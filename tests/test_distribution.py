"""The distribution of one session's net result: hand-worked sessions, an independent path sum on
tables without cycles, the exact rationals against the solvers' figures (the mean, the chance of
ending ahead, of a deep loss), the native elimination against a sparse direct solve and against
the rationals within its proven bound, on tables with and without La Partage."""

from fractions import Fraction
from functools import cache

import numpy as np
import pytest

from sandbox import distribution, exact_live, fast_live
from sandbox.fast_grid import Grid
from sandbox.money import MoneyProcess, TooLarge, cents

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes with numpy, whose Windows wheel ends the process under wine 8 (it "
    "calls crealf, which wine's C runtime lacks)"
)

P, Q, Z = Fraction(18, 37), Fraction(19, 37), Fraction(1, 37)


def exact(base_unit, initial, goal, max_loss, max_color=5000, la_partage=False):
    return distribution.exact_net(
        MoneyProcess(base_unit, initial, goal, max_loss, max_color, la_partage)
    )


def as_dict(d):
    return dict(zip(d.cents, d.probabilities))


@pytest.mark.parametrize(
    "amounts, la_partage, expected",
    [
        # One bet: won (+1) or lost; the next stake, 2, no longer fits above the floor.
        ((1, 10, 1, 1), False, {100: P, -100: Q}),
        # La Partage: the zero returns half, and a stake of 1 no longer fits above 9.5 - 1.
        ((1, 10, 1, 1), True, {100: P, -100: P, -50: Z}),
        # Two losses fit: lost 1 then won 2 is a net of +1; lost 1 and 2 is the floor, -3.
        ((1, 10, 1, 3), False, {100: P + Q * P, -300: Q * Q}),
        # Nothing fits: the session stops where it starts.
        ((5, 10, 1, 3), False, {0: Fraction(1)}),
        # The stake 4 is above the colour maximum 3: the table limit ends it at -3.
        ((1, 100, 1, 50), False, {100: P + Q * P, -300: Q * Q}),
    ],
)
def test_hand_worked_sessions(amounts, la_partage, expected):
    max_color = 3 if amounts == (1, 100, 1, 50) else 5000
    assert as_dict(exact(*amounts, max_color, la_partage)) == expected


def path_sum(money):
    """Every path's probability summed by its net, memoised by state: an independent count for
    processes without cycles (no La Partage)."""

    @cache
    def from_state(state):
        if not money.goes_on(state):
            return ((cents(state[0]) - cents(money.initial_balance), Fraction(1)),)
        out = {}
        for weight, following in money.next_states(state):
            for net, p in from_state(following):
                out[net] = out.get(net, 0) + p * Fraction(weight, 37)
        return tuple(out.items())

    return {net: p for net, p in from_state((money.initial_balance, 0)) if p}


@pytest.mark.parametrize(
    "amounts, max_color",
    [((1, 100, 10, 50), 2500), ((0.1, 13.37, 2.5, 6.1), 2500), ((1, 200, 50, 150), 20)],
)
def test_exact_matches_the_path_sum(amounts, max_color):
    money = MoneyProcess(*amounts, max_color, False)
    assert as_dict(distribution.exact_net(money)) == path_sum(money)


CASES = [
    ((1, 100, 10, 50), 2500, False),
    ((1, 100, 10, 50), 5000, True),
    ((0.2, 20, 2, 6), 5000, True),  # the half return 0.1: two keys a stake apart
    ((0.25, 3, 0.3, 1), 5000, True),  # the half return 0.12 of 0.25: every cent a key
    ((1, 60, 10, 40), 8, True),  # the table limit ends sessions at every balance
    ((0.01, 1, 0.1, 0.5), 5000, True),  # the half return 0.01 is the stake: a zero stays put
]


@pytest.fixture(scope="module", params=CASES, ids=lambda c: f"{c[0]}-{c[1]}-{c[2]}")
def case(request):
    amounts, max_color, la_partage = request.param
    money = MoneyProcess(*amounts, max_color, la_partage)
    odds = exact_live.live_odds(*amounts, max_color=max_color, la_partage=la_partage)
    return money, distribution.exact_net(money), odds


def test_exact_agrees_with_the_figures(case):
    money, d, odds = case
    initial = cents(money.initial_balance)
    assert d.total == 1
    assert all(p > 0 for p in d.probabilities) and list(d.cents) == sorted(set(d.cents))
    # The figures count the final balance in cents, as the distribution does.
    assert d.mean_cents() == odds.expected_balance * 100 - initial
    assert d.probability(lambda c: c > 0) == odds.gain
    assert d.probability(lambda c: -2 * c > cents(money.max_loss)) == odds.deep_loss
    assert d.states == odds.states


@pytest.mark.parametrize("solve", [distribution.native_visits, distribution.reference_visits])
def test_floats_within_their_bound_of_the_rationals(case, solve):
    money, d, _ = case
    floats = distribution.float_net(money, Grid(money, 10**6), solve=solve)
    assert floats.states == d.states
    assert 0 < floats.bound < 1e-11
    exact_masses = as_dict(d)
    nets = set(exact_masses) | set(floats.cents)
    distance = sum(abs(float(exact_masses.get(n, 0)) - p) for n, p in as_dict(floats).items())
    distance += sum(float(p) for n, p in exact_masses.items() if n not in floats.cents)
    assert distance <= floats.bound, nets
    assert abs(float(floats.mean_cents() - d.mean_cents())) <= floats.mean_bound()


@pytest.mark.parametrize(
    "amounts, max_color, la_partage",
    [
        ((0.2, 300, 30, 150), 5000, True),  # 18,000 states, La Partage
        ((0.37, 50, 20, 40), 100, True),  # 37 slots, the table limit
        ((0.1, 1000, 100, 500), 2500, False),
    ],
)
def test_native_agrees_with_the_direct_solve_and_the_figures(amounts, max_color, la_partage):
    money = MoneyProcess(*amounts, max_color, la_partage)
    grid = Grid(money, 10**6)
    native = distribution.float_net(money, grid, solve=distribution.native_visits)
    reference = distribution.float_net(money, grid, solve=distribution.reference_visits)
    assert native.cents == reference.cents
    assert sum(abs(a - b) for a, b in zip(native.probabilities, reference.probabilities)) <= (
        native.bound + reference.bound
    )
    odds = fast_live.float_odds(*amounts, max_color=max_color, la_partage=la_partage)
    net = odds.expected_balance - money.initial_balance
    assert abs(native.mean() - net) <= native.mean_bound() / 100 + odds.bounds["expected_balance"]
    assert (
        abs(native.probability(lambda c: c > 0) - odds.gain) <= native.bound + odds.bounds["gain"]
    )


def test_the_front_picks_the_route():
    small = distribution.session_net(1, 100, 10, 50, max_color=2500, la_partage=False)
    assert small.exact and small.bound == 0
    # No stake fits: no spin, and the grid's route says so exactly.
    money = MoneyProcess(5, 10, 1, 3, 5000, True)
    still = distribution.float_net(money, Grid(money, 100))
    assert still.exact and as_dict(still) == {0: 1}
    large = distribution.session_net(0.2, 300, 30, 150, max_color=5000, la_partage=True)
    assert not large.exact and large.bound > 0
    with pytest.raises(TooLarge):
        distribution.session_net(
            0.2, 300, 30, 150, max_color=5000, la_partage=True, max_states=1000
        )


def test_quantiles_and_the_worst_case():
    d = exact(1, 10, 1, 3)  # -3 with Q^2 (0.264), else +1
    assert d.worst == (-300, Q * Q)
    assert d.variance_cents() == 400**2 * Q * Q * (1 - Q * Q)  # two values 4 euros apart
    assert d.quantile(0.05) == d.quantile(Q * Q) == -300
    assert d.quantile(0.5) == d.quantile(1) == 100
    with pytest.raises(ValueError):
        d.quantile(0)


# --- many sessions ------------------------------------------------------------------------------


def by_enumeration(one, sessions, bankroll=None, threshold=None):
    """Every sequence of session results, its probability multiplied out: the net after the
    sessions, and the chance that the bankroll is gone after each count (a bankroll below the
    threshold stops playing)."""
    from itertools import product

    atoms = list(zip(one.cents, one.probabilities))
    nets, gone = {}, [Fraction(0)] * sessions
    for sequence in product(atoms, repeat=sessions):
        p = Fraction(1)
        for _, q in sequence:
            p *= q
        total = sum(c for c, _ in sequence)
        nets[total] = nets.get(total, 0) + p
        if bankroll is not None:
            money = bankroll
            for k, (c, _) in enumerate(sequence):
                money += c
                if money < threshold:
                    for later in range(k, sessions):
                        gone[later] += p
                    break
    return nets, gone


def lattice_masses(many):
    return {many.low + many.step * i: p for i, p in enumerate(many.masses) if p > 1e-300}


@pytest.mark.parametrize("direct_work", [distribution.DIRECT_WORK, 0])  # direct, then by FFT
@pytest.mark.parametrize(
    "amounts, la_partage, sessions, bankroll",
    [
        ((1, 10, 1, 3), False, 5, 5),  # two results: +1 and -3
        ((1, 10, 1, 1), True, 4, 2),  # three, the zero's -0.5 among them
        ((1, 100, 10, 50), False, 3, 120),  # eleven, their cents a lattice of 1
    ],
)
def test_sessions_against_enumeration(
    monkeypatch, direct_work, amounts, la_partage, sessions, bankroll
):
    monkeypatch.setattr(distribution, "DIRECT_WORK", direct_work)
    one = exact(*amounts, la_partage=la_partage)
    threshold = cents(amounts[3])
    many = distribution.many_sessions(one, sessions, bankroll * 100, threshold)
    nets, gone = by_enumeration(one, sessions, bankroll * 100, threshold)
    assert many.method == ("direct" if direct_work else "fft")
    assert many.walk_methods == (("direct",) if direct_work else ("fft",))
    assert many.counts == tuple(range(1, sessions + 1))
    found = lattice_masses(many)
    distance = sum(abs(found.get(n, 0.0) - float(p)) for n, p in nets.items())
    distance += sum(p for n, p in found.items() if n not in nets)
    assert distance <= many.bound < 1e-9
    assert abs(many.ahead[-1] - float(sum(p for n, p in nets.items() if n > 0))) <= many.bound
    for found_gone, exact_gone in zip(many.gone, gone):
        assert abs(found_gone - float(exact_gone)) <= many.gone_bound
    assert many.gone[-1] > 0  # the fixtures do ruin some bankrolls
    assert abs(many.mean_cents() - sessions * float(one.mean_cents())) < 1e-9 * sessions * 100


def test_sessions_percentiles_and_limits():
    one = exact(1, 10, 1, 3)  # +1 with 1 - Q^2 (0.736), -3 with Q^2 (0.264)
    many = distribution.many_sessions(one, 2)
    # Two sessions: -6 (0.070), -2 (0.389), +2 (0.542).
    assert many.percentiles[-1] == (-600, -200, 200, 200, 200)
    assert many.percentiles[0] == (-300, -300, 100, 100, 100)  # Q^2 is above a quarter
    assert many.gone is None
    wide = exact(1, 100, 10, 50)  # 42 points a euro apart
    with pytest.raises(distribution.TooManyPoints):  # too many points
        distribution.many_sessions(wide, distribution.MAX_POINTS // 41 + 1)
    with pytest.raises(distribution.TooManyPoints):  # too long a walk
        distribution.many_sessions(wide, 10_000, 100_000, 5000)


def test_powers_at_chosen_counts_agree_with_direct_convolution(monkeypatch):
    one = exact(1, 100, 10, 50)
    direct = distribution.many_sessions(one, 60)
    assert direct.method == "direct" and direct.counts == tuple(range(1, 61))
    monkeypatch.setattr(distribution, "DIRECT_WORK", 0)
    powers = distribution.many_sessions(one, 60)
    assert powers.method == "fft"
    assert powers.counts == tuple(distribution.shown_counts(60)) and powers.counts[-1] == 60
    assert len(powers.counts) == distribution.CHART_POINTS
    for at, n in enumerate(powers.counts):
        assert powers.percentiles[at] == direct.percentiles[n - 1]
        assert abs(powers.ahead[at] - direct.ahead[n - 1]) <= powers.bound + direct.bound
    distance = np.abs(powers.masses - direct.masses).sum()
    assert distance <= powers.bound + direct.bound < 1e-9


def test_odds_shows_the_spread(tmp_path):
    """The command's JSON, text and chart: one session's distribution whose mean is the
    expected net, the sessions' figures at every count, the bankroll's chance."""
    import json

    from support import readable_png, sandbox

    chart = tmp_path / "spread.png"
    args = ["odds", "--sessions", "12", "--bankroll", "120", "--chart", str(chart)]
    run = sandbox(tmp_path, *args, "--json")
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    spread = report["spread"]
    assert spread["method"] == "exact rationals" and spread["bound"] == 0
    outcomes = spread["outcomes"]
    assert abs(sum(o["probability"] for o in outcomes) - 1) < 1e-15
    mean = sum(o["net"] * o["probability"] for o in outcomes)
    assert abs(mean - report["expected_net"]) < 1e-12
    assert spread["worst"] == outcomes[0] and spread["best"] == outcomes[-1]
    many = spread["sessions"]
    assert many["sessions"] == 12 and abs(many["expected_net"] - 12 * mean) < 1e-9
    assert [c["sessions"] for c in many["by_sessions"]] == list(range(1, 13))
    first = many["by_sessions"][0]
    assert first["percentiles"] == spread["percentiles"]
    assert abs(first["probability_ahead"] - spread["probability_ahead"]) < 1e-12
    gone = [c["probability_bankroll_gone"] for c in many["by_sessions"]]
    assert gone[0] == 0 and gone == sorted(gone) and gone[-1] > 0  # 120 survives one loss
    assert many["bankroll"]["probability_gone_after_the_last"] == gone[-1]
    assert many["bankroll"]["probability_gone_before_the_last"] == gone[-2]
    assert readable_png(chart) and spread["chart"] == str(chart.resolve())
    text = sandbox(tmp_path, *args, "--force")
    assert text.returncode == 0, text.stderr
    assert "After 12 consecutive independent sessions" in text.stdout
    assert "With a bankroll of 120.00 EUR" in text.stdout
