"""Tall_Heron_Percentage and Tall_Heron_Optimal_Base_Unit: the progress lines, the count of
simulated sessions, the percentage's arithmetic, and the search's choice rules."""

import pytest

import Wheel_Pilot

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


@pytest.mark.parametrize("already_checked, printed", [
    (True, ""), (1, ""), ("x", ""), (False, PROGRESS), (None, PROGRESS), (0, PROGRESS),
    ("", PROGRESS),
])
def test_the_progress_line_prints_once_before_the_first_session(
        tall_heron, simulator, capsys, already_checked, printed):
    tall_heron.Tall_Heron_Percentage(1, 100, 20, 50, "user", already_checked)
    assert simulator.printed_before_first == printed
    assert capsys.readouterr().out == ""
    assert len(simulator.calls) == 10000


@pytest.mark.parametrize("answers, percentage", [
    (["yes"] * 43, 0.43), ([], 0.0), (["yes"] * 10000, 100.0), (["yes", "Yes", b"yes"], 0.01),
])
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
            monkeypatch.setattr(Wheel_Pilot, "get_base_units",
                                lambda *args: self.asked.append(args) or units)

        def percentage(self, *args):
            self.calls.append(args)
            return self.scores.get(args[0], 10.0)

    s = Search()
    s.asked = []
    monkeypatch.setattr(tall_heron, "Tall_Heron_Percentage", s.percentage)
    return s


def optimal(tall_heron, balance=100, goal=20, loss=50):
    return tall_heron.Tall_Heron_Optimal_Base_Unit("casino", "table", "EUR", balance, goal, loss,
                                                   "user")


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


@pytest.mark.parametrize("amounts", [(1, 100, 20, 50), (0.5, 200.0, 10.0, 60.0), ("1", 2, 3, 4)])
def test_the_module_s_own_simulator_answers_as_through_its_function_object(tall_heron,
                                                                           monkeypatch, amounts):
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
    monkeypatch.setattr(tall_heron, "Tall_Heron_Simulator",
                        functools.partial(tall_heron.Tall_Heron_Simulator))
    assert outcome() == direct
