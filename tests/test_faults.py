"""Fault injection at every host call. Each scenario is played once to learn the calls it makes;
then, for every k, the k-th call raises. The exception must reach the caller as it was raised,
with the callable's traceback entry; no host call may follow it; what was already clicked or saved
stays; and nothing leaks: the arguments' reference counts and the number of live objects after a
collection are what they were, and traced memory stays flat over many failed calls."""

import gc
import itertools
import os
import random
import shutil
import subprocess
import sys
import textwrap
from fractions import Fraction

import pytest

import Percentages
import _figures
from leaks import assert_memory_flat
import emulated_host

CASINO, TABLE, LA_PARTAGE, INSTANT = (
    "Harbour Lights Casino", "Riverside Roulette", "Salon Rouge", "Instant Roulette")


class InjectedFault(Exception):
    pass


def entries(exc):
    """The function names of the traceback's entries, outermost first (read without linecache,
    which would fill and prune a cache of its own between the leak checks' counts)."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def call_failing(fn, *args):
    """Calls fn, which must raise; returns the exception with its traceback from this frame on."""
    try:
        fn(*args)
    except BaseException as exc:  # noqa: BLE001 - whatever it is, the test looks at it
        return exc
    raise AssertionError(f"{fn.__name__} returned although a host call failed")


def assert_arrived_unchanged(exc, raised, *callables):
    """`exc` is `raised` itself, nothing chained or noted, and the traceback goes from the caller
    through each callable's entry, in order, to the frames of the code that raised (if any).
    Then the traceback is dropped: the frames it holds would keep the arguments alive."""
    assert exc is raised
    assert exc.__context__ is None and exc.__cause__ is None
    assert not getattr(exc, "__notes__", None)
    names = entries(exc)
    ours = [f"Tall_Heron.{name}" for name in callables]
    assert names[1:1 + len(ours)] == ours, names
    assert not any(n.startswith("Tall_Heron.") for n in names[1 + len(ours):]), names
    exc.__traceback__ = None


def live_objects():
    """Objects the collector tracks, once collections no longer change it: each collection may
    untrack more tuples of untracked items (nested ones one level per collection)."""
    count = None
    while True:
        gc.collect()
        now = len(gc.get_objects())
        if now == count:
            return now
        count = now


class LeakCheck:
    """The reference counts of `objects` and the number of live objects, before and after."""

    def __init__(self, *objects):
        self.objects = objects

    def __enter__(self):
        self.live = live_objects()
        self.refs = [sys.getrefcount(o) for o in self.objects]
        return self

    def __exit__(self, exc_type, *_):
        if exc_type is not None:
            return
        live = live_objects()
        refs = [sys.getrefcount(o) for o in self.objects]
        _figures.add(_figures.LEAK_CHECKS)
        if refs != self.refs or live != self.live:
            _figures.add(_figures.LEAKS)
        assert refs == self.refs, "reference counts of the arguments changed"
        assert live == self.live, "live objects after a collection changed"


def fresh(*values):
    """Copies of strs, ints and floats made at run time, so that none is interned, and their
    reference counts can move (small ints are immortal: the scenarios use larger ones)."""
    out = []
    for v in values:
        if type(v) in (str, int, float):
            v = type(v)(str(v) if type(v) is not float else repr(v))
        out.append(v)
    return tuple(out)


# --- the simulator: the k-th spin raises ---------------------------------------------------------

class FaultyWheel:
    """Plays `results` in order; the spin numbered `fail_at` (from 1) raises `fault`. Counts every
    spin asked for, also any after the fault."""

    def __init__(self, results, fail_at=None):
        self.results = results
        self.fail_at = fail_at
        self.spins = 0
        self.fault = InjectedFault(f"spin {fail_at}")

    def __call__(self):
        self.spins += 1
        if self.spins == self.fail_at:
            raise self.fault
        return self.results[self.spins - 1]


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
    baseline = FaultyWheel(results)
    monkeypatch.setattr(Percentages, "spin_wheel", baseline)
    tall_heron.Tall_Heron_Simulator(*amounts)
    assert 0 < baseline.spins <= len(results)

    def inject(k):
        wheel = FaultyWheel(results, fail_at=k)
        Percentages.spin_wheel = wheel
        exc = call_failing(tall_heron.Tall_Heron_Simulator, *amounts)
        assert entries(exc)[-1] == "__call__"
        assert_arrived_unchanged(exc, wheel.fault, "Tall_Heron_Simulator")
        assert wheel.spins == k

    inject(1)
    with LeakCheck(*amounts):
        for k in range(1, baseline.spins + 1):
            inject(k)
    _figures.add(_figures.INJECTION_POINTS, baseline.spins)
    assert_memory_flat(lambda: inject(baseline.spins), repetitions=500)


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


for _name in ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__lt__",
              "__le__", "__gt__", "__ge__", "__eq__", "__round__"):
    setattr(CountedAmount, _name, _counted(_name))
CountedAmount.__hash__ = Fraction.__hash__


def test_simulator_fails_at_every_operation_on_the_amounts(tall_heron, monkeypatch):
    amounts = tuple(CountedAmount(v) for v in (1, 100, 7, 12))
    results = spins_of(5)
    monkeypatch.setattr(Percentages, "spin_wheel", FaultyWheel(results))
    monkeypatch.setattr(CountedAmount, "calls", 0)
    tall_heron.Tall_Heron_Simulator(*amounts)
    operations = CountedAmount.calls
    assert operations > 20

    def inject(k):
        Percentages.spin_wheel = FaultyWheel(results)
        CountedAmount.calls, CountedAmount.fail_at = 0, k
        CountedAmount.fault = InjectedFault(f"operation {k}")
        exc = call_failing(tall_heron.Tall_Heron_Simulator, *amounts)
        assert_arrived_unchanged(exc, CountedAmount.fault, "Tall_Heron_Simulator")
        assert CountedAmount.calls == k

    try:
        inject(1)
        with LeakCheck(*amounts):
            for k in range(1, operations + 1):
                inject(k)
    finally:
        CountedAmount.fail_at = CountedAmount.fault = None
    _figures.add(_figures.INJECTION_POINTS, operations)


# --- the percentage and the search: the k-th host call raises ------------------------------------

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
        wheel, counter = counted_c_wheel(SESSION_RESULTS[:k - 1])
        Percentages.spin_wheel = wheel
        exc = call_failing(tall_heron.Tall_Heron_Percentage, *amounts, username, True)
        assert type(exc) is IndexError and exc.__context__ is None
        assert entries(exc)[1:] == ["Tall_Heron.Tall_Heron_Percentage",
                                    "Tall_Heron.Tall_Heron_Simulator"]
        exc.__traceback__ = None
        assert next(counter) == k

    saved = Percentages.spin_wheel
    try:
        inject(1)
        with LeakCheck(*amounts, username):
            for k in range(1, 10001):
                inject(k)
        assert_memory_flat(lambda: inject(3), repetitions=1000)
    finally:
        Percentages.spin_wheel = saved
    _figures.add(_figures.INJECTION_POINTS, 1 + 10000)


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
            wheel, counter = counted_c_wheel(SESSION_RESULTS[:k - 1])
            Percentages.spin_wheel = wheel
            exc = call_failing(search, *config)
            assert type(exc) is IndexError and exc.__context__ is None
            assert entries(exc)[1:] == ["Tall_Heron.Tall_Heron_Optimal_Base_Unit",
                                        "Tall_Heron.Tall_Heron_Percentage",
                                        "Tall_Heron.Tall_Heron_Simulator"]
            exc.__traceback__ = None
            assert next(counter) == k
        return run
    points += [spin_fails(1), spin_fails(10000)]

    try:
        for point in points:
            point()
        with LeakCheck(*config, *candidates):
            for point in points:
                point()
        # The progress line goes nowhere here: a captured output would grow with every run.
        monkeypatch.setattr(sys, "stdout", Discarded())
        assert_memory_flat(comparison_fails(3), repetitions=300)
    finally:
        Candidate.fail_at = Candidate.fault = None
    capsys.readouterr()
    _figures.add(_figures.INJECTION_POINTS, len(points))


# --- the live session: the k-th host call raises --------------------------------------------------

# Every host operation that a live session can call (all but the search's get_base_units).
LIVE_OPERATIONS = emulated_host.OPERATIONS - {"get_base_units"}

LIVE_SESSIONS = {
    # A La Partage table with live statistics: the light check, a first round whose first reads
    # are zeros, two chip values per stake, a La Partage zero and the later round's retry after
    # it, the pause after the tenth win, and the close-out with the window's run.
    "La Partage, live statistics": dict(
        args=(CASINO, LA_PARTAGE, "EUR", 1.2, 100.5, 15.25, 30.75, 7, "to@example.com", 3, True),
        light=[True, True, False], first_reads=[0, 0], landings="LZW" + "W" * 12),
    # An instant table without the window, played until the loss limit.
    "instant table, no window": dict(
        args=(CASINO, INSTANT, "EUR", 1, 200.5, 50, 10, None, "to@example.com", "v", False),
        light=[False], first_reads=[], landings="WLLL"),
}


def ledger(host, casino, table):
    state = host.table_state(casino, table)
    return state.balance, dict(state.stakes), len(state.rounds), state.selected_chip


def prepare_live(host, scenario):
    """A fresh host for the scenario. Each spin with chips on the table lands as the scenario
    orders: "W" on the colour staked, "L" on the other one, "Z" on zero; then the wheel decides."""
    host.reset(seed=20240521, initial_balance=scenario["args"][4])
    host.script("is_light", scenario["light"])
    host.script("result_check", scenario["first_reads"])
    landings = list(scenario["landings"])

    def spin(casino, table):
        state = host.table_state(casino, table)
        staked = [colour for colour, stake in state.stakes.items() if stake]
        if staked and landings:
            win, lose = (7, 2) if staked[0] == "red" else (2, 7)
            state.queue_results({"W": win, "L": lose, "Z": 0}[landings.pop(0)])
        return emulated_host.MODEL

    host.script("bet_time_closed", spin)


def paused(ops):
    """Whether the log shows a pause: a graph point, then three times a bet window's question
    and the spin it waits for, before the next window."""
    pause = ["LiveGraph.keep_alive"] + ["can_I_bet", "bet_time_closed"] * 3 + ["can_I_bet"]
    return any(ops[i:i + len(pause)] == pause for i in range(len(ops)))


@pytest.mark.usefixtures("virtual_time")
def test_live_scenarios_reach_every_host_operation(tall_heron, host):
    reached = set()
    for scenario in LIVE_SESSIONS.values():
        prepare_live(host, scenario)
        assert tall_heron.Tall_Heron_Strategy(*scenario["args"]) is None
        reached |= set(host.ops())
        if scenario["args"][-1]:
            assert paused(host.ops())
            assert host.saved.records[0][7] == "Won"
    assert reached == LIVE_OPERATIONS


@pytest.mark.usefixtures("virtual_time")
@pytest.mark.parametrize("scenario", LIVE_SESSIONS.values(), ids=LIVE_SESSIONS.keys())
def test_live_session_fails_at_every_host_call(tall_heron, host, scenario):
    args = fresh(*scenario["args"])
    casino, table = args[:2]
    strategy = tall_heron.Tall_Heron_Strategy

    # The baseline, with the table's ledger as it stood before each call.
    ledgers = []
    record = host.record

    def record_with_ledger(*a, **kw):
        ledgers.append(ledger(host, casino, table))
        return record(*a, **kw)

    prepare_live(host, scenario)
    host.record = record_with_ledger
    try:
        strategy(*args)
    finally:
        del host.record
    baseline = [(c.op, c.snapshot) for c in host.log]
    calls = len(baseline)

    def inject(k):
        prepare_live(host, scenario)
        fault = InjectedFault(f"call {k}")
        host.fail_at(k, fault)
        exc = call_failing(strategy, *args)
        assert_arrived_unchanged(exc, fault, "Tall_Heron_Strategy")
        # Nothing after the failing call; everything before it as it was.
        assert [(c.op, c.snapshot) for c in host.log] == baseline[:k + 1]
        assert ledger(host, casino, table) == ledgers[k]
        before = baseline[:k]
        assert host.saved.series == [s[0] for op, s in before if op == "save_balance"]
        assert host.saved.records == [s[0] for op, s in before if op == "save_data"]
        assert len(host.saved.emails) == sum(op == "send_email" for op, _ in before)
        assert len(host.saved.graphs) == sum(op == "LiveGraph" for op, _ in before)

    inject(0)
    prepare_live(host, scenario)
    with LeakCheck(*args):
        for k in range(calls):
            inject(k)
        prepare_live(host, scenario)
    _figures.add(_figures.INJECTION_POINTS, calls)
    assert_memory_flat(lambda: inject(calls // 2), repetitions=200)


class FaultyDatetime:
    """Stands in for the class datetime: now(), its date() and that date's strftime(), of which
    the step named `failing` raises."""

    def __init__(self, failing):
        self.failing = failing
        self.fault = InjectedFault(failing)
        self.steps = []

    def _step(self, name, result):
        self.steps.append(name)
        if name == self.failing:
            raise self.fault
        return result

    def now(self):
        date = type("Date", (), {"strftime": lambda _, f: self._step("strftime", "01/02/2003")})
        moment = type("Moment", (), {"date": lambda _: self._step("date", date())})
        return self._step("now", moment())


@pytest.mark.usefixtures("virtual_time")
@pytest.mark.parametrize("failing", ["now", "date", "strftime"])
def test_live_session_fails_at_each_step_of_the_date(tall_heron, host, monkeypatch, failing):
    scenario = LIVE_SESSIONS["instant table, no window"]
    clock = FaultyDatetime(failing)
    monkeypatch.setattr(tall_heron, "datetime", clock)
    prepare_live(host, scenario)
    exc = call_failing(tall_heron.Tall_Heron_Strategy, *scenario["args"])
    assert_arrived_unchanged(exc, clock.fault, "Tall_Heron_Strategy")
    assert clock.steps == ["now", "date", "strftime"][:clock.steps.index(failing) + 1]
    assert host.ops()[-1] == "format_time"
    assert host.saved.series == host.saved.records == host.saved.emails == []
    _figures.add(_figures.INJECTION_POINTS)


# --- the registration module under faults ----------------------------------------------------------

TARGET = '<option value="Silver Lantern">Silver Lantern</option> '
OPTION_LINE = " " * 48 + '<option value="Tall Heron">Tall Heron</option>\n'


def host_page(lines=2000):
    """A page of some size (a rewrite takes more than one write), with the target in its middle."""
    filler = [f'<p class="row">filler line {i}</p>\n' for i in range(lines)]
    before = "".join(filler[:lines // 2]) + f"    {TARGET}\n"
    return before + "".join(filler[lines // 2:]), before + OPTION_LINE + "".join(filler[lines // 2:])


def without_override_powers():
    """The command prefix that makes permission bits bind: none for a user they bind already;
    for root, its capabilities to override them dropped."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    assert setpriv, "setpriv (util-linux) is needed to run the read-only case as root"
    return [setpriv, "--bounding-set", "-dac_override,-dac_read_search,-fowner"]


def import_registration(folder, before="", prefix=()):
    """Imports the registration module in a fresh interpreter whose host folder is `folder`,
    after the code `before`. Returns what the module printed and whether the import succeeded."""
    code = textwrap.dedent(f"""
        import os, sys
        folder = {str(folder)!r}
        page = os.path.join(folder, "index.html")
    """) + textwrap.dedent(before) + textwrap.dedent(f"""
        sys._MEIPASS = folder
        import Add_strategy_Tall_Heron as module
        print("--- imported", module.file_path_html == page, "Add_strategy_Tall_Heron" in sys.modules)
    """)
    proc = subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    printed, _, last = proc.stdout.rpartition("--- imported ")
    assert last == "True True\n", proc.stdout
    return printed


# The page is read first; the folder's next "open" events are the rewrite's. The page vanishes at
# the first or the second of them.
VANISHING = """
    import os, sys
    opens = []
    def vanish(event, args):
        if event != "open" or not isinstance(args[0], (str, bytes)):
            return
        if os.path.dirname(os.path.abspath(os.fsdecode(args[0]))) != folder:
            return
        opens.append(args[0])
        if len(opens) == 1 + {at} and os.path.exists(page):
            os.remove(page)
    sys.addaudithook(vanish)
"""

# A full disk: no file of this process may grow beyond a quarter of the page. A write beyond it
# fails part way with "File too large" (the interpreter ignores the signal that would kill it).
FULL_DISK = """
    import resource
    limit = os.path.getsize(page) // 4
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
"""

REGISTRATION_FAULTS = {
    "read-only folder": ("read-only", ""),
    "page vanishes at the rewrite's first open": (None, VANISHING.format(at=1)),
    "page vanishes at the rewrite's second open": (None, VANISHING.format(at=2)),
    "disk full part way through the rewrite": (None, FULL_DISK),
}


@pytest.mark.parametrize("mode, before", REGISTRATION_FAULTS.values(),
                         ids=REGISTRATION_FAULTS.keys())
def test_registration_under_faults_keeps_the_page_whole(tmp_path, mode, before):
    folder = tmp_path / "host"
    folder.mkdir()
    page = folder / "index.html"
    original, patched = host_page()
    page.write_text(original)
    prefix = ()
    if mode == "read-only":
        folder.chmod(0o555)
        prefix = without_override_powers()
    try:
        printed = import_registration(folder, before, prefix)
    finally:
        folder.chmod(0o755)
    now = page.read_text() if page.exists() else None
    # Whole: the page as it was, or patched, or (when it vanished) absent; never part of one.
    assert now in (original, patched, None)
    if now == patched:
        assert printed == ""
    else:
        assert printed.startswith("An error occurred: ") and printed.count("\n") == 1, printed
    assert sorted(os.listdir(folder)) == (["index.html"] if now is not None else [])
    if mode == "read-only":
        assert now == patched  # the page itself is writable: it is rewritten in place
    if "RLIMIT" in before:
        assert now == original  # nothing could be written: the page stays as it was
    _figures.add(_figures.INJECTION_POINTS)
