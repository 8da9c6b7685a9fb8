"""Tall_Heron_Simulator: the session's bounds and progression on scripted wheels, the native path
for ints and floats against the object path and a plain-Python session, and the exact success
probability of the progression against a seeded fair wheel."""

import fractions
import decimal
import itertools
import math
import random
import signal
import sys
import time
import tracemalloc
import types

import pytest

import Percentages
from reference import simulator_session


class ScriptedWheel:
    """Plays the given results in order and counts the spins; raises when it runs out."""

    def __init__(self, results):
        self.results = list(results)
        self.spins = 0

    def __call__(self):
        if self.spins == len(self.results):
            raise AssertionError("the session asked for more spins than scripted")
        self.spins += 1
        return self.results[self.spins - 1]

    def __repr__(self):
        return f"ScriptedWheel({self.results!r})"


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
    pytest.param(1, 100, 20, 7, [LOSE, LOSE, LOSE], "no", 3, id="stakes 1, 2, 4 then 8 no longer fits"),
    pytest.param(1, 100, 1, 7, [0, 18], "yes", 2, id="0 loses, 18 wins"),
    pytest.param(1, 100, 1, 7, [1], "yes", 1, id="1 wins"),
    pytest.param(1, 100, 1, 1, [19], "no", 1, id="19 loses"),
    pytest.param(1, 100, 2, 7, [LOSE, LOSE, WIN, WIN], "yes", 4, id="each progression gains one unit"),
    pytest.param(0.125, 100.0, 1.0, 0.12, [LOSE], "no", 1, id="0.125 is staked as 0.12"),
    pytest.param(2.005, 100, 2, 2.0, [WIN], "yes", 1, id="2.005 is staked as 2.0"),
    pytest.param(1, 100, 3, 50, [WIN, 18.0, 1.0], "yes", 3, id="float results compare exactly"),
    pytest.param(0.004, 100, 1, 50, [], "no", 0, id="a unit that rounds to 0 plays no spin"),
    pytest.param(0.004, 100, 0, 50, [], "yes", 0, id="... and answers by the final test"),
    pytest.param(-1, 100, 5, 50, [], "no", 0, id="a negative unit plays no spin"),
]


@pytest.mark.parametrize("base, balance, goal, loss, results, answer, spins", BOUNDS)
def test_bounds_and_progression(tall_heron, wheel, base, balance, goal, loss, results, answer,
                                spins):
    w = wheel(results)
    assert tall_heron.Tall_Heron_Simulator(base, balance, goal, loss) == answer
    assert w.spins == spins


class IntLike(int):
    """An int the native path does not take: forces the object path."""


class FloatLike(float):
    """A float the native path does not take: forces the object path."""


def boxed(value):
    return FloatLike(value) if isinstance(value, float) else IntLike(value)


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
        expected = (simulator_session(*config, w), w.spins)
        assert answers == [expected, expected], config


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
    assert outcomes == [(simulator_session(*amounts, w), w.spins)] * 2


@pytest.mark.parametrize("amounts", [
    (2**49, 2**50, 2**52, 2**51),                      # doubling leaves the native range
    (1, 2**62, 10, 2**61),                             # beyond it from the start
    (decimal.Decimal("0.5"), decimal.Decimal("100"), decimal.Decimal("3"), decimal.Decimal("20")),
    (fractions.Fraction(1, 2), 100, 3, 20),
    (1, 100.0, math.inf, 3),                           # bounded by the losses alone
    (1, math.inf, 3, 5),                               # inf - inf is nan: no spin
    (math.nan, 100, 3, 5),
    (True, 100, 3, 5),
])
def test_other_amounts_follow_python(tall_heron, monkeypatch, amounts):
    results = [LOSE] * 70 + [WIN] * 5 + [LOSE] * 70
    w = ScriptedWheel(results)
    monkeypatch.setattr(Percentages, "spin_wheel", w)
    answer = tall_heron.Tall_Heron_Simulator(*amounts)
    r = ScriptedWheel(results)
    assert (answer, w.spins) == (simulator_session(*amounts, r), r.spins)


@pytest.mark.parametrize("result, error", [
    ("7", TypeError), (None, TypeError), (complex(1, 1), TypeError),
])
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


def exact_success_probability(base_unit, initial_balance, goal, max_loss):
    """Each progression from balance B survives unless its first m stakes all lose, m being the
    number of doubled stakes that fit above the loss floor from B."""
    loss = fractions.Fraction(19, 37)
    probability = fractions.Fraction(1)
    balance = initial_balance
    floor = initial_balance - max_loss
    while balance < initial_balance + goal:
        m = 0
        while balance - floor >= 2 ** (m + 1) * base_unit - base_unit:
            m += 1
        if m == 0:
            return 0.0
        probability *= 1 - loss ** m
        balance += base_unit
    return float(probability)


@pytest.mark.parametrize("config", [(1, 100, 20, 50), (2, 300, 30, 100), (5, 1000, 50, 70)])
def test_seeded_fair_wheel_matches_the_exact_probability(tall_heron, config):
    Percentages.seed(12345)
    p = exact_success_probability(*config)
    share = tall_heron.Tall_Heron_Percentage(*config, "u", True) / 100
    standard_error = math.sqrt(p * (1 - p) / 10000)
    assert abs(share - p) <= 4.5 * standard_error, (share, p)


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")
def test_ctrl_c_stops_a_percentage_on_a_c_wheel():
    # A wheel written in C never returns to the interpreter's loop, and the loop holds the GIL,
    # so the signal comes from outside the process, as a terminal's Ctrl-C does.
    import os
    import subprocess
    from conftest import HOST_DIR
    code = """if True:
        import itertools, sys
        import Percentages, Tall_Heron
        Percentages.spin_wheel = itertools.cycle([5]).__next__  # wins forever
        try:
            print("started", flush=True)
            Tall_Heron.Tall_Heron_Percentage(1, 100, float("inf"), 50, "u", True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """
    env = dict(os.environ, PYTHONPATH=HOST_DIR)
    with subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                          text=True) as child:
        try:
            assert child.stdout.readline() == "started\n"
            time.sleep(0.5)  # well inside the session by then
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(timeout=60)
        finally:
            child.kill()
    assert out == "interrupted\n"


def test_a_million_spins_keep_memory_flat(tall_heron, monkeypatch):
    wheel = itertools.cycle([LOSE, WIN, WIN, 0, 7, 30, 12]).__next__
    monkeypatch.setattr(Percentages, "spin_wheel", wheel)
    for amounts in [(1, 100, 20000, 50), (0.5, 200.0, 5000.0, 60.0)]:
        tall_heron.Tall_Heron_Simulator(*amounts)
        tracemalloc.start()
        try:
            start, _ = tracemalloc.get_traced_memory()
            tall_heron.Tall_Heron_Simulator(amounts[0], amounts[1], amounts[2] * 30, amounts[3])
            end, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        assert end - start < 4096 and peak - start < 64 * 1024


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
ROUND_AMOUNTS = [(1, 100, 10, 50), (1.0, 100.0, 10.0, 50.0), (1, 100.0, 10, 50.5),
                 (0.5, 100, 10, 50), (2**49, 2**50, 2**50, 2**50)]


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
                setattr(places[where], "round", fn if fn is real else logged(fn))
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
    in_module = types.FunctionType(simulator_session.__code__, vars(tall_heron))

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
