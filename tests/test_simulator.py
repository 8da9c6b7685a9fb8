"""Tall_Heron_Simulator: the session's bounds and progression on scripted wheels, the native path
for ints and floats against the object path and the rules' plain-Python session, the exact success
probability of the progression against a seeded fair wheel; then fault injection at every spin and
every operation on the amounts, hostile amounts and results, and the wheel's lookups at every spin
as the host changes them."""

import builtins
import decimal
import fractions
import gc
import itertools
import math
import random
import sys
import types
import weakref
from decimal import Decimal
from fractions import Fraction

import Percentages
import pytest
from hypothesis import given
from hypothesis import strategies as st
from support import (
    HOSTILE,
    LOOKUP_CONFIG,
    Colliding,
    InjectedFault,
    Key,
    LeakCheck,
    Script,
    ScriptedWheel,
    assert_arrived_unchanged,
    assert_one_long_run_flat,
    call_failing,
    canon,
    collide,
    copied,
    entries,
    fail_at_every_call,
    fresh,
    outcome,
    plain_floats,
    plain_session,
    play_scenario,
    small_ints,
)
from support import amounts as any_amounts
from support import results as any_results

from model import offline
from model.offline import simulator_session


@pytest.fixture
def wheel(monkeypatch):
    def install(results):
        w = ScriptedWheel(results)
        monkeypatch.setattr(Percentages, "spin_wheel", w)
        return w

    return install


LOSE, WIN = 19, 1

BOUNDS = [
    # base, balance, goal, max loss, results, answer, spins played
    pytest.param(1, 100, 0, 50, [], "yes", 0, id="goal 0: reached before any spin"),
    pytest.param(1, 100, -5, 50, [], "yes", 0, id="negative goal"),
    pytest.param(6, 100, 20, 5, [], "no", 0, id="first stake above the loss limit"),
    pytest.param(5, 100, 20, 5, [LOSE], "no", 1, id="one stake fits: a loss ends on the floor"),
    pytest.param(5, 100, 20, 5, [WIN, LOSE], "no", 2, id="one stake fits: a win goes on"),
    pytest.param(5, 100, 5, 5, [WIN], "yes", 1, id="goal equal to the unit: one win"),
    pytest.param(
        1, 100, 20, 7, [LOSE, LOSE, LOSE], "no", 3, id="stakes 1, 2, 4 then 8 no longer fits"
    ),
    pytest.param(1, 100, 1, 7, [0, 18], "yes", 2, id="0 loses, 18 wins"),
    pytest.param(1, 100, 1, 7, [1], "yes", 1, id="1 wins"),
    pytest.param(1, 100, 1, 1, [19], "no", 1, id="19 loses"),
    pytest.param(
        1, 100, 2, 7, [LOSE, LOSE, WIN, WIN], "yes", 4, id="each progression gains one unit"
    ),
    pytest.param(0.125, 100.0, 1.0, 0.12, [LOSE], "no", 1, id="0.125 is staked as 0.12"),
    pytest.param(2.005, 100, 2, 2.0, [WIN], "yes", 1, id="2.005 is staked as 2.0"),
    pytest.param(1, 100, 3, 50, [WIN, 18.0, 1.0], "yes", 3, id="float results compare exactly"),
    pytest.param(0.004, 100, 1, 50, [], "no", 0, id="a unit that rounds to 0 plays no spin"),
    pytest.param(0.004, 100, 0, 50, [], "yes", 0, id="... and answers by the final test"),
    pytest.param(-1, 100, 5, 50, [], "no", 0, id="a negative unit plays no spin"),
]


@pytest.mark.parametrize("base, balance, goal, loss, results, answer, spins", BOUNDS)
def test_bounds_and_progression(
    tall_heron, wheel, base, balance, goal, loss, results, answer, spins
):
    w = wheel(results)
    assert tall_heron.Tall_Heron_Simulator(base, balance, goal, loss) == answer
    assert w.spins == spins


class IntLike(int):
    """An int the native path does not take: forces the object path."""


class FloatLike(float):
    """A float the native path does not take: forces the object path."""


def boxed(v):
    return FloatLike(v) if isinstance(v, float) else IntLike(v) if isinstance(v, int) else v


def random_configuration(rng):
    kind = rng.choice(["int", "float", "mixed"])
    if kind == "int":
        return (rng.randint(1, 5), rng.randint(50, 500), rng.randint(1, 60), rng.randint(1, 200))
    cents = lambda lo, hi: rng.randint(lo, hi) / 100  # noqa: E731
    config = (cents(1, 300), cents(1000, 30000), cents(1, 4000), cents(10, 9000))
    if kind == "mixed":
        config = tuple(round(v) if rng.random() < 0.5 else v for v in config)
    return config


def test_native_and_object_paths_agree_with_plain_python(tall_heron, monkeypatch):
    rng = random.Random(7)
    for _ in range(400):
        config = random_configuration(rng)
        results = [rng.randint(0, 36) for _ in range(4000)]
        answers = []
        for amounts in (config, tuple(boxed(v) for v in config)):
            w = ScriptedWheel(results)
            monkeypatch.setattr(Percentages, "spin_wheel", w)
            answers.append((tall_heron.Tall_Heron_Simulator(*amounts), w.spins))
        w = ScriptedWheel(results)
        expected = (plain_session(*config, w), w.spins)
        assert answers == [expected, expected], config


def followed_by_the_model_s_steps(amounts, results):
    """(answer, spins) of the rules' step functions, each spin taking the move of its result."""
    base_unit, initial_balance, goal, max_loss = amounts
    state = offline.offline_start(base_unit, initial_balance)
    spins = 0
    if not offline.stake_never_ends(state[1]):
        while offline.offline_goes_on(state, initial_balance, goal, max_loss):
            won, lost = offline.offline_moves(state, base_unit)
            assert won[0] + lost[0] == 37
            state = won[1] if 1 <= results[spins] <= 18 else lost[1]
            spins += 1
    return offline.offline_answer(state, initial_balance, goal), spins


def test_the_module_plays_the_model_s_steps(tall_heron, monkeypatch):
    rng = random.Random(11)
    configurations = [random_configuration(rng) for _ in range(150)]
    configurations += [(0.004, 100, 1, 50), (0.004, 100, 0, 50), (1, 100, 20, 7)]
    for config in configurations:
        results = [rng.randint(0, 36) for _ in range(4000)]
        w = ScriptedWheel(results)
        monkeypatch.setattr(Percentages, "spin_wheel", w)
        answer = tall_heron.Tall_Heron_Simulator(*config)
        assert (answer, w.spins) == followed_by_the_model_s_steps(config, results), config


# Float amounts whose bounds are decided by accumulated rounding error: 0.1 + 0.2 style sums
# that land a hair above or below the exact decimal bound.
FLOAT_BOUNDARIES = [
    (0.1, 0.3, 0.1, 0.2, [WIN, LOSE, WIN, LOSE, LOSE]),
    (0.1, 0.7, 0.3, 0.1, [WIN, WIN, WIN, LOSE]),
    (0.35, 289.56, 0.7, 3.34, [LOSE, LOSE, WIN, LOSE, WIN, WIN]),
    (0.7, 1.1, 2.2, 2.1, [LOSE, LOSE, WIN, WIN, WIN, WIN]),
    (0.1, 0.3, 0.3, 0.6, [LOSE, LOSE, LOSE, WIN, WIN, WIN, WIN]),
]


@pytest.mark.parametrize("config", FLOAT_BOUNDARIES)
def test_float_rounding_at_the_bounds_is_python_exact(tall_heron, monkeypatch, config):
    *amounts, results = config
    outcomes = []
    for values in (amounts, [FloatLike(v) for v in amounts]):
        w = ScriptedWheel(results * 50)
        monkeypatch.setattr(Percentages, "spin_wheel", w)
        outcomes.append((tall_heron.Tall_Heron_Simulator(*values), w.spins))
    w = ScriptedWheel(results * 50)
    assert outcomes == [(plain_session(*amounts, w), w.spins)] * 2


@pytest.mark.parametrize(
    "amounts",
    [
        (2**49, 2**50, 2**52, 2**51),  # doubling leaves the native range
        (1, 2**62, 10, 2**61),  # beyond it from the start
        (
            decimal.Decimal("0.5"),
            decimal.Decimal("100"),
            decimal.Decimal("3"),
            decimal.Decimal("20"),
        ),
        (fractions.Fraction(1, 2), 100, 3, 20),
        (1, 100.0, math.inf, 3),  # bounded by the losses alone
        (1, math.inf, 3, 5),  # inf - inf is nan: no spin
        (math.nan, 100, 3, 5),
        (True, 100, 3, 5),
    ],
)
def test_other_amounts_follow_python(tall_heron, monkeypatch, amounts):
    results = [LOSE] * 70 + [WIN] * 5 + [LOSE] * 70
    w = ScriptedWheel(results)
    monkeypatch.setattr(Percentages, "spin_wheel", w)
    answer = tall_heron.Tall_Heron_Simulator(*amounts)
    r = ScriptedWheel(results)
    assert (answer, w.spins) == (plain_session(*amounts, r), r.spins)


@pytest.mark.parametrize(
    "result, error",
    [
        ("7", TypeError),
        (None, TypeError),
        (complex(1, 1), TypeError),
    ],
)
def test_a_result_that_cannot_be_compared_ends_the_call(tall_heron, wheel, result, error):
    wheel([result])
    with pytest.raises(error, match="not supported"):
        tall_heron.Tall_Heron_Simulator(1, 100, 20, 50)


def test_amounts_that_cannot_be_rounded_or_added(tall_heron, wheel):
    wheel([])
    with pytest.raises(TypeError, match="__round__"):
        tall_heron.Tall_Heron_Simulator("1", 100, 20, 50)
    with pytest.raises(TypeError, match="unsupported operand"):
        tall_heron.Tall_Heron_Simulator(1, "100", 20, 50)


def offline_odds(*config):
    """The sandbox's exact odds, imported when first needed: its solver uses numpy, whose Windows
    wheel calls a function of the C runtime (crealf) that wine 8 lacks, which ends the process.
    Under wine the case is skipped; on Windows itself it runs."""
    if sys.platform == "win32":
        import ctypes

        if hasattr(ctypes.WinDLL("ntdll"), "wine_get_version"):
            pytest.skip("numpy's Windows wheel needs the C runtime's crealf, which wine 8 lacks")
    from sandbox.solver import offline_odds

    return offline_odds(*config)


@pytest.mark.parametrize("config", [(1, 100, 20, 50), (2, 300, 30, 100), (5, 1000, 50, 70)])
def test_seeded_fair_wheel_matches_the_exact_probability(tall_heron, config):
    Percentages.seed(12345)
    p = float(offline_odds(*config).probability)
    share = tall_heron.Tall_Heron_Percentage(*config, "u", True) / 100
    standard_error = math.sqrt(p * (1 - p) / 10000)
    assert abs(share - p) <= 4.5 * standard_error, (share, p)


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_ctrl_c_stops_a_percentage_on_a_c_wheel(interrupted_python):
    # A wheel written in C never returns to the interpreter's loop, and the loop holds the GIL,
    # so the signal comes from outside the process, as a terminal's Ctrl-C does.
    proc = interrupted_python("""
        import itertools
        import Percentages, Tall_Heron

        Percentages.spin_wheel = itertools.cycle([5]).__next__  # wins forever
        send_sigint_soon()
        try:
            Tall_Heron.Tall_Heron_Percentage(1, 100, float("inf"), 50, "u", True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    assert proc.stdout == "interrupted\n", proc.stderr


def test_a_million_spins_keep_memory_flat(tall_heron, monkeypatch):
    wheel = itertools.cycle([LOSE, WIN, WIN, 0, 7, 30, 12]).__next__
    monkeypatch.setattr(Percentages, "spin_wheel", wheel)
    for amounts in [(1, 100, 20000, 50), (0.5, 200.0, 5000.0, 60.0)]:
        tall_heron.Tall_Heron_Simulator(*amounts)
        longer = (amounts[0], amounts[1], amounts[2] * 30, amounts[3])
        assert_one_long_run_flat(lambda longer=longer: tall_heron.Tall_Heron_Simulator(*longer))


# --- the native loops against the object path and plain Python ---------------------------------
# The same answers and the same spins for int, float and mixed amounts, for wheel results of every
# kind, for ints that outgrow the native range in the middle of a session, and for the rounding of
# a float stake (the built-in round's answer is kept between sessions; any other round is called
# as Python would call it).


def path_outcomes(tall_heron, monkeypatch, amounts, results):
    """(answer, spins) of ours on exact amounts, ours on subclassed amounts, and plain Python."""
    seen = []
    for values in (amounts, tuple(boxed(v) for v in amounts)):
        w = ScriptedWheel(results, cycle=True)
        monkeypatch.setattr(Percentages, "spin_wheel", w)
        seen.append((tall_heron.Tall_Heron_Simulator(*values), w.spins))
    w = ScriptedWheel(results, cycle=True)
    seen.append((plain_session(*amounts, w), w.spins))
    return seen


@pytest.mark.parametrize(
    "amounts, results",
    [
        # results of every kind: floats at the bounds, non-compact ints, bools, NaN, a subclass
        (
            (1, 100, 6, 50),
            [18.0, 18.5, 0.999, 1.0, 2**70, -(2**70), True, False, math.nan, IntLike(3)],
        ),
        ((0.5, 200.0, 3.0, 60.0), [2**64, 18, 19.0, math.inf, -math.inf, 1]),
        # int stakes with float bounds, doubling beyond the native range of 2**50 mid-session
        ((2**45, 2.0**60, 2.0**52, 2.0**55), [LOSE] * 12 + [WIN]),
        ((3, 10**15 + 0.5, 10**6, 2.0**53), [LOSE] * 52 + [WIN]),
        # float stakes with int bounds: the ints convert exactly
        ((0.1, 2**40, 1, 2**39), [LOSE, WIN, WIN, LOSE, LOSE, WIN]),
        ((0.35, 289, 1, 3), [LOSE, LOSE, WIN, LOSE, WIN, WIN]),
        # a stake doubling to inf, and a NaN bound
        ((1e300, 1e308, 1e308, math.inf), [LOSE] * 30 + [WIN]),
        ((0.5, 100.0, math.nan, 50.0), [WIN]),
    ],
)
def test_native_loops_agree_with_objects_and_plain_python(
    tall_heron, monkeypatch, amounts, results
):
    ours, boxed_ours, plain = path_outcomes(tall_heron, monkeypatch, amounts, results)
    assert ours == boxed_ours == plain


def test_float_stakes_rounded_afresh_for_each_value(tall_heron, monkeypatch):
    # One process, many stakes in turn: what round answered for one value is never used for
    # another (0.0 and -0.0 included).
    units = [0.125, 2.005, 0.125, 2.675, 0.005, -0.0, 0.0, 0.015, 1.005, 0.125, 2.005]
    for unit in units:
        for amounts in [(unit, 10.0, 1.0, 5.0), (unit, 10, 1, 5)]:
            ours, boxed_ours, plain = path_outcomes(
                tall_heron, monkeypatch, amounts, [LOSE, WIN, LOSE, LOSE, WIN]
            )
            assert ours == boxed_ours == plain, amounts


@pytest.mark.parametrize("amounts", [(0.125, 10.0, 3.0, 5.0), (1, 10, 3, 5), (1, 10.0, 3, 5.5)])
def test_a_round_that_is_not_the_built_in_is_called_as_python_calls_it(
    tall_heron, monkeypatch, amounts
):
    calls = []
    real = builtins.round

    def counting(x, n):
        calls.append(x)
        return real(x, n)

    results = [LOSE, WIN, WIN, LOSE, WIN, LOSE, LOSE, WIN]
    monkeypatch.setattr(builtins, "round", counting)
    for _ in range(2):  # the second time, with a round answer of the first session at hand
        w = ScriptedWheel(results, cycle=True)
        monkeypatch.setattr(Percentages, "spin_wheel", w)
        ours = tall_heron.Tall_Heron_Simulator(*amounts), w.spins, len(calls)
        calls.clear()
        w = ScriptedWheel(results, cycle=True)
        plain = plain_session(*amounts, w), w.spins, len(calls)
        calls.clear()
        assert ours == plain


# --- fault injection: the k-th spin, or the k-th operation on an amount, raises ---------------
# The exception reaches the caller as it was raised, with the simulator's traceback entry; no spin
# follows it; the arguments' reference counts and the live objects are unchanged, and traced
# memory stays flat over many failed calls.


def spins_of(seed, n=400):
    rng = random.Random(seed)
    return [rng.randrange(37) for _ in range(n)]


class Amount(Fraction):
    """An amount the native path does not take: every operation goes through Python."""


SIMULATIONS = {
    "ints": ((300, 30000, 3600, 6000), spins_of(1)),
    "floats": ((0.5, 100.25, 6.5, 10.75), spins_of(2)),
    "float results": ((1, 100, 8, 30), [float(r) for r in spins_of(3)]),
    "amounts through Python": ((Amount(1, 2), Amount(100), Amount(5), Amount(15)), spins_of(4)),
    # The balance outgrows what the native path holds at the first win, and the session goes on
    # in Python objects.
    "int balance outgrows the native path": ((1, 2**50, 3, 2**50), [1, 19, 0, 1, 19, 1, 1]),
    "ints beyond the native path from the start": ((1, 2**80, 3, 50), spins_of(6)),
    "float stake doubles to infinity": ((1.0, 100.0, 1.0, float("inf")), [19] * 1030),
}


@pytest.mark.parametrize("amounts, results", SIMULATIONS.values(), ids=SIMULATIONS.keys())
def test_simulator_fails_at_every_spin(tall_heron, monkeypatch, amounts, results):
    amounts = fresh(*amounts)
    baseline = ScriptedWheel(results)
    monkeypatch.setattr(Percentages, "spin_wheel", baseline)
    tall_heron.Tall_Heron_Simulator(*amounts)
    assert 0 < baseline.spins <= len(results)

    def inject(k):
        wheel = ScriptedWheel(results, fail_at=k)
        Percentages.spin_wheel = wheel
        exc = call_failing(tall_heron.Tall_Heron_Simulator, *amounts)
        assert entries(exc)[-1] == "__call__"
        assert_arrived_unchanged(exc, wheel.fault, "Tall_Heron_Simulator")
        assert wheel.spins == k

    points = range(1, baseline.spins + 1)
    fail_at_every_call(inject, points, *amounts, flat_at=baseline.spins, repetitions=500)


class CountedAmount(Fraction):
    """An amount whose every operation the simulator makes is counted as a host call; the one
    numbered `fail_at` raises."""

    calls = 0
    fail_at = None
    fault = None

    @classmethod
    def count(cls):
        cls.calls += 1
        if cls.calls == cls.fail_at:
            raise cls.fault


def _counted(name):
    plain = getattr(Fraction, name)

    def op(self, *args):
        CountedAmount.count()
        result = plain(self, *args)
        return CountedAmount(result) if isinstance(result, Fraction) else result

    op.__name__ = name
    return op


for _name in (
    "__add__",
    "__radd__",
    "__sub__",
    "__rsub__",
    "__mul__",
    "__rmul__",
    "__lt__",
    "__le__",
    "__gt__",
    "__ge__",
    "__eq__",
    "__round__",
):
    setattr(CountedAmount, _name, _counted(_name))
CountedAmount.__hash__ = Fraction.__hash__


def test_simulator_fails_at_every_operation_on_the_amounts(tall_heron, monkeypatch):
    amounts = tuple(CountedAmount(v) for v in (1, 100, 7, 12))
    results = spins_of(5)
    monkeypatch.setattr(Percentages, "spin_wheel", ScriptedWheel(results))
    monkeypatch.setattr(CountedAmount, "calls", 0)
    tall_heron.Tall_Heron_Simulator(*amounts)
    operations = CountedAmount.calls
    assert operations > 20

    def inject(k):
        Percentages.spin_wheel = ScriptedWheel(results)
        CountedAmount.calls, CountedAmount.fail_at = 0, k
        CountedAmount.fault = InjectedFault(f"operation {k}")
        exc = call_failing(tall_heron.Tall_Heron_Simulator, *amounts)
        assert_arrived_unchanged(exc, CountedAmount.fault, "Tall_Heron_Simulator")
        assert CountedAmount.calls == k

    try:
        fail_at_every_call(inject, range(1, operations + 1), *amounts)
    finally:
        CountedAmount.fail_at = CountedAmount.fault = None


# --- hostile amounts and results, against the model's session ---------------------------------


def play_both_simulators(tall_heron, config, spins):
    """The same session on the module and on the model: same outcome, same spins, and the
    arguments' reference counts unchanged."""
    config = copied(config)
    with LeakCheck(*config, live=False):
        wheel = ScriptedWheel(spins)
        saved = Percentages.spin_wheel
        Percentages.spin_wheel = wheel
        try:
            ours = outcome(tall_heron.Tall_Heron_Simulator, *config)
        finally:
            Percentages.spin_wheel = saved
        reference_wheel = ScriptedWheel(spins)
        theirs = outcome(simulator_session, reference_wheel, *config)
        assert canon(ours) == canon(theirs)
        assert wheel.spins == reference_wheel.spins


@HOSTILE
@given(
    config=st.tuples(any_amounts, any_amounts, any_amounts, any_amounts),
    spins=st.lists(any_results, max_size=30),
)
def test_simulator_on_any_amounts_and_results(tall_heron, config, spins):
    play_both_simulators(tall_heron, config, spins)


@HOSTILE
@given(
    config=st.tuples(
        st.one_of(small_ints, plain_floats),
        st.one_of(small_ints, plain_floats),
        st.one_of(small_ints, plain_floats),
        st.one_of(small_ints, plain_floats),
    ),
    spins=st.lists(any_results, max_size=60),
)
def test_simulator_on_plain_amounts_and_any_results(tall_heron, config, spins):
    play_both_simulators(tall_heron, config, spins)


INF, NAN = float("inf"), float("nan")
ENDLESS = [
    (INF, 100, 10, 20),
    (NAN, 100, 10, 20),
    (1, INF, 10, 20),
    (1, NAN, 10, 20),
    (1, 100, INF, 5),
    (1, 100, NAN, 20),
    (1, 100, 10, INF),
    (1, 100, 10, NAN),
    (1.5, 100.0, 10.0, INF),
    (-INF, 100, 10, 20),
    (1, -INF, 10, 20),
    (1, 100, -INF, 20),
    (1, 100, 10, -INF),
    (Decimal("Infinity"), 100, 10, 20),
    (1, Decimal("NaN"), 10, 20),
]


@pytest.mark.parametrize("config", ENDLESS, ids=repr)
def test_infinite_and_nan_amounts_end_every_session_on_the_host_wheel(tall_heron, config):
    # The host's own fair wheel: each session ends by its bounds, as plain Python's does.
    Percentages.seed(7)
    ours = [outcome(tall_heron.Tall_Heron_Simulator, *config) for _ in range(200)]
    Percentages.seed(7)
    theirs = [outcome(simulator_session, Percentages, *config) for _ in range(200)]
    assert canon(ours) == canon(theirs)


# --- every spin finds what fresh lookups find --------------------------------------------------
# The lookups that the hot loop repeats: every spin finds `Percentages` and its `spin_wheel`
# exactly as fresh lookups would, also when the host rebinds, deletes or shadows them in the middle
# of a session. Each scenario runs twice from the same start, once through the module and once
# through plain Python that looks the names up afresh each time, and the two must agree on the
# answer (or the exception) and on the log of what was called.


def fresh_session(namespace, base_unit, initial_balance, goal, max_loss):
    """The session as plain Python, with both lookups made at every spin."""

    def spin():
        try:
            module = namespace["Percentages"]
        except KeyError:
            try:
                module = builtins.__dict__["Percentages"]
            except KeyError:
                raise NameError("name 'Percentages' is not defined") from None
        return module.spin_wheel()

    return plain_session(base_unit, initial_balance, goal, max_loss, spin)


# Each scenario installs its wheels on the strategy module `th` through the script `w`.


def rebind_percentages(th, w):
    a, b = w.module("A"), w.module("B")
    th.Percentages = a
    w.at(3, lambda: setattr(th, "Percentages", b))
    w.at(7, lambda: setattr(th, "Percentages", a))


def rebind_spin_wheel(th, w):
    a = th.Percentages = w.module("A")
    w.at(3, lambda: setattr(a, "spin_wheel", w.fn("B")))
    w.at(6, lambda: setattr(a, "spin_wheel", w.fn("C")))


def rebind_spin_wheel_at_every_spin(th, w):
    a = th.Percentages = w.module("A")
    b, c = w.fn("B"), w.fn("C")
    for k in range(1, 60):
        w.at(k, lambda k=k: setattr(a, "spin_wheel", (b, c)[k % 2]))


def rebind_through_keys_that_are_not_the_interned_name(th, w):
    a = th.Percentages = w.module("A")
    w.at(2, lambda: vars(a).__setitem__("".join(["spin_", "wheel"]), w.fn("B")))
    w.at(4, lambda: vars(a).__setitem__(Key("spin_wheel"), w.fn("C")))
    w.at(6, lambda: vars(th).__setitem__(Key("Percentages"), w.module("D")))


def delete_spin_wheel_to_the_module_getattr(th, w):
    a = th.Percentages = w.module("A")
    fallback = w.fn("G")
    a.__getattr__ = lambda name: fallback if name == "spin_wheel" else None
    w.at(3, lambda: delattr(a, "spin_wheel"))
    w.at(6, lambda: setattr(a, "spin_wheel", w.fn("B")))


def delete_spin_wheel(th, w):
    a = th.Percentages = w.module("A")
    w.at(4, lambda: delattr(a, "spin_wheel"))


def delete_percentages_to_the_builtins(th, w):
    a = th.Percentages = w.module("A")
    builtins.Percentages = w.module("Built-in")
    w.keep.append(builtins.Percentages)  # alive after it is unbound, so only a lookup tells
    w.at(3, lambda: delattr(th, "Percentages"))
    w.at(5, lambda: setattr(builtins, "Percentages", w.module("Another built-in")))
    w.at(7, lambda: setattr(th, "Percentages", a))


def delete_percentages(th, w):
    th.Percentages = w.module("A")
    w.at(4, lambda: delattr(th, "Percentages"))


def swap_the_wheel_module_class(th, w):
    a = th.Percentages = w.module("A")
    shadow, seen = w.fn("Property"), w.fn("Getattribute")

    class Shadowing(types.ModuleType):
        spin_wheel = property(lambda self: shadow)

    class Intercepting(types.ModuleType):
        def __getattribute__(self, name):
            return seen if name == "spin_wheel" else super().__getattribute__(name)

    w.at(3, lambda: setattr(a, "__class__", Shadowing))
    w.at(5, lambda: setattr(a, "__class__", types.ModuleType))
    w.at(7, lambda: setattr(a, "__class__", Intercepting))
    w.at(9, lambda: setattr(a, "__class__", types.ModuleType))


def swap_the_strategy_module_class(th, w):
    # Globals are the module's dict: a class attribute of the module never shadows them.
    th.Percentages = w.module("A")
    other = w.module("B")

    class Shadowing(types.ModuleType):
        Percentages = property(lambda self: other)

    w.at(3, lambda: setattr(th, "__class__", Shadowing))


def clear_the_wheel_dict(th, w):
    a = th.Percentages = w.module("A")
    w.at(3, vars(a).clear)


def clear_and_clone_the_wheel_dict(th, w):
    a = th.Percentages = w.module("A")

    def refill():
        d = vars(a)
        saved = dict(d, spin_wheel=w.fn("B"))
        d.clear()
        d.update(saved)

    w.at(3, refill)


def a_wheel_that_is_not_a_module(th, w):
    a = th.Percentages = w.module("A")

    class Table:
        spin_wheel = staticmethod(w.fn("Table"))

    w.at(3, lambda: setattr(th, "Percentages", Table()))
    w.at(6, lambda: setattr(th, "Percentages", a))


def a_new_module_at_every_spin(th, w):
    # Each old module and its dict die as soon as the spin that unbound them returns: freed
    # dicts, and addresses used again.
    def new_module(name):
        m = w.module(name)
        w.keep.append(weakref.ref(m, lambda _: w.log.append(("died", name))))
        return m

    def rebind(k):
        th.Percentages = new_module(f"M{k % 3}")
        w.log.append("rebound")

    th.Percentages = new_module("M")
    for k in range(2, 60, 2):
        w.at(k, lambda k=k: rebind(k))


def colliding_keys_run_their_eq_at_each_lookup(th, w):
    a = th.Percentages = w.module("A")
    b = w.module("B")

    def collide_in_wheel_dict():
        del a.spin_wheel
        vars(a)[Colliding("spin_wheel", w.log)] = None
        a.spin_wheel = w.fn("A2")

    def collide_in_globals():
        del th.Percentages
        collide(vars(th), "Percentages", w.log, lambda: setattr(th, "Percentages", b))

    w.at(2, collide_in_wheel_dict)
    w.at(5, collide_in_globals)


def a_nested_session_with_another_wheel(th, w):
    a, b = w.module("A"), w.module("B")
    th.Percentages = a

    def nested():
        th.Percentages = b
        w.log.append(("inner", w.simulate(1, 10, 2, 5)))
        th.Percentages = a

    w.at(3, nested)
    w.at(9, lambda: (setattr(th, "Percentages", b), w.simulate(1, 10, 1, 5)))


SCENARIOS = [
    rebind_percentages,
    rebind_spin_wheel,
    rebind_spin_wheel_at_every_spin,
    rebind_through_keys_that_are_not_the_interned_name,
    delete_spin_wheel_to_the_module_getattr,
    delete_spin_wheel,
    delete_percentages_to_the_builtins,
    delete_percentages,
    swap_the_wheel_module_class,
    swap_the_strategy_module_class,
    clear_the_wheel_dict,
    clear_and_clone_the_wheel_dict,
    a_wheel_that_is_not_a_module,
    a_new_module_at_every_spin,
    colliding_keys_run_their_eq_at_each_lookup,
    a_nested_session_with_another_wheel,
]


def outcomes(th, scenario):
    ours = play_scenario(th, scenario, th.Tall_Heron_Simulator)
    fresh = play_scenario(th, scenario, lambda *config: fresh_session(vars(th), *config))
    return ours, fresh


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.__name__.replace("_", " "))
def test_each_spin_finds_what_a_fresh_lookup_finds(tall_heron, scenario):
    ours, fresh = outcomes(tall_heron, scenario)
    assert ours == fresh
    # Played twice in a row: what the first run left behind changes nothing.
    assert outcomes(tall_heron, scenario) == (fresh, fresh)


def test_another_watcher_on_the_same_dicts_changes_nothing(tall_heron):
    testcapi = pytest.importorskip("_testcapi")
    watcher = testcapi.add_dict_watcher(0)
    try:
        testcapi.watch_dict(watcher, vars(tall_heron))

        def watched_too(th, w):
            rebind_spin_wheel(th, w)
            testcapi.watch_dict(watcher, vars(th.Percentages))
            w.at(5, lambda: testcapi.unwatch_dict(watcher, vars(th.Percentages)))

        ours, fresh = outcomes(tall_heron, watched_too)
        assert ours == fresh
        assert testcapi.get_dict_watcher_events()  # theirs kept seeing the changes
    finally:
        testcapi.clear_dict_watcher(watcher)


def test_with_no_watcher_free_the_lookups_stay_fresh(run_python):
    # Every dict watcher of the process is taken before the first session.
    proc = run_python("""
        try:
            import _testcapi
        except ImportError:
            print("no _testcapi"); raise SystemExit
        taken = []
        while True:
            try:
                taken.append(_testcapi.add_dict_watcher(0))
            except RuntimeError:  # no more dict watcher IDs available
                break
        import Tall_Heron
        import test_simulator as t
        for scenario in t.SCENARIOS:
            ours, fresh = t.outcomes(Tall_Heron, scenario)
            assert ours == fresh, (scenario.__name__, ours, fresh)
        print("agreed", len(taken))
    """)
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.startswith("no _testcapi"):
        pytest.skip("_testcapi is not built into this interpreter")
    assert proc.stdout.startswith("agreed")


def test_nothing_found_is_kept_alive_or_leaked(tall_heron):
    w = Script(None)
    a = w.module("A")
    fn = a.spin_wheel
    saved = tall_heron.Percentages
    tall_heron.Percentages = a
    try:
        with LeakCheck(a, fn, live=False):
            for config in [LOOKUP_CONFIG, (0.5, 100.0, 6.0, 50.0)] * 200:
                tall_heron.Tall_Heron_Simulator(*config)
    finally:
        tall_heron.Percentages = saved
    # The lookup's record borrowed them: once unbound, they go at once.
    gone = weakref.ref(a), weakref.ref(fn)
    del a, fn, w
    assert [r() for r in gone] == [None, None]


@pytest.mark.parametrize("rebinding", [False, True], ids=["C wheel", "rebound at every spin"])
def test_a_million_spins_on_rebinding_wheels_keep_memory_flat(tall_heron, monkeypatch, rebinding):
    monkeypatch.setattr(Percentages, "spin_wheel", Percentages.spin_wheel)
    config = (1, 1000, 5000, 500)  # a loss, then a win: +1 unit every two spins

    counter = itertools.count()
    cycle = itertools.cycle([19, 1]).__next__
    Percentages.spin_wheel = lambda: (next(counter), cycle())[1]
    assert tall_heron.Tall_Heron_Simulator(*config) == "yes"
    spins_per_session = next(counter)
    assert spins_per_session == 10000

    class Alternating:
        """Two wheels that rebind spin_wheel to each other (no reference cycle among them)."""

        def __init__(self):
            self.cycle = itertools.cycle([19, 1]).__next__

        def a(self):
            Percentages.spin_wheel = self.b
            return self.cycle()

        def b(self):
            Percentages.spin_wheel = self.a
            return self.cycle()

    def session():
        wheel = Alternating()
        Percentages.spin_wheel = wheel.a if rebinding else wheel.cycle
        assert tall_heron.Tall_Heron_Simulator(*config) == "yes"

    def million_spins():
        for _ in range(1_000_000 // spins_per_session):
            session()

    session()
    gc.collect()
    assert_one_long_run_flat(million_spins)


# --- round, found through the module at every use ------------------------------------------------


def doubling_round(x, n):
    return 2 * x


# What the wheel does to `round` at a spin (before it answers), by spin number.
ROUND_CHANGES = {
    "builtin doubled": {1: ("builtins", doubling_round)},
    "module's own doubled": {1: ("module", doubling_round)},
    "module's own, then gone": {2: ("module", doubling_round), 5: ("module", None)},
    "builtin gone": {3: ("builtins", None)},
    "builtin answering a str": {2: ("builtins", lambda x, n: "1")},
    "builtin rebound to itself": {1: ("builtins", round)},
}
ROUND_AMOUNTS = [
    (1, 100, 10, 50),
    (1.0, 100.0, 10.0, 50.0),
    (1, 100.0, 10, 50.5),
    (0.5, 100, 10, 50),
    (2**49, 2**50, 2**50, 2**50),
]


def play_with_round_changes(session, amounts, changes, module):
    """session(*amounts) on a wheel that mostly wins and makes `changes`; the outcome, the spins
    and every call of a replaced round. `round` is put back as it was afterwards."""
    import builtins

    real, calls, spins = builtins.round, [], itertools.count(1)
    places = {"builtins": builtins, "module": module}

    def logged(fn):
        return lambda x, n: calls.append((x, n)) or fn(x, n)

    def spin():
        n = next(spins)
        if n in changes:
            where, fn = changes[n]
            if fn is None:
                vars(places[where]).pop("round", None)
            else:
                places[where].round = fn if fn is real else logged(fn)
        return 30 if n % 4 == 0 else 5

    try:
        outcome = session(*amounts, spin)
    except Exception as exc:
        outcome = (type(exc), str(exc))
    finally:
        builtins.round = real
        vars(module).pop("round", None)
    return outcome, next(spins) - 1, calls


@pytest.mark.parametrize("amounts", ROUND_AMOUNTS)
@pytest.mark.parametrize("change", ROUND_CHANGES)
def test_round_is_found_at_every_use(tall_heron, monkeypatch, change, amounts):
    # The plain-Python session, defined in the module's namespace: its `round` is the module's,
    # then the module's built-ins, looked up at each use.
    in_module_session = types.FunctionType(simulator_session.__code__, vars(tall_heron))

    def in_module(*args):
        *amounts, spin = args
        return in_module_session(types.SimpleNamespace(spin_wheel=spin), *amounts)

    def ours(*args):
        *amounts, spin = args
        monkeypatch.setattr(Percentages, "spin_wheel", spin)
        return tall_heron.Tall_Heron_Simulator(*amounts)

    expected = play_with_round_changes(in_module, amounts, ROUND_CHANGES[change], tall_heron)
    assert play_with_round_changes(ours, amounts, ROUND_CHANGES[change], tall_heron) == expected


def test_a_round_rebound_by_the_wheel_is_called_after_every_win(tall_heron, monkeypatch):
    import builtins

    spins = []

    def spin():
        if not spins:
            monkeypatch.setattr(builtins, "round", doubling_round)
        spins.append(5)
        return 5

    monkeypatch.setattr(Percentages, "spin_wheel", spin)
    assert tall_heron.Tall_Heron_Simulator(1, 100, 10, 50) == "yes"
    assert len(spins) == 6  # stakes of 1, then 2 from the doubling round: 101, 103, ..., 111


# Where the wheel goes at spin 2 from the built-ins: `Percentages` was the builtins module, so the
# wheel was found in the very dict that `round` is found in.
def elsewhere_as_a_module(spin_wheel):
    module = types.ModuleType("Elsewhere")
    module.spin_wheel = spin_wheel
    return module


WHEELS_AFTER_THE_BUILTINS = {
    "another module": elsewhere_as_a_module,
    "a wheel that is no module": lambda spin_wheel: types.SimpleNamespace(spin_wheel=spin_wheel),
}
# What the wheel does to the built-in `round` once the wheel has left the built-ins.
ROUND_CHANGES_AFTER_THE_MOVE = {
    "builtin doubled": {4: ("builtins", doubling_round)},
    "builtin gone": {4: ("builtins", None)},
    "builtin answering a str": {5: ("builtins", lambda x, n: "1")},
}


@pytest.mark.parametrize("amounts", ROUND_AMOUNTS)
@pytest.mark.parametrize("change", ROUND_CHANGES_AFTER_THE_MOVE)
@pytest.mark.parametrize("moved_to", WHEELS_AFTER_THE_BUILTINS)
def test_round_is_found_after_the_wheel_leaves_the_builtins(
    tall_heron, monkeypatch, moved_to, change, amounts
):
    namespace = vars(tall_heron)
    in_module_session = types.FunctionType(simulator_session.__code__, namespace)

    class FoundAtEachSpin:
        """Percentages.spin_wheel, both names looked up at the spin as the module's code does."""

        @property
        def spin_wheel(self):
            return namespace["Percentages"].spin_wheel

    def place(spin):
        """`Percentages` is the builtins module, whose spin_wheel moves the wheel at spin 2."""
        spins = itertools.count(1)

        def spin_wheel():
            if next(spins) == 2:
                tall_heron.Percentages = WHEELS_AFTER_THE_BUILTINS[moved_to](spin_wheel)
            return spin()

        monkeypatch.setattr(tall_heron, "Percentages", builtins)
        monkeypatch.setattr(builtins, "spin_wheel", spin_wheel, raising=False)

    def in_module(*args):
        *amounts, spin = args
        place(spin)
        return in_module_session(FoundAtEachSpin(), *amounts)

    def ours(*args):
        *amounts, spin = args
        place(spin)
        return tall_heron.Tall_Heron_Simulator(*amounts)

    changes = ROUND_CHANGES_AFTER_THE_MOVE[change]
    expected = play_with_round_changes(in_module, amounts, changes, tall_heron)
    assert play_with_round_changes(ours, amounts, changes, tall_heron) == expected
