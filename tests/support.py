"""What the tests of every area share: the emulated casino's names, traceback entries, faults
and outcomes, the leak checks, a fixed clock and date, scripted wheels, the live session's call
with plain defaults and the host's log in a compact form, hostile values of every kind, and the
child pytest that runs the permission cases again for root without its override powers."""

import builtins
import ctypes
import datetime
import functools
import gc
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import tracemalloc
import types
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import emulated_host
import pytest
from emulated_host import MODEL
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st

from model.offline import simulator_session

# --- the emulated casino and the host's page -----------------------------------------------------

CASINO = "Harbour Lights Casino"
TABLE = "Riverside Roulette"
LA_PARTAGE = "Salon Rouge"
INSTANT = "Instant Roulette"
RED_NUMBER, BLACK_NUMBER = 7, 2

# The option line the registration inserts, and the line of the page it goes after.
SILVER_LANTERN = '<option value="Silver Lantern">Silver Lantern</option> '
TALL_HERON = " " * 48 + '<option value="Tall Heron">Tall Heron</option>'


# --- traceback entries, faults and outcomes -------------------------------------------------------


def entries(failure):
    """The function names of a traceback's entries, outermost first, from an exception, a
    traceback or pytest's ExceptionInfo (read without linecache, which would fill and prune a
    cache of its own between the leak checks' counts)."""
    tb = getattr(failure, "tb", failure)
    tb = getattr(tb, "__traceback__", tb)
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


class InjectedFault(Exception):
    pass


class HostStopped(Exception):
    """The host ends a case: its wheel ran out, or its table stopped spinning."""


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
    assert names[1 : 1 + len(ours)] == ours, names
    assert not any(n.startswith("Tall_Heron.") for n in names[1 + len(ours) :]), names
    exc.__traceback__ = None


def vectorcall(fn, args, kwnames=None):
    """fn called as a C caller makes a vectorcall: positional values, then the keywords' values
    named by kwnames, a tuple that may hold anything."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    values = (ctypes.py_object * max(len(args), 1))(*args)
    npositional = len(args) - (len(kwnames) if kwnames else 0)
    return call(fn, values, npositional, kwnames)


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


def fresh(*values):
    """Copies of strs, ints and floats made at run time, so that none is interned, and their
    reference counts can move (small ints are immortal: the scenarios use larger ones)."""
    out = []
    for v in values:
        if type(v) in (str, int, float):
            v = type(v)(str(v) if type(v) is not float else repr(v))
        out.append(v)
    return tuple(out)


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


# --- leaks ----------------------------------------------------------------------------------------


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
    """The reference counts of `objects`, and with `live` the number of live objects after a
    collection, the same after the block as before it."""

    def __init__(self, *objects, live=True):
        self.objects = objects
        self.live = live

    def __enter__(self):
        self.live_before = live_objects() if self.live else None
        self.refs = [sys.getrefcount(o) for o in self.objects]
        return self

    def __exit__(self, exc_type, *_):
        if exc_type is not None:
            return
        live = live_objects() if self.live else None  # counted before the list below exists
        refs = [sys.getrefcount(o) for o in self.objects]
        assert refs == self.refs, "reference counts of the arguments changed"
        assert live == self.live_before, "live objects after a collection changed"


def assert_memory_flat(run, repetitions=2000):
    """Traced memory after `repetitions` more runs is where it was after the first ones. A call
    that leaked one small object per run would add tens of kilobytes."""
    for _ in range(50):
        run()
    tracemalloc.start()
    try:
        for _ in range(50):
            run()
        gc.collect()  # the failed calls' tracebacks are cycles: only what outlives them counts
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(repetitions):
            run()
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before < 8 * 1024, f"memory grew by {after - before} bytes"


def assert_one_long_run_flat(run):
    """One long run (a million spins) ends with traced memory where it started and never rises
    far above it on the way."""
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        run()
        end, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert end - start < 4096 and peak - start < 64 * 1024, (end - start, peak - start)


def fail_at_every_call(
    inject, points, *held, warm_up=None, settle=None, flat_at=None, repetitions=500
):
    """The fault-injection harness: `inject(point)` makes the host's call at `point` raise, calls
    the module and checks how the failure arrived (the point is whatever `inject` takes: a call's
    number, or a case of its own).

    `warm_up` (by default the first point) runs first, so that what a first failure makes once
    and keeps is there before anything is counted. Then every point in turn, with the reference
    counts of `held` and the live objects after a collection the same after all of them as
    before; `settle()`, where given, runs right before the counts and again right before the
    check, putting back a host whose log would otherwise be counted. Last, with `flat_at`, that
    point runs `repetitions` times more with traced memory flat."""
    points = list(points)
    for point in points[:1] if warm_up is None else warm_up:
        inject(point)
    if settle is not None:
        settle()
    with LeakCheck(*held):
        for point in points:
            inject(point)
        if settle is not None:
            settle()
    if flat_at is not None:
        assert_memory_flat(lambda: inject(flat_at), repetitions=repetitions)


# --- symbolic links and kills, as each platform has them -----------------------------------------


def make_symlink(link, target):
    """Makes `link` a symbolic link to `target`; False where the system makes none: it refuses
    (Windows without the privilege), or reports success but makes nothing (wine 8)."""
    try:
        Path(link).symlink_to(target)
    except OSError:
        return False
    return Path(link).is_symlink()


# A line of a child's code that ends its process at once, as a kill from outside would: no
# handler, no clean-up, no flush. Windows has no SIGKILL; there os.kill with any other signal is
# TerminateProcess, the same hard end, with the signal's number as the exit status.
HARD_KILL_SELF = (
    "os.kill(os.getpid(), signal.SIGTERM)"
    if os.name == "nt"
    else "os.kill(os.getpid(), signal.SIGKILL)"
)
# The return code of a child that ran HARD_KILL_SELF.
HARD_KILLED = signal.SIGTERM if os.name == "nt" else -signal.SIGKILL


# --- permission bits, and root's powers to override them ----------------------------------------
# Root writes whatever the permission bits say, and CI runs as root: the cases that need the bits
# to bind skip there, and run again in a child pytest whose powers to override them are dropped.


def without_sanitizers():
    """This environment without the sanitizer runtime that the sanitize stage preloads, which is
    for our modules only: for the build tools, mypy, wine, and a child whose address space is
    limited (the sanitizer reserves terabytes of shadow memory at start-up)."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}


OVERRIDE_POWERS = "-dac_override,-dac_read_search,-fowner"  # setpriv's bounding set changes
AS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0


@functools.cache
def permission_bits_bind():
    """Whether permission bits bind this process: not so for root with its powers to override
    them."""
    with tempfile.TemporaryDirectory() as folder:
        probe = Path(folder) / "probe"
        probe.mkdir()
        probe.chmod(0o555)
        try:
            (probe / "x").touch()
        except PermissionError:
            return True
        finally:
            probe.chmod(0o755)  # so the folder can be removed
    return False


@functools.cache
def read_only_files_bind():
    """Whether a read-only file refuses this process writing: the permission bits on POSIX
    systems, as permission_bits_bind tells; on Windows the read-only attribute, which binds also
    where a read-only folder takes new files (under wine, where root runs it, only without root's
    powers to override the bits)."""
    if os.name != "nt":
        return permission_bits_bind()
    with tempfile.TemporaryDirectory() as folder:
        probe = Path(folder) / "probe"
        probe.touch()
        probe.chmod(0o444)
        try:
            with open(probe, "ab"):
                return False
        except PermissionError:
            return True
        finally:
            probe.chmod(0o644)  # so the folder can be removed


def without_override_powers():
    """The command prefix that makes permission bits bind: none for a user they bind already;
    for root, its capabilities to override them dropped."""
    if not AS_ROOT:
        return []
    setpriv = shutil.which("setpriv")
    assert setpriv, "setpriv (util-linux) is needed to run the read-only cases as root"
    return [setpriv, "--bounding-set", OVERRIDE_POWERS]


# Only root has powers to drop, and setpriv drops them.
CAN_DROP_POWERS = AS_ROOT and shutil.which("setpriv") is not None

# For the test that runs the cases again.
runs_again_for_root = pytest.mark.skipif(
    not CAN_DROP_POWERS,
    reason="the permission cases already bind this user, or setpriv is missing",
)


def run_again_without_override_powers(test_file, selection):
    """Runs the tests of `test_file` that the -k expression `selection` picks in a child pytest
    whose powers to override permission bits are dropped. Some must run, all must pass, and none
    may skip: the child exercises what this process had to skip. Its temporary folders are
    its own: in the base folder that every pytest of this user shares, its clean-up at the end
    would race with the clean-ups of the suite's workers for the oldest folders."""
    with tempfile.TemporaryDirectory() as basetemp:
        proc = subprocess.run(
            [
                *without_override_powers(),
                sys.executable,
                "-m",
                "pytest",
                str(test_file),
                "-q",
                "-p",
                "no:cacheprovider",
                f"--basetemp={basetemp}",
                "-k",
                selection,
            ],
            capture_output=True,
            text=True,
            timeout=600,
        )
    assert proc.returncode == 0 and " passed" in proc.stdout, proc.stdout + proc.stderr
    assert "skipped" not in proc.stdout, proc.stdout


# --- clock and date ------------------------------------------------------------------------------


class FixedDatetime(datetime.datetime):
    """The class datetime with a fixed now(), so that every run dates its session alike."""

    @classmethod
    def now(cls, tz=None):
        return cls(2024, 3, 5, 23, 59, 58)


# --- wheels --------------------------------------------------------------------------------------


class ScriptedWheel:
    """Plays `results` in order (over and over with `cycle`) and counts the spins asked for, also
    any after a fault; the spin numbered `fail_at` (from 1) raises `fault`, and a spin beyond the
    results raises HostStopped. Usable as the host's spin_wheel and as the model's wheel."""

    def __init__(self, results, *, cycle=False, fail_at=None):
        self.results = list(results)
        self.cycle = cycle
        self.fail_at = fail_at
        self.spins = 0
        self.fault = InjectedFault(f"spin {fail_at}")

    def __call__(self):
        self.spins += 1
        if self.spins == self.fail_at:
            raise self.fault
        if self.cycle:
            return self.results[(self.spins - 1) % len(self.results)]
        if self.spins > len(self.results):
            raise HostStopped("the wheel has run out")
        return self.results[self.spins - 1]

    def spin_wheel(self):
        return self()

    def __repr__(self):
        return f"ScriptedWheel({self.results!r})"


class AsWheel:
    """A wheel for the model's offline session whose spin_wheel is the given callable."""

    def __init__(self, spin):
        self.spin_wheel = spin


def plain_session(base_unit, initial_balance, goal, max_loss, spin):
    """The model's offline session, drawing each result from spin()."""
    return simulator_session(AsWheel(spin), base_unit, initial_balance, goal, max_loss)


# --- the live session on the emulated host --------------------------------------------------------

DEFAULTS = {
    "casino": CASINO,
    "table": TABLE,
    "currency": "EUR",
    "base_unit": 1,
    "initial_balance": 100,
    "goal": 20,
    "max_loss": 50,
    "number": 7,
    "to_addr": "player@example.com",
    "version": "v3",
    "liveStats": False,
}

# Host operations whose first two arguments are the casino and the table.
_AT_TABLE = {
    "max_bets",
    "find_best_combination",
    "click_at_base_unit",
    "mute",
    "click_on_red",
    "click_on_black",
    "is_light",
    "can_I_bet",
    "bet_time_closed",
    "result_check",
}


def arguments(**given):
    unknown = set(given) - set(DEFAULTS)
    assert not unknown, f"not a parameter: {unknown}"
    return tuple({**DEFAULTS, **given}.values())


def play(tall_heron, **given):
    """Plays one session, with the table's ledger starting at the session's initial balance."""
    table = given.get("table", TABLE)
    state = emulated_host.table_state(given.get("casino", CASINO), table)
    state.balance = given.get("initial_balance", DEFAULTS["initial_balance"])
    return tall_heron.Tall_Heron_Strategy(*arguments(**given))


def seen(host, ops=None):
    """The log as (op, *arguments as they were at the call), without casino and table."""
    out = []
    for call in host.log:
        if ops is not None and call.op not in ops:
            continue
        args = call.snapshot[2:] if call.op in _AT_TABLE else call.snapshot
        out.append((call.op, *args, *call.kwargs.values()))
    return out


def windows(host):
    """Each betting window as (stake asked of find_best_combination, colours clicked)."""
    found = []
    splits = 0
    for call in host.log:
        if call.op == "find_best_combination":
            splits += 1
            if splits > 1:  # the first is set-up's, never a window's
                found.append((call.args[3], []))
        elif call.op in ("click_on_red", "click_on_black") and found:
            found[-1][1].append(call.op[len("click_on_") :])
    return found


def order_spins(host, *landings):
    """Every spin of the wheel, in order, lands as ordered: "W" on the colour staked, "L" on the
    other colour, "Z" on zero, an int on that number. A spin beyond those ordered fails the test."""
    left = list(landings)

    def spin(casino, table):
        assert left, "the session spun more often than the test ordered"
        landing = left.pop(0)
        state = host.table_state(casino, table)
        if isinstance(landing, str) and landing in "WL":
            staked = [colour for colour, stake in state.stakes.items() if stake]
            assert len(staked) == 1, f"{landing!r} ordered with stakes {state.stakes}"
            on_red = staked[0] == "red"
            landing = RED_NUMBER if on_red == (landing == "W") else BLACK_NUMBER
        elif landing == "Z":
            landing = 0
        state.queue_results(landing)
        return MODEL

    host.script("bet_time_closed", spin)
    return left


def show(host, *latest_first, table=TABLE):
    """The results on show at the table before play, latest first (the rest stay as they were)."""
    state = host.table_state(CASINO, table)
    state.shown[: len(latest_first)] = latest_first


# Two live sessions that, between them, call every host operation a live session can call: the
# scenarios of the fault injection tests.
LIVE_SESSIONS = {
    # A La Partage table with live statistics: the light check, a first round whose first reads
    # are zeros, two chip values per stake, a La Partage zero and the later round's retry after
    # it, the pause after the tenth win, and the close-out with the window's run.
    "La Partage, live statistics": dict(
        args=(CASINO, LA_PARTAGE, "EUR", 1.2, 100.5, 15.25, 30.75, 7, "to@example.com", 3, True),
        light=[True, True, False],
        first_reads=[0, 0],
        landings="LZW" + "W" * 12,
    ),
    # An instant table without the window, played until the loss limit.
    "instant table, no window": dict(
        args=(CASINO, INSTANT, "EUR", 1, 200.5, 50, 10, None, "to@example.com", "v", False),
        light=[False],
        first_reads=[],
        landings="WLLL",
    ),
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


# --- lookups that the host changes in the middle of a session ------------------------------------
# Each scenario installs its wheels (or stand-ins for the simulator) on the strategy module through
# a Script, and runs once through the module and once through plain Python that looks the names up
# afresh each time.

LOOKUP_CONFIG = (1, 100, 12, 50)
LOOKUP_RESULTS = [19, 19, 1, 5, 30, 0, 12, 19, 3, 19, 19, 19, 7]  # cycled by the global spin count


class Script:
    """Wheels that log their name at each spin, and actions run inside given spins (after the
    spin is logged, before it returns): what an action changes, the next spin must see."""

    def __init__(self, simulate):
        self.simulate = simulate
        self.log = []
        self.spins = 0
        self.actions = {}
        self.keep = []
        self.sessions = 0
        self.session_actions = {}

    def fn(self, name):
        def spin_wheel():
            self.spins += 1
            self.log.append(name)
            for action in self.actions.get(self.spins, ()):
                action()
            return LOOKUP_RESULTS[self.spins % len(LOOKUP_RESULTS)]

        return spin_wheel

    def module(self, name):
        m = types.ModuleType(name)
        m.spin_wheel = self.fn(name)
        return m

    def at(self, spin, action):
        self.actions.setdefault(spin, []).append(action)

    def simulator(self, name):
        """A stand-in for the simulator that logs its name; "yes" for two sessions in three."""

        def simulate(*config):
            self.sessions += 1
            self.log.append(name)
            for action in self.session_actions.get(self.sessions, ()):
                action()
            return "yes" if self.sessions % 3 else "no"

        return simulate

    def at_session(self, session, action):
        self.session_actions.setdefault(session, []).append(action)


class Colliding:
    """A key whose hash is that of a name: a lookup of the name compares with it and logs it."""

    def __init__(self, name, log):
        self.name, self.log = name, log

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.log is not None:
            self.log.append("eq")
        return False


def collide(namespace, name, log, rebind):
    """Puts a colliding key beside `name` and rebinds the name with `rebind()`. Comparisons start
    being logged after that: how often the scenario's own writes meet the key depends on the
    dict's layout, which earlier runs on the same namespace leave different."""
    key = Colliding(name, None)
    namespace[key] = None
    rebind()
    key.log = log


class Key(str):
    """A str subclass equal to the str it spells: writing it rebinds that key."""


REBOUND = ("Percentages", "Tall_Heron_Simulator", "range")


def play_scenario(th, scenario, simulate):
    """Runs the scenario from a clean start; restores the module and the built-ins after it."""
    saved = {name: vars(th)[name] for name in REBOUND if name in vars(th)}
    saved_builtins = {name: vars(builtins)[name] for name in REBOUND if name in vars(builtins)}
    w = Script(simulate)
    try:
        scenario(th, w)
        try:
            outcome = simulate(*LOOKUP_CONFIG)
        except Exception as e:  # noqa: BLE001 - the exception is part of the answer
            outcome = (type(e).__name__, str(e))
        return outcome, list(w.log)
    finally:
        th.__class__ = types.ModuleType
        for key in [k for k in vars(th) if type(k) is not str or k in REBOUND]:
            del vars(th)[key]
        vars(th).update(saved)
        for name in REBOUND:
            vars(builtins).pop(name, None)
        vars(builtins).update(saved_builtins)


# --- hostile values: wrong shapes and types wherever the host is relied on ------------------------

# Modest example counts, the same examples every run; the host fixtures are reset per case.
HOSTILE = settings(
    max_examples=60,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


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
huge_ints = st.one_of(
    st.integers(2**50 - 3, 2**50 + 3), st.integers(2**62, 2**200), st.integers(-(2**200), -(2**62))
)
any_floats = st.floats(allow_nan=True, allow_infinity=True).map(fresh_float)
plain_floats = st.floats(-1000, 1000, allow_nan=False).map(fresh_float)
decimals = st.one_of(
    st.decimals(-(10**6), 10**6, places=3),
    st.sampled_from(["NaN", "Infinity", "-Infinity", "1E+30", "sNaN", "-0"]).map(Decimal),
)
others = st.sampled_from([None, "5", "", b"1", 1j, [], (), True, False])

amounts = st.one_of(
    small_ints,
    plain_floats,
    huge_ints,
    any_floats,
    decimals,
    st.fractions(max_denominator=1000),
    others,
)
# For live sessions: often a stake that the table's chips can make, and bounds that let play go on.
stakes = st.one_of(
    st.sampled_from([1, 0.2, 1.2, 2.4, 5, 1.0, True, Decimal("1.2"), Fraction(6, 5)]), amounts
)
bounds = st.one_of(st.integers(1, 200), st.floats(0.5, 200).map(fresh_float), amounts)

results = st.one_of(
    st.integers(0, 36),
    st.integers(-2, 40),
    huge_ints,
    any_floats,
    st.sampled_from(
        [None, "7", 7.0, True, False, Decimal("7"), Fraction(14, 2), EqAnswers(True), 1j]
    ),
)


# --- the sandbox, run as a user runs it ----------------------------------------------------------

ROOT = Path(__file__).resolve().parent.parent


def sandbox_environment():
    """This environment, the repository's root first on PYTHONPATH (for the sandbox package)
    ahead of what is there already: in the sanitize stage, the sanitized modules and the start-up
    code that sends the sanitizers' reports where the stage counts them."""
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), *paths])}


def sandbox(folder, *args, env=None, timeout=600):
    """Runs the sandbox with `args` in `folder`, the variables of `env` added to this
    environment."""
    return subprocess.run(
        [sys.executable, "-m", "sandbox", *args],
        cwd=folder,
        env={**sandbox_environment(), **(env or {})},
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def readable_png(path):
    from PIL import Image

    with Image.open(path) as image:
        return image.format == "PNG" and image.width >= 600 and image.height >= 400


# The sandbox's commands that run the strategy module; the others (odds, grid), and every help and
# refusal before a command's work, run only Python code of ours.
STRATEGY_COMMANDS = ("play", "estimate", "optimal")


def by_command(commands):
    """The commands as cases, each that never loads a module marked pure_python."""
    pure = pytest.mark.pure_python
    return [pytest.param(c, marks=() if c in STRATEGY_COMMANDS else pure, id=c) for c in commands]


def strategy_for(request, command):
    """The built strategy module where `command` runs it: the test errors at once if the module
    cannot be imported, as one taking the tall_heron fixture does."""
    if command in STRATEGY_COMMANDS:
        request.getfixturevalue("tall_heron")


def tree(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))
