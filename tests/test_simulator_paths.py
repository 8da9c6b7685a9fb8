"""The simulator's native loops against its object path and plain Python: the same answers and the
same spins for int, float and mixed amounts, for wheel results of every kind, for ints that outgrow
the native range in the middle of a session, and for the rounding of a float stake (the built-in
round's answer is kept between sessions; any other round is called as Python would call it)."""

import builtins
import math

import pytest

import Percentages
from support import plain_session


class Wheel:
    """Plays the results in order, counting the spins."""

    def __init__(self, results):
        self.results, self.spins = list(results), 0

    def __call__(self):
        self.spins += 1
        return self.results[(self.spins - 1) % len(self.results)]


class IntLike(int):
    pass


class FloatLike(float):
    pass


def boxed(v):
    return FloatLike(v) if isinstance(v, float) else IntLike(v) if isinstance(v, int) else v


def outcomes(tall_heron, monkeypatch, amounts, results):
    """(answer, spins) of ours on exact amounts, ours on subclassed amounts, and plain Python."""
    seen = []
    for values in (amounts, tuple(boxed(v) for v in amounts)):
        w = Wheel(results)
        monkeypatch.setattr(Percentages, "spin_wheel", w)
        seen.append((tall_heron.Tall_Heron_Simulator(*values), w.spins))
    w = Wheel(results)
    seen.append((plain_session(*amounts, w), w.spins))
    return seen


LOSE, WIN = 19, 1


@pytest.mark.parametrize("amounts, results", [
    # results of every kind: floats at the bounds, non-compact ints, bools, NaN, a subclass
    ((1, 100, 6, 50), [18.0, 18.5, 0.999, 1.0, 2**70, -2**70, True, False, math.nan, IntLike(3)]),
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
])
def test_native_loops_agree_with_objects_and_plain_python(tall_heron, monkeypatch, amounts,
                                                           results):
    ours, boxed_ours, plain = outcomes(tall_heron, monkeypatch, amounts, results)
    assert ours == boxed_ours == plain


def test_float_stakes_rounded_afresh_for_each_value(tall_heron, monkeypatch):
    # One process, many stakes in turn: what round answered for one value is never used for
    # another (0.0 and -0.0 included).
    units = [0.125, 2.005, 0.125, 2.675, 0.005, -0.0, 0.0, 0.015, 1.005, 0.125, 2.005]
    for unit in units:
        for amounts in [(unit, 10.0, 1.0, 5.0), (unit, 10, 1, 5)]:
            ours, boxed_ours, plain = outcomes(tall_heron, monkeypatch, amounts,
                                               [LOSE, WIN, LOSE, LOSE, WIN])
            assert ours == boxed_ours == plain, amounts


@pytest.mark.parametrize("amounts", [(0.125, 10.0, 3.0, 5.0), (1, 10, 3, 5), (1, 10.0, 3, 5.5)])
def test_a_round_that_is_not_the_built_in_is_called_as_python_calls_it(tall_heron, monkeypatch,
                                                                       amounts):
    calls = []
    real = builtins.round

    def counting(x, n):
        calls.append(x)
        return real(x, n)

    results = [LOSE, WIN, WIN, LOSE, WIN, LOSE, LOSE, WIN]
    monkeypatch.setattr(builtins, "round", counting)
    for _ in range(2):  # the second time, with a round answer of the first session at hand
        w = Wheel(results)
        monkeypatch.setattr(Percentages, "spin_wheel", w)
        ours = tall_heron.Tall_Heron_Simulator(*amounts), w.spins, len(calls)
        calls.clear()
        w = Wheel(results)
        plain = plain_session(*amounts, w), w.spins, len(calls)
        calls.clear()
        assert ours == plain
