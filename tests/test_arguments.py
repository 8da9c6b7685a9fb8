"""How the host's arguments reach the callables: counts, keywords and their error texts, the
traceback entry of every error, and names resolved in the module at the moment of use."""

import ctypes
import math

import Percentages
import pytest
from support import LeakCheck, entries, vectorcall

SIGNATURES = {
    "Tall_Heron_Strategy": [
        "casino",
        "table",
        "currency",
        "base_unit",
        "initial_balance",
        "goal",
        "max_loss",
        "number",
        "to_addr",
        "version",
        "liveStats",
    ],
    "Tall_Heron_Simulator": ["base_unit", "initial_balance", "goal", "max_loss"],
    "Tall_Heron_Percentage": [
        "base_unit",
        "initial_balance",
        "goal",
        "max_loss",
        "username",
        "already_checked",
    ],
    "Tall_Heron_Optimal_Base_Unit": [
        "casino",
        "table",
        "currency",
        "initial_balance",
        "goal",
        "max_loss",
        "username",
    ],
}


@pytest.mark.parametrize(
    "args, kw, given",
    [
        ((1, 2), {}, 2),
        ((1, 2), {"goal": 3}, 3),
        ((1, 2, 3, 4, 5), {}, 5),
        ((), {"base_unit": 1}, 1),
        ((), {"initial_balance": 1}, 0),
        ((), {}, 0),
    ],
)
def test_simulator_counts_given(tall_heron, args, kw, given):
    with pytest.raises(TypeError) as excinfo:
        tall_heron.Tall_Heron_Simulator(*args, **kw)
    assert str(excinfo.value) == (
        f"Tall_Heron_Simulator() takes exactly 4 positional arguments ({given} given)"
    )
    assert entries(excinfo)[-1] == "Tall_Heron.Tall_Heron_Simulator"


@pytest.mark.parametrize("name", SIGNATURES)
def test_every_callable_names_itself_and_its_count(tall_heron, name):
    n = len(SIGNATURES[name])
    fn = getattr(tall_heron, name)
    with pytest.raises(TypeError) as excinfo:
        fn(*range(n + 1))
    assert str(excinfo.value) == f"{name}() takes exactly {n} positional arguments ({n + 1} given)"
    assert entries(excinfo)[-1] == f"Tall_Heron.{name}"

    with pytest.raises(
        TypeError,
        match=rf"^{name}\(\) got multiple values for keyword argument "
        rf"'{SIGNATURES[name][0]}'$",
    ):
        fn(*range(n), **{SIGNATURES[name][0]: 0})
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'x'$"):
        fn(**{p: 0 for p in SIGNATURES[name]}, x=1)


def object_call(fn, args, kwargs):
    """fn(*args, **kwargs) as a C caller makes it with PyObject_Call: kwargs is the caller's own
    dict, handed over as it is."""
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    return call(fn, tuple(args), kwargs)


# Every route by which a keyword that is not a str reaches a callable with these parameters.
NON_STR_KEYWORD_ROUTES = {
    "f(**d)": lambda f, params: f(**{1: 5}),
    "f(*a, **d)": lambda f, params: f(*range(len(params) - 1), **{1: 5}),
    "f(**d) after a parameter": lambda f, params: f(**{params[-1]: 0, 1: 5}),
    "vectorcall": lambda f, params: vectorcall(f, [*range(len(params) - 1), 5], (7,)),
    "PyObject_Call": lambda f, params: object_call(f, range(len(params) - 1), {1: 5}),
}


@pytest.mark.parametrize("route", NON_STR_KEYWORD_ROUTES)
@pytest.mark.parametrize("name", SIGNATURES)
def test_a_keyword_that_is_not_a_string(tall_heron, name, route):
    fn = getattr(tall_heron, name)
    with pytest.raises(TypeError) as excinfo:
        NON_STR_KEYWORD_ROUTES[route](fn, SIGNATURES[name])
    assert str(excinfo.value) == f"{name}() keywords must be strings"
    assert entries(excinfo)[-1] == f"Tall_Heron.{name}"


def test_keyword_values_outlive_the_caller_s_dict(tall_heron, monkeypatch):
    # A C caller's dict is the callable's to read, not to keep: host code run by the call may empty
    # it, dropping the only references to the values.
    kwargs = {
        "base_unit": float("1"),
        "initial_balance": float("100"),
        "goal": float("3"),
        "max_loss": float("50"),
    }

    def spin():
        kwargs.clear()
        return 5

    monkeypatch.setattr(Percentages, "spin_wheel", spin)
    assert object_call(tall_heron.Tall_Heron_Simulator, (), kwargs) == "yes"


def test_keywords_in_any_order_reach_the_body_in_parameter_order(tall_heron, monkeypatch):
    seen = []

    def simulator(*args):
        seen.append(args)
        return "yes"

    monkeypatch.setattr(tall_heron, "Tall_Heron_Simulator", simulator)
    unit, balance, goal, loss = 1.5, 100.25, 20.5, 50.75
    assert (
        tall_heron.Tall_Heron_Percentage(
            already_checked=True,
            max_loss=loss,
            username="u",
            goal=goal,
            initial_balance=balance,
            base_unit=unit,
        )
        == 100.0
    )
    assert all(a[0] is unit and a[1] is balance and a[2] is goal and a[3] is loss for a in seen)


@pytest.mark.parametrize("call", [lambda f: f(pattern=3), lambda f: f(), lambda f: f(1, 2)])
def test_patterns_takes_exactly_one_positional_argument(tall_heron, call):
    with pytest.raises(
        TypeError,
        match=(
            r"^Tall_Heron\.patterns\(\) takes "
            r"(exactly one argument \([02] given\)|no keyword arguments)$"
        ),
    ):
        call(tall_heron.patterns)


@pytest.mark.parametrize(
    "pattern, letter",
    [
        (1, "S"),
        (3, "S"),
        (-1, "S"),
        (0, "O"),
        (2, "O"),
        (4.0, "O"),
        (2.5, "S"),
        (math.nan, "S"),
        (True, "S"),
        (10**30 + 1, "S"),
    ],
)
def test_patterns_letters(tall_heron, pattern, letter):
    assert tall_heron.patterns(pattern) == letter


def test_patterns_body_errors_carry_its_entry(tall_heron):
    with pytest.raises(TypeError, match="unsupported operand") as excinfo:
        tall_heron.patterns(None)
    assert entries(excinfo)[-1] == "Tall_Heron.patterns"


def test_errors_from_host_code_arrive_unchanged_with_the_entry(tall_heron, monkeypatch):
    failure = LookupError("the wheel is jammed")

    def jammed():
        raise failure

    monkeypatch.setattr(Percentages, "spin_wheel", jammed)
    with pytest.raises(LookupError) as excinfo:
        tall_heron.Tall_Heron_Percentage(1, 100, 20, 50, "u", True)
    assert excinfo.value is failure
    names = entries(excinfo)
    assert names[-1] == "jammed"
    assert names.index("Tall_Heron.Tall_Heron_Simulator") > names.index(
        "Tall_Heron.Tall_Heron_Percentage"
    )


class TestNameResolution:
    def test_a_rebound_simulator_is_what_the_percentage_calls(self, tall_heron, monkeypatch):
        calls = []
        monkeypatch.setattr(tall_heron, "Tall_Heron_Simulator", lambda *a: calls.append(a) or "no")
        assert tall_heron.Tall_Heron_Percentage(1, 100, 20, 50, "u", True) == 0.0
        assert len(calls) == 10000

    @pytest.mark.parametrize(
        "name, call",
        [
            ("Tall_Heron_Simulator", lambda t: t.Tall_Heron_Percentage(1, 100, 20, 50, "u", True)),
            (
                "Tall_Heron_Percentage",
                lambda t: t.Tall_Heron_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50, "u"),
            ),
            ("Percentages", lambda t: t.Tall_Heron_Simulator(1, 100, 20, 50)),
            (
                "Wheel_Pilot",
                lambda t: t.Tall_Heron_Optimal_Base_Unit("c", "t", "EUR", 100, 20, 50, "u"),
            ),
        ],
    )
    def test_a_deleted_name_is_a_name_error(self, tall_heron, monkeypatch, name, call):
        monkeypatch.setattr(tall_heron.Wheel_Pilot, "get_base_units", lambda *a: [1])
        monkeypatch.delattr(tall_heron, name)
        with pytest.raises(NameError) as excinfo:
            call(tall_heron)
        assert str(excinfo.value) == f"name '{name}' is not defined"

    def test_a_name_missing_from_the_module_is_found_in_the_builtins(self, tall_heron, monkeypatch):
        import builtins
        import types

        wheel = types.SimpleNamespace(spin_wheel=lambda: 5)
        monkeypatch.delattr(tall_heron, "Percentages")
        monkeypatch.setattr(builtins, "Percentages", wheel, raising=False)
        assert tall_heron.Tall_Heron_Simulator(1, 100, 3, 50) == "yes"
        monkeypatch.setattr(
            tall_heron, "Percentages", types.SimpleNamespace(spin_wheel=lambda: 0), raising=False
        )
        assert tall_heron.Tall_Heron_Simulator(1, 100, 3, 50) == "no"


class TestTheModulesOwnBuiltins:
    """Names fall back to the module's own __builtins__, as for a function defined in the module,
    whatever built-ins the caller runs with."""

    def test_a_caller_without_builtins(self, tall_heron, capsys):
        scope = {"__builtins__": {}, "TH": tall_heron}
        assert eval("TH.Tall_Heron_Simulator(1, 100, 10, 50)", scope) in ("yes", "no")
        assert eval("TH.Tall_Heron_Percentage(0.5, 100.0, 10.0, 50.0, 'u', False)", scope) > 0.0
        assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"

    def test_a_caller_s_own_round_and_print_are_not_used(self, tall_heron, capsys):
        used = []
        own = {
            "round": lambda *a: used.append("round"),
            "print": lambda *a: used.append("print"),
            "max": lambda *a: used.append("max"),
            "range": lambda *a: used.append("range"),
        }
        answer = eval(
            "TH.Tall_Heron_Percentage(0.5, 100.0, 10.0, 50.0, 'u', False)",
            {"__builtins__": own, "TH": tall_heron},
        )
        assert used == []
        assert type(answer) is float
        assert capsys.readouterr().out == "Please wait while calculating the probability ...\n"

    def test_the_module_s_round_is_honoured(self, tall_heron, monkeypatch):
        calls = []
        monkeypatch.setattr(
            tall_heron, "round", lambda x, n: calls.append((x, n)) or x, raising=False
        )
        monkeypatch.setattr(Percentages, "spin_wheel", lambda: 5)
        assert tall_heron.Tall_Heron_Simulator(1, 100, 3, 50) == "yes"
        assert calls == [(1, 2)] * 4  # at the start and after each of the three wins


def test_argument_reference_counts_are_unchanged(tall_heron):
    values = [1.25, 100.5, 20.75, 50.5, object(), object()]
    with LeakCheck(*values, live=False):
        for _ in range(3):
            tall_heron.Tall_Heron_Simulator(*values[:4])
            tall_heron.Tall_Heron_Percentage(
                *values,
            )
            tall_heron.Tall_Heron_Simulator(
                base_unit=values[0], initial_balance=values[1], goal=values[2], max_loss=values[3]
            )
            with pytest.raises(TypeError):
                tall_heron.Tall_Heron_Simulator(*values[:3], x=values[4])
