"""Tall_Heron_Percentage and Tall_Heron_Optimal_Base_Unit: the progress lines, the count of
simulated sessions, the percentage's arithmetic, and the search's choice rules; then fault injection
at every host call, hostile answers and candidates, and the simulator's lookup at every session."""

import builtins
import itertools
import sys
from decimal import Decimal

import Percentages
import pytest
import Wheel_Pilot
from hypothesis import given
from hypothesis import strategies as st
from support import (
    CASINO,
    HOSTILE,
    TABLE,
    BadBool,
    EqAnswers,
    InjectedFault,
    LeakCheck,
    any_floats,
    assert_arrived_unchanged,
    call_failing,
    canon,
    collide,
    copied,
    decimals,
    entries,
    fail_at_every_call,
    fresh,
    fresh_float,
    huge_ints,
    outcome,
    plain_floats,
    play_scenario,
    small_ints,
)

PROGRESS = "Please wait while calculating the probability ...\n"
SEARCH = "Please wait while calculating the optimal base unit ...\n"


@pytest.fixture
def simulator(tall_heron, monkeypatch, capsys):
    """Replaces the simulator by name; records each call and what was printed before it."""

    class Recorder:
        answers = iter(())
        calls = []
        printed_before_first = None

        def __call__(self, *args):
            if not self.calls:
                self.printed_before_first = capsys.readouterr().out
            self.calls.append(args)
            return next(self.answers, "no")

    recorder = Recorder()
    monkeypatch.setattr(tall_heron, "Tall_Heron_Simulator", recorder)
    return recorder


@pytest.mark.parametrize(
    "already_checked, printed",
    [
        (True, ""),
        (1, ""),
        ("x", ""),
        (False, PROGRESS),
        (None, PROGRESS),
        (0, PROGRESS),
        ("", PROGRESS),
    ],
)
def test_the_progress_line_prints_once_before_the_first_session(
    tall_heron, simulator, capsys, already_checked, printed
):
    tall_heron.Tall_Heron_Percentage(1, 100, 20, 50, "user", already_checked)
    assert simulator.printed_before_first == printed
    assert capsys.readouterr().out == ""
    assert len(simulator.calls) == 10000


@pytest.mark.parametrize(
    "answers, percentage",
    [
        (["yes"] * 43, 0.43),
        ([], 0.0),
        (["yes"] * 10000, 100.0),
        (["yes", "Yes", b"yes"], 0.01),
    ],
)
def test_the_share_of_yes_answers(tall_heron, simulator, answers, percentage):
    simulator.answers = iter(answers)
    result = tall_heron.Tall_Heron_Percentage(1, 100, 20, 50, "user", True)
    assert type(result) is float and result == percentage


def test_an_answer_whose_equality_is_not_a_bool_is_added_as_python_adds_it(tall_heron, simulator):
    class Odd:
        def __eq__(self, other):
            return 3

    simulator.answers = iter([Odd()] * 2)
    assert tall_heron.Tall_Heron_Percentage(1, 100, 20, 50, "u", True) == 6 * 100 / 10000


def test_the_configuration_is_passed_on_unchanged(tall_heron, simulator):
    config = (1.5, 100.25, 20.5, 50.75)
    tall_heron.Tall_Heron_Percentage(*config, object(), True)
    assert all(tuple(map(id, call)) == tuple(map(id, config)) for call in simulator.calls)


def test_real_sessions_edge_percentages(tall_heron):
    assert tall_heron.Tall_Heron_Percentage(1, 100, 0, 50, "u", True) == 100.0
    assert tall_heron.Tall_Heron_Percentage(6, 100, 20, 5, "u", True) == 0.0


@pytest.fixture
def search(tall_heron, monkeypatch):
    """Scripts the host's candidates and replaces the percentage by name with a table."""

    class Search:
        calls = []
        scores = {}

        def candidates(self, units):
            monkeypatch.setattr(
                Wheel_Pilot, "get_base_units", lambda *args: self.asked.append(args) or units
            )

        def percentage(self, *args):
            self.calls.append(args)
            return self.scores.get(args[0], 10.0)

    s = Search()
    s.asked = []
    monkeypatch.setattr(tall_heron, "Tall_Heron_Percentage", s.percentage)
    return s


def optimal(tall_heron, balance=100, goal=20, loss=50):
    return tall_heron.Tall_Heron_Optimal_Base_Unit(
        "casino", "table", "EUR", balance, goal, loss, "user"
    )


def test_the_search_scores_affordable_candidates_and_picks_the_best(tall_heron, search, capsys):
    search.candidates([1, 2, 5, 25, 60, 120])
    search.scores = {1: 40.0, 2: 55.5, 5: 55.5}
    assert optimal(tall_heron) == (2, 55.5)
    assert capsys.readouterr().out == SEARCH
    assert search.asked == [("casino", "table", "EUR")]
    # 25 exceeds the goal, 60 the loss limit, 120 the balance: none is simulated.
    assert [c[0] for c in search.calls] == [1, 2, 5]
    assert all(c[1:] == (100, 20, 50, "user", True) for c in search.calls)


def test_the_host_s_own_candidate_object_is_returned(tall_heron, search):
    unit = 2.005
    search.candidates((0.5, unit))
    search.scores = {unit: 70.0}
    chosen, percentage = optimal(tall_heron)
    assert chosen is unit and percentage == 70.0


def test_all_zero_scores_return_the_first_candidate_even_unaffordable(tall_heron, search):
    search.candidates([500, 1, 2])
    search.scores = {1: 0.0, 2: 0.0}
    assert optimal(tall_heron) == (500, 0.0)


def test_no_candidates_fail_after_the_progress_line(tall_heron, search, capsys):
    search.candidates([])
    with pytest.raises(ValueError, match="empty"):
        optimal(tall_heron)
    assert capsys.readouterr().out == SEARCH


def test_a_one_shot_candidate_iterator_fails_when_indexed(tall_heron, search):
    search.candidates(iter([1, 2]))
    with pytest.raises(TypeError, match="subscriptable"):
        optimal(tall_heron)
    assert [c[0] for c in search.calls] == [1, 2]


def test_a_listed_twice_candidate_is_simulated_twice(tall_heron, search):
    search.candidates([2, 2])
    optimal(tall_heron)
    assert [c[0] for c in search.calls] == [2, 2]


def test_the_affordability_tests_stop_at_the_first_failure(tall_heron, search):
    compared = []

    class Unit:
        def __init__(self, limit):
            self.limit = limit

        def __le__(self, other):
            compared.append(other)
            return other >= self.limit

    search.candidates([Unit(30)])
    optimal(tall_heron, balance=100, goal=20, loss=50)  # fails against the goal
    assert compared == [20] and search.calls == []
    compared.clear()
    search.candidates([Unit(60)])
    optimal(tall_heron, balance=100, goal=70, loss=50)
    assert compared == [70, 100, 50] and search.calls == []


def test_the_real_search_on_the_emulated_table(tall_heron, capsys):
    table = ("Harbour Lights Casino", "Riverside Roulette", "EUR")
    units = Wheel_Pilot.get_base_units(*table)
    chosen, percentage = tall_heron.Tall_Heron_Optimal_Base_Unit(*table, 100, 10, 60, "user")
    assert chosen in units and type(percentage) is float and 0.0 < percentage <= 100.0
    assert capsys.readouterr().out == SEARCH


# --- fault injection: the k-th host call raises ------------------------------------------------
# The exception reaches the caller as it was raised, with the entries of the callables it passed
# through; nothing is called after it; the arguments' reference counts and the live objects are
# unchanged, and traced memory stays flat over many failed calls.


def counted_c_wheel(results):
    """A wheel written in C, as fast as the host's could be: map over a counter. It raises
    IndexError once `results` run out; next(counter) afterwards is the number of spins asked."""
    counter = itertools.count()
    return map(results.__getitem__, counter).__next__, counter


class FailingOutput:
    """A standard output whose first write raises."""

    def __init__(self):
        self.fault = InjectedFault("stdout gone")

    def write(self, text):
        raise self.fault

    def flush(self):
        pass


class Discarded:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


# One spin per session: a win reaches the goal, a loss leaves no room for the doubled stake.
ONE_SPIN_SESSION = (300, 30000, 300, 300)
SESSION_RESULTS = [1, 20, 1] * 3334


def test_percentage_fails_at_every_host_call(tall_heron, monkeypatch):
    amounts = fresh(*ONE_SPIN_SESSION)
    username = fresh("player")[0]

    # Point 0: the progress line, printed before the first session.
    output = FailingOutput()
    wheel, counter = counted_c_wheel(SESSION_RESULTS)
    with monkeypatch.context() as patch:
        patch.setattr(sys, "stdout", output)
        patch.setattr(Percentages, "spin_wheel", wheel)
        exc = call_failing(tall_heron.Tall_Heron_Percentage, *amounts, username, False)
    assert_arrived_unchanged(exc, output.fault, "Tall_Heron_Percentage")
    assert next(counter) == 0

    def inject(k):
        wheel, counter = counted_c_wheel(SESSION_RESULTS[: k - 1])
        Percentages.spin_wheel = wheel
        exc = call_failing(tall_heron.Tall_Heron_Percentage, *amounts, username, True)
        assert type(exc) is IndexError and exc.__context__ is None
        assert entries(exc)[1:] == [
            "Tall_Heron.Tall_Heron_Percentage",
            "Tall_Heron.Tall_Heron_Simulator",
        ]
        exc.__traceback__ = None
        assert next(counter) == k

    saved = Percentages.spin_wheel
    try:
        fail_at_every_call(inject, range(1, 10001), *amounts, username, flat_at=3, repetitions=1000)
    finally:
        Percentages.spin_wheel = saved


class Candidate(float):
    """A base unit of the host's own type: comparing it is host code, and can fail."""

    compared = 0
    fail_at = None
    fault = None

    def __le__(self, other):
        Candidate.compared += 1
        if Candidate.compared == Candidate.fail_at:
            raise Candidate.fault
        return float(self) <= other


def test_search_fails_at_every_host_call_it_makes(tall_heron, monkeypatch, host, capsys):
    # Unaffordable, affordable (one-spin sessions), unaffordable: the failures in the middle find
    # the list of percentages half made.
    candidates = [Candidate(500), Candidate(300), Candidate(400)]
    config = fresh(CASINO, TABLE, "EUR", *ONE_SPIN_SESSION[1:], "player")
    host.script("get_base_units", lambda *args: candidates)
    points = []

    search = tall_heron.Tall_Heron_Optimal_Base_Unit

    # The progress line, printed first of all.
    def progress_fails():
        host.log.clear()
        output, captured = FailingOutput(), sys.stdout
        sys.stdout = output
        try:
            exc = call_failing(search, *config)
        finally:
            sys.stdout = captured
        assert_arrived_unchanged(exc, output.fault, "Tall_Heron_Optimal_Base_Unit")
        assert host.calls("get_base_units") == []

    points.append(progress_fails)

    # get_base_units itself.
    def candidates_fail():
        host.log.clear()
        fault = InjectedFault("no candidates")
        host.fail_at(0, fault)
        exc = call_failing(search, *config)
        assert_arrived_unchanged(exc, fault, "Tall_Heron_Optimal_Base_Unit")
        assert [c.op for c in host.log] == ["get_base_units"]

    points.append(candidates_fail)

    # Every comparison of a candidate: three per affordable one, fewer where one fails.
    def comparison_fails(k):
        def run():
            host.log.clear()
            Candidate.compared, Candidate.fail_at = 0, k
            Candidate.fault = InjectedFault(f"comparison {k}")
            Percentages.spin_wheel = counted_c_wheel(SESSION_RESULTS)[0]
            exc = call_failing(search, *config)
            assert_arrived_unchanged(exc, Candidate.fault, "Tall_Heron_Optimal_Base_Unit")
            assert Candidate.compared == k

        return run

    Candidate.compared = 0
    monkeypatch.setattr(Percentages, "spin_wheel", counted_c_wheel(SESSION_RESULTS)[0])
    wins = SESSION_RESULTS[:10000].count(1)
    assert search(*config) == (candidates[1], wins * 100 / 10000)
    comparisons = Candidate.compared
    assert comparisons == 1 + 3 + 1
    points += [comparison_fails(k) for k in range(1, comparisons + 1)]

    # The first and the last spin of the affordable candidate's sessions.
    def spin_fails(k):
        def run():
            host.log.clear()
            Candidate.fail_at = None
            wheel, counter = counted_c_wheel(SESSION_RESULTS[: k - 1])
            Percentages.spin_wheel = wheel
            exc = call_failing(search, *config)
            assert type(exc) is IndexError and exc.__context__ is None
            assert entries(exc)[1:] == [
                "Tall_Heron.Tall_Heron_Optimal_Base_Unit",
                "Tall_Heron.Tall_Heron_Percentage",
                "Tall_Heron.Tall_Heron_Simulator",
            ]
            exc.__traceback__ = None
            assert next(counter) == k

        return run

    points += [spin_fails(1), spin_fails(10000)]

    # The progress line goes nowhere: a captured output would grow with every run.
    monkeypatch.setattr(sys, "stdout", Discarded())
    try:
        fail_at_every_call(
            lambda point: point(),
            points,
            *config,
            *candidates,
            warm_up=points,
            flat_at=comparison_fails(3),
            repetitions=300,
        )
    finally:
        Candidate.fail_at = Candidate.fault = None
    capsys.readouterr()


# --- hostile answers: the percentage and the search against plain Python ----------------------
# Each case is played by the module and by a plain-Python reference of the same operations, on the
# same answers; both must end alike, with the same result or the same exception and the same
# calls, and the arguments' reference counts unchanged.

answers = st.sampled_from(
    [
        "yes",
        "no",
        "Yes",
        "",
        None,
        1,
        True,
        b"yes",
        2.5,
        EqAnswers(True),
        EqAnswers(2),
        EqAnswers(0.5),
        EqAnswers("x"),
        EqAnswers(Decimal("1.5")),
        EqAnswers(ValueError("no answer")),
    ]
)
flags = st.sampled_from([True, False, None, 0, 1, "", "x", [], [0], BadBool()])


def reference_percentage(
    simulator, base_unit, initial_balance, goal, max_loss, username, already_checked
):
    if not already_checked:
        print("Please wait while calculating the probability ...")
    result = 0
    repetition = 10000
    for _ in range(repetition):
        result += simulator(base_unit, initial_balance, goal, max_loss) == "yes"
    return result * 100 / repetition


class AnswersInTurn:
    """Stands in for one of the module's callables (the simulator, the percentage): gives the
    answers of a list in turn, over and over, and logs the arguments of every call."""

    def __init__(self, answers):
        self.answers = answers
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.answers[(len(self.calls) - 1) % len(self.answers)]


@HOSTILE
@given(script=st.lists(answers, min_size=1, max_size=4), already_checked=flags)
def test_percentage_adds_any_answers_as_python_adds_them(
    tall_heron, capsys, script, already_checked
):
    config = (
        fresh_float(0.5),
        fresh_float(100.0),
        fresh_float(10.0),
        fresh_float(20.0),
        "".join(["play", "er"]),
    )
    with LeakCheck(*config, live=False):
        ours_simulator = AnswersInTurn(script)
        saved = tall_heron.Tall_Heron_Simulator
        tall_heron.Tall_Heron_Simulator = ours_simulator
        try:
            ours = outcome(tall_heron.Tall_Heron_Percentage, *config, already_checked)
        finally:
            tall_heron.Tall_Heron_Simulator = saved
        ours_printed = capsys.readouterr().out
        reference = AnswersInTurn(script)
        theirs = outcome(reference_percentage, reference, *config, already_checked)
        assert canon(ours) == canon(theirs)
        assert ours_printed == capsys.readouterr().out
        assert len(ours_simulator.calls) == len(reference.calls)
        assert all(all(x is y for x, y in zip(a, config)) for a in ours_simulator.calls)
        del ours_simulator, reference


# --- the search ----------------------------------------------------------------------------------


def reference_search(ns, casino, table, currency, initial_balance, goal, max_loss, username):
    print("Please wait while calculating the optimal base unit ...")
    percentages = []
    base_units = ns.Wheel_Pilot.get_base_units(casino, table, currency)
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            percentages.append(
                ns.Tall_Heron_Percentage(base_unit, initial_balance, goal, max_loss, username, True)
            )
        else:
            percentages.append(0.0)
    max_percentage = max(percentages)
    index = percentages.index(max_percentage)
    return (base_units[index], max_percentage)


candidate_items = st.one_of(
    small_ints,
    plain_floats,
    any_floats,
    decimals,
    huge_ints,
    st.sampled_from([None, "1", EqAnswers(True)]),
)
scores = st.one_of(plain_floats, any_floats, small_ints, st.sampled_from([None, "50", True]))
containers = st.sampled_from(
    ["list", "tuple", "iterator", "generator", "dict", "str", "set", "int", "None", "range"]
)


def make_candidates(kind, items):
    if kind == "list":
        return list(items)
    if kind == "tuple":
        return tuple(items)
    if kind == "iterator":
        return iter(list(items))
    if kind == "generator":
        return (x for x in list(items))
    if kind == "dict":
        return {i: x for i, x in enumerate(items)}
    if kind == "str":
        return "".join(str(x) for x in items)[:6]
    if kind == "set":
        return {x for x in items if isinstance(x, int)}
    if kind == "range":
        return range(len(items))
    return {"int": 5, "None": None}[kind]


@HOSTILE
@given(
    kind=containers,
    items=st.lists(candidate_items, max_size=6),
    score_list=st.lists(scores, min_size=1, max_size=4),
    config=st.tuples(
        st.one_of(small_ints, plain_floats),
        st.one_of(small_ints, plain_floats),
        st.one_of(small_ints, plain_floats, any_floats),
    ),
)
def test_search_on_any_candidates_and_scores(
    tall_heron, host, capsys, kind, items, score_list, config
):
    args = copied((CASINO, "Riverside Roulette", "EUR", *config, "player"))
    runs = []
    for search in (
        tall_heron.Tall_Heron_Optimal_Base_Unit,
        lambda *a: reference_search(tall_heron, *a),
    ):
        host.reset(seed=1)
        candidates = make_candidates(kind, items)
        host.script("get_base_units", lambda *a, candidates=candidates: candidates)
        percentage = AnswersInTurn(score_list)
        saved = tall_heron.Tall_Heron_Percentage
        tall_heron.Tall_Heron_Percentage = percentage
        try:
            result = outcome(search, *args)
        finally:
            tall_heron.Tall_Heron_Percentage = saved
        chosen_is_the_host_s = (
            result[0] == "returned"
            and isinstance(candidates, (list, tuple))
            and any(result[1][0] is c for c in candidates)
        )
        runs.append(
            (
                canon(result),
                capsys.readouterr().out,
                canon(percentage.calls),
                [(c.op, c.args) for c in host.log],
                chosen_is_the_host_s,
            )
        )
    assert runs[0] == runs[1]


# --- every session of a percentage finds the simulator afresh ------------------------------------
# The simulator is rebound, deleted or shadowed between the sessions of one percentage, or from
# inside a spin, and `range` is rebound on the module or in the built-ins: the module's percentage
# and plain Python that looks `range` up as its loop starts and the simulator at every session
# agree on the answer (or the exception) and on the log of what was called.


def found(namespace, name):
    """namespace[name], else the built-in, as a name in the module's code is found."""
    try:
        return namespace[name]
    except KeyError:
        try:
            return builtins.__dict__[name]
        except KeyError:
            raise NameError(f"name '{name}' is not defined") from None


def fresh_percentage(namespace, base_unit, initial_balance, goal, max_loss):
    """The percentage as plain Python: `for i in range(repetition)`, the simulator found at every
    session."""
    result = 0
    repetition = 10000
    for _ in found(namespace, "range")(repetition):
        simulator = found(namespace, "Tall_Heron_Simulator")
        result += simulator(base_unit, initial_balance, goal, max_loss) == "yes"
    return result * 100 / repetition


def rebind_the_simulator(th, w):
    th.Tall_Heron_Simulator = w.simulator("A")
    w.at_session(3, lambda: setattr(th, "Tall_Heron_Simulator", w.simulator("B")))
    w.at_session(5000, lambda: setattr(th, "Tall_Heron_Simulator", w.simulator("C")))


def rebind_the_simulator_from_inside_a_spin(th, w):
    real = th.Tall_Heron_Simulator
    th.Percentages = w.module("Wheel")
    w.at(40, lambda: setattr(th, "Tall_Heron_Simulator", w.simulator("Stand-in")))
    w.at_session(20, lambda: setattr(th, "Tall_Heron_Simulator", real))


def delete_the_simulator_to_the_builtins(th, w):
    a = th.Tall_Heron_Simulator = w.simulator("A")
    builtins.Tall_Heron_Simulator = w.simulator("Built-in")
    w.keep.append(builtins.Tall_Heron_Simulator)
    w.at_session(3, lambda: delattr(th, "Tall_Heron_Simulator"))
    w.at_session(5, lambda: setattr(builtins, "Tall_Heron_Simulator", w.simulator("Another")))
    w.at_session(7, lambda: setattr(th, "Tall_Heron_Simulator", a))


def delete_the_simulator(th, w):
    th.Tall_Heron_Simulator = w.simulator("A")
    w.at_session(4, lambda: delattr(th, "Tall_Heron_Simulator"))


def a_colliding_key_beside_the_simulator(th, w):
    th.Tall_Heron_Simulator = w.simulator("A")

    def collide_in_globals():
        del th.Tall_Heron_Simulator
        b = w.simulator("B")
        collide(
            vars(th), "Tall_Heron_Simulator", w.log, lambda: setattr(th, "Tall_Heron_Simulator", b)
        )

    w.at_session(3, collide_in_globals)


def logged_range(w, name, passes):
    """A range that logs its call and answers passes(n) items."""

    def rebound(n):
        w.log.append(f"{name}({n})")
        return builtins.range(passes(n))

    return rebound


def a_range_on_the_module_found_once(th, w):
    # A quarter of the sessions; the name unbound and rebound meanwhile changes nothing more.
    th.range = logged_range(w, "range", lambda n: n // 4)
    th.Tall_Heron_Simulator = w.simulator("A")
    w.at_session(3, lambda: delattr(th, "range"))
    w.at_session(5, lambda: setattr(th, "range", logged_range(w, "later", lambda n: 0)))


def the_builtin_range_called_through_python(th, w):
    th.range = logged_range(w, "range", lambda n: n)
    rebind_the_simulator(th, w)


def a_range_in_the_builtins(th, w):
    # Only range(10000) is another: the rest of the process goes on with ranges as they are.
    real = builtins.range

    def rebound(*args):
        if args == (10000,):
            w.log.append("builtins.range(10000)")
            return real(7)
        return real(*args)

    builtins.range = rebound
    th.Tall_Heron_Simulator = w.simulator("A")


def a_range_that_answers_no_iterable(th, w):
    th.range = lambda n: n
    th.Tall_Heron_Simulator = w.simulator("A")


PERCENTAGE_SCENARIOS = [
    rebind_the_simulator,
    rebind_the_simulator_from_inside_a_spin,
    delete_the_simulator_to_the_builtins,
    delete_the_simulator,
    a_colliding_key_beside_the_simulator,
    a_range_on_the_module_found_once,
    the_builtin_range_called_through_python,
    a_range_in_the_builtins,
    a_range_that_answers_no_iterable,
]


@pytest.mark.parametrize(
    "scenario", PERCENTAGE_SCENARIOS, ids=lambda s: s.__name__.replace("_", " ")
)
def test_each_session_of_a_percentage_finds_the_simulator_afresh(tall_heron, scenario):
    ours = play_scenario(
        tall_heron,
        scenario,
        lambda *config: tall_heron.Tall_Heron_Percentage(*config, "user", True),
    )
    fresh = play_scenario(
        tall_heron, scenario, lambda *config: fresh_percentage(vars(tall_heron), *config)
    )
    assert ours == fresh


def test_the_builtin_range_counted_natively_plays_as_called_through_python(tall_heron):
    def percentage(*config):
        return tall_heron.Tall_Heron_Percentage(*config, "user", True)

    (answer, log) = play_scenario(tall_heron, the_builtin_range_called_through_python, percentage)
    assert log[0] == "range(10000)"
    assert play_scenario(tall_heron, rebind_the_simulator, percentage) == (answer, log[1:])


# The candidates never end, and the search runs no Python code: the host's iterator, comparisons
# of ints, and an estimate rebound to a C function or, where the goal affords no candidate, none.
# A short patience: the list of percentages grows by the million every second.
@pytest.mark.parametrize(
    "goal, estimate",
    [
        (10**9, '"".format'),
        (1, "Tall_Heron.Tall_Heron_Percentage"),
    ],
)
def test_ctrl_c_stops_a_search_over_endless_candidates(interrupted_python, goal, estimate):
    proc = interrupted_python(
        f"""
        import itertools
        import Tall_Heron, Wheel_Pilot

        def get_base_units(*args):
            send_sigint_soon()
            return itertools.repeat(10**9)

        Wheel_Pilot.get_base_units = get_base_units
        Tall_Heron.Tall_Heron_Percentage = {estimate}
        try:
            Tall_Heron.Tall_Heron_Optimal_Base_Unit("c", "t", "EUR", 10**9, {goal}, 10**9, "u")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """,
        patience=5,
    )
    assert proc.stdout.splitlines()[-1:] == ["KeyboardInterrupt"], proc.stderr
    assert proc.returncode == 0, proc.stderr


def test_ctrl_c_stops_a_percentage_whose_simulator_runs_no_python_code(interrupted_python):
    # Each session a C function over a million ints: milliseconds each, none of them in Python.
    proc = interrupted_python("""
        import functools
        import Tall_Heron

        Tall_Heron.Tall_Heron_Simulator = functools.partial(max, *range(10**6))
        send_sigint_soon()
        try:
            Tall_Heron.Tall_Heron_Percentage(1, 100, 10, 50, "u", True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """)
    assert (proc.returncode, proc.stdout) == (0, "KeyboardInterrupt\n"), proc.stderr


@pytest.mark.parametrize("amounts", [(1, 100, 20, 50), (0.5, 200.0, 10.0, 60.0), ("1", 2, 3, 4)])
def test_the_module_s_own_simulator_answers_as_through_its_function_object(
    tall_heron, monkeypatch, amounts
):
    # The percentage enters its own simulator directly; any other value of the name, here the
    # very function behind a partial, is called through the interpreter. Both give the same
    # percentage, or the same error with the same traceback entries.
    import functools
    import itertools
    import traceback

    import Percentages

    def outcome():
        draws = itertools.cycle([5, 30, 0, 18, 19, 1, 36, 7, 25])
        monkeypatch.setattr(Percentages, "spin_wheel", draws.__next__)
        try:
            return tall_heron.Tall_Heron_Percentage(*amounts, "u", True)
        except TypeError as exc:
            return str(exc), [f.name for f in traceback.extract_tb(exc.__traceback__)]

    direct = outcome()
    monkeypatch.setattr(
        tall_heron, "Tall_Heron_Simulator", functools.partial(tall_heron.Tall_Heron_Simulator)
    )
    assert outcome() == direct
