"""Hostile host answers: wrong shapes and types wherever the host is relied on, and amounts of
every kind. Each case is played by the module and by a plain-Python reference of the same
operations, on the same host answers; both must end alike, with the same result or the same
exception, the same host calls, and the same things saved. Never a crash, a hang or a leak:
sessions are bounded by the host (a wheel that runs out, a table that stops spinning), and the
arguments' reference counts are checked after every case."""

import datetime as datetime_module
import sys
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from model import live as rules
import _figures
from leaks import assert_memory_flat
from emulated_host import MODEL

# Modest example counts, the same examples every run; the host fixtures are reset per case.
HOSTILE = settings(max_examples=60, deadline=None, derandomize=True, database=None,
                   suppress_health_check=[HealthCheck.function_scoped_fixture,
                                          HealthCheck.too_slow])

CASINO, LA_PARTAGE = "Harbour Lights Casino", "Salon Rouge"


class HostStopped(Exception):
    """The host ends a case: its wheel ran out, or its table stopped spinning."""


def outcome(call, *args):
    """("returned", value) or ("raised", type, message), the traceback dropped."""
    try:
        return ("returned", call(*args))
    except Exception as exc:  # noqa: BLE001 - any exception is an outcome to compare
        exc.__traceback__ = None
        return ("raised", type(exc), str(exc))


def canon(value):
    """A form that compares equal exactly when the values are the same kind and look the same:
    NaN equals NaN, 1 differs from 1.0 and True."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [canon(v) for v in value])
    if isinstance(value, dict):
        return ("dict", [(canon(k), canon(v)) for k, v in value.items()])
    return (type(value).__name__, repr(value))


COPIES = {
    str: lambda v: "".join(list(v)),
    int: lambda v: int(str(v)),
    float: lambda v: float(repr(v)),
    Decimal: lambda v: Decimal(str(v)),
    Fraction: lambda v: Fraction(v.numerator, v.denominator),
    bytes: lambda v: bytes(bytearray(v)),
    complex: lambda v: complex(v.real, v.imag),
    list: list,
}


def copied(values):
    """Copies made here of the plain values: the count of a value that something else shares
    (a constant, an example the test generator keeps) moves with whatever else holds it."""
    return tuple(COPIES[type(v)](v) if type(v) in COPIES else v for v in values)


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def checked_refcounts(objects, before):
    after = refcounts(objects)
    _figures.add(_figures.LEAK_CHECKS)
    if after != before:
        _figures.add(_figures.LEAKS)
    assert after == before, "reference counts of the arguments changed"


# --- values of every kind -------------------------------------------------------------------------

class EqAnswers:
    """Answers `==` with whatever it is given to answer (a number, a str, an error)."""

    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    __hash__ = object.__hash__

    def __repr__(self):
        return f"EqAnswers({self.answer!r})"


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth here")

    def __repr__(self):
        return "BadBool()"


class Flipping:
    """True, False, True, ...: a flag that the host changes between uses."""

    def __init__(self):
        self.uses = 0

    def __bool__(self):
        self.uses += 1
        return self.uses % 2 == 1

    def renewed(self):
        return Flipping()

    def __repr__(self):
        return "Flipping()"


def fresh_float(x):
    return float(repr(x))


small_ints = st.integers(-3, 300)
huge_ints = st.one_of(st.integers(2**50 - 3, 2**50 + 3), st.integers(2**62, 2**200),
                      st.integers(-2**200, -2**62))
any_floats = st.floats(allow_nan=True, allow_infinity=True).map(fresh_float)
plain_floats = st.floats(-1000, 1000, allow_nan=False).map(fresh_float)
decimals = st.one_of(st.decimals(-10**6, 10**6, places=3),
                     st.sampled_from(["NaN", "Infinity", "-Infinity", "1E+30", "sNaN", "-0"])
                     .map(Decimal))
others = st.sampled_from([None, "5", "", b"1", 1j, [], (), True, False])

amounts = st.one_of(small_ints, plain_floats, huge_ints, any_floats, decimals,
                    st.fractions(max_denominator=1000), others)
# For live sessions: often a stake that the table's chips can make, and bounds that let play go on.
stakes = st.one_of(st.sampled_from([1, 0.2, 1.2, 2.4, 5, 1.0, True, Decimal("1.2"),
                                    Fraction(6, 5)]), amounts)
bounds = st.one_of(st.integers(1, 200), st.floats(0.5, 200).map(fresh_float), amounts)

results = st.one_of(st.integers(0, 36), st.integers(-2, 40), huge_ints, any_floats,
                    st.sampled_from([None, "7", 7.0, True, False, Decimal("7"), Fraction(14, 2),
                                     EqAnswers(True), 1j]))


# --- the live session ----------------------------------------------------------------------------

class FixedDatetime(datetime_module.datetime):
    """The class datetime with a fixed now(), so that two runs of a case date it alike."""

    @classmethod
    def now(cls, tz=None):
        return cls(2024, 5, 21, 12, 30)


def reference_strategy(ns, casino, table, currency, base_unit, initial_balance, goal, max_loss,
                       number, to_addr, version, liveStats):
    """The live session's host calls in plain Python, with the module's names looked up at every
    use, applying the rules of the model at the points where the module applies them."""
    start = ns.time.time()
    max_bets = ns.Wheel_Pilot.max_bets(casino, table)
    max_color = max_bets[6]
    screen_width, screen_height = ns.pyautogui.size()
    s = rules.new_session(base_unit, initial_balance, goal, max_loss, max_color)
    initial_balance, goal = s.initial_balance, s.goal
    live_graph = None

    ns.Wheel_Pilot.find_best_combination(casino, table, currency, base_unit, version)
    mute_called = message_told = False
    while ns.Wheel_Pilot.is_light(casino, table):
        if not mute_called:
            ns.Wheel_Pilot.mute(casino, table)
            mute_called = True
        if not message_told:
            ns.Wheel_Pilot.speak_message()
            ns.time.sleep(7)
            ns.Wheel_Pilot.speak_message()
            message_told = True
    if liveStats:
        live_graph = ns.Live_Graph.LiveGraph("Live Stats", "Tall Heron",
                                             "assets/Wheel_Pilot_logo.ico", initial_balance)
        live_graph.update_graph("Tall Heron", [0], [initial_balance], 0)
        live_graph.keep_alive()

    def window_in_use():
        return bool(liveStats) and live_graph is not None

    def graph_point():
        rules.graph_point(s)
        if window_in_use():
            live_graph.update_graph("Tall Heron", s.spins, s.balances, round(s.bet_amount, 2))
            live_graph.keep_alive()

    def read_result(n):
        return ns.Wheel_Pilot.result_check(casino, table, n)

    def patterns(pattern):
        return ns.patterns(pattern)

    def is_la_partage():
        return table in ns.Wheel_Pilot.la_partage_tables()

    while rules.goes_on(s):
        if rules.pause_due(s, table):
            graph_point()
            for i in range(3):
                if ns.Wheel_Pilot.can_I_bet(casino, table):
                    if ns.Wheel_Pilot.bet_time_closed(casino, table):
                        pass
            rules.end_pause(s)
        if ns.Wheel_Pilot.can_I_bet(casino, table):
            if rules.window_takes_point(s):
                graph_point()
            ns.Wheel_Pilot.click_at(screen_width / 2, screen_height / 2)
            ns.time.sleep(0.01)
            ns.Wheel_Pilot.click_at(screen_width / 2, screen_height / 2)
            if s.first_round:
                rules.retry_result(s, read_result, rules.FIRST_ROUND_ATTEMPT)
            unit_counts_dict = ns.Wheel_Pilot.find_best_combination(
                casino, table, currency, round(s.bet_amount, 2), version)
            placed = False
            for base_unit_1, count in unit_counts_dict.items():
                ns.Wheel_Pilot.click_at_base_unit(casino, table, currency, base_unit_1,
                                                  s.balance, initial_balance, version)
                for click in range(count):
                    chosen = rules.chip_colour(s, patterns, read_result)
                    if chosen is None:
                        continue
                    if chosen == "red":
                        ns.Wheel_Pilot.click_on_red(casino, table)
                    else:
                        ns.Wheel_Pilot.click_on_black(casino, table)
                    rules.set_bet_flags(s, chosen)
                    placed = True
            rules.debit_stake(s, placed)
        if (ns.Wheel_Pilot.bet_time_closed(casino, table)
                and ns.Wheel_Pilot.can_I_bet(casino, table)):
            s.spin += 1
            rules.settle(s, ns.Wheel_Pilot.result_check(casino, table, 1), is_la_partage)

    balance = s.balance
    rules.graph_point(s)
    if window_in_use():
        live_graph.update_graph("Tall Heron", s.spins, s.balances, 0)
        live_graph.keep_alive()
    result = rules.final_word(s)
    end = ns.time.time()
    total_time = ns.Wheel_Pilot.format_time(int(end - start))
    current_date = ns.datetime.now().date()
    formatted_date = current_date.strftime("%d/%m/%Y")
    ns.Wheel_Pilot.save_balance(s.spins)
    ns.Wheel_Pilot.save_balance(s.balances)
    ns.Wheel_Pilot.save_data([formatted_date, casino, "Tall Heron", base_unit, initial_balance,
                              goal, balance, result, total_time])
    ns.Wheel_Pilot.send_email(casino, table, to_addr, result, currency, base_unit,
                              initial_balance, balance, goal, total_time, "Tall Heron",
                              from_addr="reference")
    if window_in_use():
        live_graph.run()
    return None


SPINS_PER_CASE = 30
DEFAULT_ARGS = dict(casino=CASINO, table=LA_PARTAGE, currency="EUR", base_unit=1,
                    initial_balance=100, goal=10, max_loss=20, number=7, to_addr="to@example.com",
                    version=3, liveStats=False)


def prepare(host, scripts, landings=()):
    """A fresh host with the case's scripted answers. Its table stops when asked for the
    SPINS_PER_CASE-th time whether betting has closed; the first spins land on the `landings`
    given; answers scripted for bet_time_closed come first, then the table's own."""
    host.reset(seed=20240521)
    closing = list(scripts.get("bet_time_closed", ()))
    for op, answers in scripts.items():
        if op != "bet_time_closed":
            host.script(op, answers)
    asked = []

    def spin(casino, table):
        if len(asked) == SPINS_PER_CASE:
            raise HostStopped("the table has stopped")
        asked.append(None)
        if closing:
            return closing.pop(0)
        if len(asked) <= len(landings):
            host.table_state(casino, table).queue_results(landings[len(asked) - 1])
        return MODEL

    host.script("bet_time_closed", spin)


def played(host, call, args):
    result = outcome(call, *args)
    log = [(c.op, canon(c.snapshot)) for c in host.log]
    # The sender is the module's own setting, and the reference has none.
    emails = [{k: v for k, v in vars(e).items() if k != "from_addr"} for e in host.saved.emails]
    saved = canon([host.saved.series, host.saved.records, emails])
    return canon(result), log, saved


def play_both_sessions(tall_heron, host, scripts, landings=(), **given):
    """The case on the module, then on the reference, each on a fresh host with the same
    answers: the same outcome, the same calls, the same things saved."""
    args = copied({**DEFAULT_ARGS, **given}.values())
    refs = refcounts(args)

    def for_a_run():  # a value that keeps state of its own starts afresh in each run
        return tuple(v.renewed() if hasattr(v, "renewed") else v for v in args)

    prepare(host, scripts, landings)
    ours = played(host, tall_heron.Tall_Heron_Strategy, for_a_run())
    prepare(host, scripts, landings)
    theirs = played(host, lambda *a: reference_strategy(tall_heron, *a), for_a_run())
    host.reset(seed=20240521)
    assert ours[0] == theirs[0]
    assert ours[1] == theirs[1]
    assert ours[2] == theirs[2]
    checked_refcounts(args, refs)
    _figures.add(_figures.HOSTILE_CASES)
    return ours


@pytest.fixture
def live(tall_heron, host, monkeypatch):
    """Virtual time and a fixed date for the strategy; the host's answers are scripted per case."""
    monkeypatch.setattr(tall_heron, "time", host.clock)
    monkeypatch.setattr(tall_heron, "datetime", FixedDatetime)
    return lambda scripts, **given: play_both_sessions(tall_heron, host, scripts, **given)


def test_the_reference_plays_the_module_s_ordinary_sessions(live):
    # The reference itself, against the module on plain sessions that reach the close-out.
    for given in (dict(), dict(liveStats=True, goal=3), dict(base_unit=2.4, max_loss=9.99)):
        outcome_, log, _ = live({}, **given)
        assert outcome_ == canon(("returned", None)) and log[-1][0] in ("send_email",
                                                                         "LiveGraph.run")


limits_values = st.one_of(small_ints, plain_floats, any_floats, st.sampled_from([None, "7", 1j]))
limits = st.one_of(
    st.lists(limits_values, max_size=9),
    st.lists(limits_values, max_size=9).map(tuple),
    st.dictionaries(st.sampled_from([0, 6, "6"]), limits_values, max_size=2),
    st.sampled_from([None, 5, "abcdefgh", "", range(10), b"\x01" * 7]),
)


@HOSTILE
@given(answer=limits)
def test_max_bets_of_any_shape(live, answer):
    live({"max_bets": lambda *a: answer})


sizes = st.one_of(
    st.lists(st.one_of(st.integers(0, 2000), plain_floats, any_floats), max_size=3).map(tuple),
    st.lists(st.integers(0, 2000), max_size=3),
    st.sampled_from([None, 800, "ab", "abc", {"w": 1, "h": 2}, "iterator of two",
                     "generator of three"]),
)

ONE_SHOT = {  # answers that a use consumes, so each run gets its own
    "iterator of two": lambda: iter([800, 600]),
    "generator of three": lambda: (x for x in (800, 600, 1)),
}


@HOSTILE
@given(answer=sizes)
def test_screen_size_of_any_shape(live, answer):
    one_shot = ONE_SHOT.get(answer) if isinstance(answer, str) else None
    live({"pyautogui.size": lambda *a: one_shot() if one_shot else answer})


chips = st.sampled_from([0.2, 1, 5, 25, 1.0, True, 0.3, "1", None])
counts = st.one_of(st.integers(-1, 4), st.sampled_from([1.0, 2.5, "2", None, True, False,
                                                        Decimal(2), Fraction(2)]))
pairs = st.one_of(st.tuples(chips, counts), st.tuples(chips), st.tuples(chips, counts, counts),
                  st.sampled_from([None, 5, "ab", "abc"]))


class Items:
    """A mapping-like answer whose items() yields whatever the case says."""

    def __init__(self, entries):
        self.entries = entries

    def items(self):
        return iter(self.entries)

    def __repr__(self):
        return f"Items({self.entries!r})"


combinations = st.one_of(
    st.dictionaries(chips, counts, max_size=3),
    st.dictionaries(st.sampled_from([0.2, 1, 5]), st.integers(0, 3), max_size=3),
    st.lists(pairs, max_size=3).map(Items),
    st.sampled_from([None, [], [(1, 1)], "x", 5]),
)


@HOSTILE
@given(answers=st.lists(combinations, max_size=6))
def test_chip_splits_of_any_shape(live, answers):
    # The first answer is set-up's, never read; the later ones are the betting windows'.
    live({"find_best_combination": [MODEL] + answers})


@HOSTILE
@given(answers=st.lists(results, max_size=40))
def test_results_of_any_kind(live, answers):
    live({"result_check": answers})


class Contains:
    """A container whose `in` answers what the case says: a truth, a non-bool, an error."""

    def __init__(self, answer):
        self.answer = answer

    def __contains__(self, item):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer

    def __repr__(self):
        return f"Contains({self.answer!r})"


containers_of_tables = st.one_of(
    st.lists(st.sampled_from([LA_PARTAGE, "Riverside Roulette", None, 1]), max_size=3),
    st.sampled_from([None, 5, 1.5, LA_PARTAGE, "xx" + LA_PARTAGE + "xx", "Salon", "",
                     {LA_PARTAGE: 1}, frozenset([LA_PARTAGE]), EqAnswers(True), "one-shot",
                     Contains(1), Contains(""), Contains(BadBool()), Contains(KeyError("t"))]),
)


@HOSTILE
@given(answer=containers_of_tables, landings=st.lists(st.sampled_from([0, 2, 7]), max_size=30))
def test_la_partage_tables_of_any_kind(live, answer, landings):
    # Spins land on red, black and zero, so that losses of both kinds ask for the list.
    def tables():
        return (t for t in [LA_PARTAGE]) if answer == "one-shot" else answer

    live({"la_partage_tables": tables}, landings=landings)


truths = st.sampled_from([True, False, 0, 1, "", "x", [], [0], None, 0.0, float("nan"),
                          BadBool(), EqAnswers(False)])


@HOSTILE
@given(light=st.lists(truths, max_size=3), bet=st.lists(truths, max_size=20),
       closed=st.lists(truths, max_size=20))
def test_truth_answers_of_any_kind(live, light, bet, closed):
    live({"is_light": light, "can_I_bet": bet, "bet_time_closed": closed}, liveStats=True)


class Window:
    """A window whose methods are there or not, as the case says."""

    def __init__(self, *methods):
        for name in methods:
            setattr(self, name, lambda *a: None)

    def __repr__(self):
        return f"Window({sorted(vars(self))})"


windows = st.sampled_from([None, 5, "window", Window(), Window("update_graph"),
                           Window("update_graph", "keep_alive"),
                           Window("update_graph", "keep_alive", "run")])


@HOSTILE
@given(window=windows)
def test_live_windows_of_any_kind(live, window):
    live({"LiveGraph": lambda *a: window}, liveStats=True, goal=3)


@HOSTILE
@given(base_unit=stakes, initial_balance=bounds, goal=bounds, max_loss=bounds,
       live_stats=st.sampled_from([True, False, 0, "", "x", None]))
def test_amounts_of_any_kind(live, base_unit, initial_balance, goal, max_loss, live_stats):
    live({}, base_unit=base_unit, initial_balance=initial_balance, goal=goal, max_loss=max_loss,
         liveStats=live_stats)


@pytest.mark.parametrize("flag", [Flipping, BadBool], ids=["flipping", "raising"])
def test_a_live_statistics_flag_is_asked_at_every_use(live, flag):
    live({}, liveStats=flag(), goal=3)


class PlainDatetime:
    class _Date:
        def strftime(self, format):
            return "21/05/2024"

    class _Moment:
        def date(self):
            return PlainDatetime._Date()

    @classmethod
    def now(cls):
        return cls._Moment()


# --- memory over many hostile cases --------------------------------------------------------------

MEMORY_CASES = {
    "limits too short": ({"max_bets": lambda *a: [1, 2]}, {}),
    "three screen values": ({"pyautogui.size": lambda *a: (800, 600, 1)}, {}),
    "items that do not unpack": ({"find_best_combination": [MODEL, Items([(1, 1, 1)])]}, {}),
    "a count that is not an int": ({"find_best_combination": [MODEL, {1: 2.5}]}, {}),
    "a result that is None": ({"result_check": [None]}, {}),
    "tables not a container": ({"la_partage_tables": lambda: 5, "result_check": [0] * 3}, {}),
    "str amounts": ({}, {"goal": "10"}),
    "NaN stake": ({}, {"base_unit": float("nan")}),
}


@pytest.mark.parametrize("scripts, given", MEMORY_CASES.values(), ids=MEMORY_CASES.keys())
def test_hostile_answers_keep_memory_flat(tall_heron, host, monkeypatch, scripts, given):
    monkeypatch.setattr(tall_heron, "time", host.clock)
    # The interpreter's own date.strftime fills a cache of its own over its first few thousand
    # calls (it does so called from plain Python too): a date in plain Python keeps that out.
    monkeypatch.setattr(tall_heron, "datetime", PlainDatetime)
    args = tuple({**DEFAULT_ARGS, **given}.values())

    def run():
        prepare(host, scripts)
        result = outcome(tall_heron.Tall_Heron_Strategy, *args)
        host.reset(seed=20240521)
        return result

    first = run()
    for _ in range(50):
        assert run() == first
    assert_memory_flat(run, repetitions=300)
