"""Other interpreters and other threads. Each module is made once in one interpreter of a process
only: a second module object of its name is refused, and importing it in a second interpreter, of
the legacy or the isolated kind, before or after the first, raises the guard's ImportError, and
the process goes on unharmed. Calls from several host threads at once, each with its own wheel,
give each the answer it gives alone."""

import random
import sys
import textwrap
import threading

import Percentages
import pytest

REFUSED = (
    "<class 'ImportError'>: Interpreter change detected - this module can only be loaded "
    "into one interpreter per process."
)
MODULES = ["Tall_Heron", "Add_strategy_Tall_Heron"]
KINDS = ["legacy", "isolated"]


def run_script(run_python, tmp_path, body):
    """Runs `body` in a fresh process whose registration module finds no page (and so touches
    none); returns its output lines. The process must end normally."""
    proc = run_python(
        textwrap.dedent(f"""
        import sys
        import _xxsubinterpreters as interpreters
        sys._MEIPASS = {str(tmp_path)!r}
        def in_other(kind, code):
            other = interpreters.create(isolated=(kind == "isolated"))
            try:
                interpreters.run_string(other, code)
                return "ok"
            except interpreters.RunFailedError as e:
                return str(e)
            finally:
                interpreters.destroy(other)
    """)
        + body
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("module", MODULES)
def test_a_second_interpreter_is_refused_after_the_first(run_python, tmp_path, module, kind):
    lines = run_script(
        run_python,
        tmp_path,
        f"""
import {module} as first
print(in_other({kind!r}, "import {module}"))
print(in_other({kind!r}, "import {module}"))  # refused every time, not only the first
import importlib
print(importlib.import_module({module!r}) is first, {module!r} in sys.modules)
""",
    )
    assert lines[-3:] == [REFUSED, REFUSED, "True True"]


# What each module prints as it loads here: the registration finds no page in the empty folder.
PRINTED_AT_LOAD = {"Tall_Heron": 0, "Add_strategy_Tall_Heron": 1}


@pytest.mark.parametrize("module", MODULES)
def test_another_module_object_and_another_interpreter_are_refused(run_python, tmp_path, module):
    # A second module object of the name, executed in the interpreter that made the first.
    lines = run_script(
        run_python,
        tmp_path,
        f"""
import importlib.util
spec = importlib.util.find_spec({module!r})
one = importlib.util.module_from_spec(spec)
other = importlib.util.module_from_spec(spec)
assert one is not other
spec.loader.exec_module(one)
try:
    spec.loader.exec_module(other)
except RuntimeError as e:
    print(e)
print(in_other("isolated", "import {module}"))
""",
    )
    assert lines[PRINTED_AT_LOAD[module] :] == [
        f"Module '{module}' has already been imported. Re-initialisation is not supported.",
        REFUSED,
    ]


@pytest.mark.parametrize("module", MODULES)
def test_the_first_interpreter_stays_the_only_one_after_it_is_gone(run_python, tmp_path, module):
    # A legacy interpreter makes the module first and is destroyed; the main one is then refused.
    lines = run_script(
        run_python,
        tmp_path,
        f"""
print(in_other("legacy", "import {module}"))
try:
    import {module}
except ImportError as e:
    print(e, {module!r} in sys.modules)
print(in_other("legacy", "import {module}"))
""",
    )
    assert lines[-3:] == ["ok", REFUSED.split(": ", 1)[1] + " False", REFUSED]


def test_an_isolated_interpreter_that_failed_first_keeps_the_module_for_itself(
    run_python, tmp_path
):
    # The strategy's import fails in an isolated interpreter (Pillow's own modules refuse to load
    # there); the main interpreter is refused all the same, also on a second try.
    lines = run_script(
        run_python,
        tmp_path,
        """
print(in_other("isolated", "import Tall_Heron"))
for attempt in range(2):
    try:
        import Tall_Heron
    except ImportError as e:
        print(e, "Tall_Heron" in sys.modules)
""",
    )
    assert "does not support loading in subinterpreters" in lines[-3]
    assert lines[-2:] == [REFUSED.split(": ", 1)[1] + " False"] * 2


# --- threads ---------------------------------------------------------------------------------


class ThreadWheels:
    """The host's wheel when every host thread has a seeded wheel of its own."""

    def __init__(self):
        self.local = threading.local()

    def use(self, seed):
        self.local.spin = random.Random(seed).randrange

    def __call__(self):
        return self.local.spin(37)


@pytest.fixture
def wheels(monkeypatch):
    w = ThreadWheels()
    monkeypatch.setattr(Percentages, "spin_wheel", w)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
    yield w
    sys.setswitchinterval(interval)


def job_list(tall_heron):
    def sessions(*config):
        return [tall_heron.Tall_Heron_Simulator(*config) for _ in range(3000)]

    return [
        (11, lambda: tall_heron.Tall_Heron_Percentage(1, 100, 10, 20, "a", True)),
        (12, lambda: tall_heron.Tall_Heron_Percentage(0.5, 100.0, 7.5, 30.0, "b", True)),
        (13, lambda: sessions(2, 100, 30, 60)),
        (14, lambda: sessions(1.25, 50.5, 5.0, 12.75)),
        (15, lambda: tall_heron.Tall_Heron_Percentage(3, 1000, 9, 2**60, "c", True)),
    ]


def test_threads_each_get_the_answer_they_get_alone(tall_heron, wheels):
    jobs = job_list(tall_heron)
    alone = []
    for seed, job in jobs:
        wheels.use(seed)
        alone.append(job())

    together = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(i, seed, job):
        wheels.use(seed)
        start.wait()
        together[i] = job()

    threads = [threading.Thread(target=work, args=(i, *j)) for i, j in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert together == alone


def test_a_wheel_rebound_by_another_thread_serves_the_next_spin(tall_heron, monkeypatch):
    # One thread's session is held inside its wheel while another thread rebinds the wheel: every
    # spin after that comes from the new wheel, as a fresh lookup at every spin finds it.
    rebound, resumed = threading.Event(), threading.Event()
    spins = []

    def first_wheel():
        spins.append("first")
        if len(spins) == 50:
            rebound.set()
            resumed.wait(timeout=60)
        return 19 if len(spins) % 3 else 1

    def second_wheel():
        spins.append("second")
        return 20

    def rebind():
        rebound.wait(timeout=60)
        Percentages.spin_wheel = second_wheel
        resumed.set()

    monkeypatch.setattr(Percentages, "spin_wheel", first_wheel)
    other = threading.Thread(target=rebind)
    other.start()
    answer = tall_heron.Tall_Heron_Simulator(1, 100, 10**6, 10**9)
    other.join()
    assert answer == "no"
    assert spins[:50] == ["first"] * 50
    assert spins[50:] and set(spins[50:]) == {"second"}


def test_live_sessions_on_two_tables_at_once_play_as_they_play_alone(
    tall_heron, host, wheels, virtual_time
):
    # The emulated tables keep their own wheels and ledgers; the clock is shared, so only the
    # sessions' lengths may differ.
    sessions = [
        ("Harbour Lights Casino", "Riverside Roulette", "EUR", 1, 100, 15, 30, 0, "a@x", 1, True),
        ("Harbour Lights Casino", "Salon Rouge", "EUR", 1.2, 100, 12, 25, 0, "b@x", 2, False),
    ]

    def at_table(table):  # the report carries the session's length: compared without it
        return [
            (c.op, c.snapshot)
            for c in host.log
            if c.snapshot[1:2] == (table,) and c.op != "send_email"
        ]

    def report_of(table):
        return [
            {k: v for k, v in vars(e).items() if k != "total_time"}
            for e in host.saved.emails
            if e.table == table
        ]

    alone = []
    for args in sessions:
        host.reset(seed=5)
        tall_heron.Tall_Heron_Strategy(*args)
        alone.append((at_table(args[1]), report_of(args[1])))

    host.reset(seed=5)
    start = threading.Barrier(len(sessions))

    def play(args):
        start.wait()
        tall_heron.Tall_Heron_Strategy(*args)

    threads = [threading.Thread(target=play, args=(args,)) for args in sessions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    together = [(at_table(args[1]), report_of(args[1])) for args in sessions]
    assert together == alone
    assert all(len(calls) > 50 for calls, _ in alone)


# --- daemon threads at exit ------------------------------------------------------------------

# Each callable in a loop of its own, with a host that runs Python code inside the call, so that
# the thread mostly waits for the interpreter's lock inside one of our frames. At exit the
# interpreter ends such a daemon thread with pthread_exit, which unwinds its stack.
DAEMON_LOOPS = {
    "patterns": """
        class Pattern:
            def __mod__(self, other):
                return sum(range(50)) % 2
        while True:
            Tall_Heron.patterns(Pattern())
    """,
    "Tall_Heron_Strategy": """
        import emulated_host
        from support import play
        Tall_Heron.time = emulated_host.host.clock
        while True:
            play(Tall_Heron, initial_balance=10**9, goal=10**9, max_loss=10**9)
    """,
    "Tall_Heron_Simulator": """
        while True:
            Tall_Heron.Tall_Heron_Simulator(0.01, 1000, 500, 900)
    """,
    "Tall_Heron_Percentage": """
        while True:
            Tall_Heron.Tall_Heron_Percentage(1, 100, 10, 50, "u", True)
    """,
    "Tall_Heron_Optimal_Base_Unit": """
        from support import CASINO, TABLE
        Tall_Heron.print = len
        while True:
            Tall_Heron.Tall_Heron_Optimal_Base_Unit(CASINO, TABLE, "EUR", 100, 20, 50, "u")
    """,
    "Tall_Heron_Simulator, on a C wheel": """
        import itertools, Percentages
        Percentages.spin_wheel = itertools.cycle([5]).__next__  # wins for ever
        Tall_Heron.Tall_Heron_Simulator(1, 100, 10**12, 50)
    """,
    "add_code_after_line": """
        import os
        import Add_strategy_Tall_Heron
        page = os.path.join(sys._MEIPASS, "page.html")
        with open(page, "w") as f:
            f.write("<option>a</option>\\n<option>b</option>\\n")
        while True:
            Add_strategy_Tall_Heron.add_code_after_line(page, "<option>c</option>\\n", "a")
    """,
}


def exits_normally_with_a_daemon_thread_inside(run_python, tmp_path, loop, prelude=""):
    """Runs `loop` in a daemon thread until the main thread ends, a few times."""
    loop = textwrap.indent(textwrap.dedent(loop), "    ")
    code = (
        textwrap.dedent(f"""
        import sys, threading, time
        sys._MEIPASS = {str(tmp_path)!r}
        {prelude}
        import Tall_Heron
        running = threading.Event()
    """)
        + f"def work():\n    running.set()\n{loop}\n"
        + textwrap.dedent("""
        threading.Thread(target=work, daemon=True).start()
        running.wait()
        time.sleep(0.3)
        print("main done")
    """)
    )
    for _ in range(4):  # the thread is found in a different frame each time
        proc = run_python(code)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.endswith("main done\n") and proc.stderr == ""


@pytest.mark.parametrize("callable_name", DAEMON_LOOPS)
def test_a_daemon_thread_inside_a_callable_lets_the_process_exit_normally(
    run_python, tmp_path, callable_name
):
    exits_normally_with_a_daemon_thread_inside(run_python, tmp_path, DAEMON_LOOPS[callable_name])


def test_a_host_without_atexit_register_is_as_safe(run_python, tmp_path):
    # A module learns of the interpreter's end from the interpreter itself: a host that has taken
    # atexit.register away while it loads takes nothing from it.
    exits_normally_with_a_daemon_thread_inside(
        run_python,
        tmp_path,
        DAEMON_LOOPS["add_code_after_line"],
        prelude="import atexit; saved = atexit.register; del atexit.register; "
        "import Add_strategy_Tall_Heron; atexit.register = saved",
    )


# --- other threads during our loops ------------------------------------------------------------

# Loops in which no Python code runs, since every host answer comes from a C function: each must
# let a ticking thread have its turns, as the interpreter's loop would, and see the
# KeyboardInterrupt that the thread sends when it is done.
C_LOOPS = {
    "a simulated session (native amounts)": """
        Percentages.spin_wheel = itertools.cycle([5]).__next__
        Tall_Heron.Tall_Heron_Simulator(1, 100, 10**12, 50)
    """,
    "a simulated session (Python objects)": """
        Percentages.spin_wheel = itertools.cycle([5]).__next__
        Tall_Heron.Tall_Heron_Simulator(Decimal(1), Decimal(100), Decimal(10**12), Decimal(50))
    """,
    "a percentage of short sessions": """
        Percentages.spin_wheel = itertools.cycle([5, 30]).__next__
        for _ in itertools.count():
            Tall_Heron.Tall_Heron_Percentage(1, 100, 3, 50, "u", True)
    """,
    # Each candidate adds its score to a list that the call holds: the empty str, one object.
    "the candidates of an optimal base unit": """
        Tall_Heron.print = len
        Tall_Heron.Tall_Heron_Percentage = "".format  # a C function
        Wheel_Pilot.get_base_units = lambda *args: itertools.repeat(1)
        Tall_Heron.Tall_Heron_Optimal_Base_Unit(CASINO, TABLE, "EUR", 100, 20, 50, "u")
    """,
    "a live session's passes": """
        Wheel_Pilot.can_I_bet = Wheel_Pilot.bet_time_closed = operator.is_  # never
        play(Tall_Heron)
    """,
    "a live session's light check": """
        Wheel_Pilot.is_light = operator.is_not  # always
        play(Tall_Heron)
    """,
    "a live session's chips": """
        Wheel_Pilot.find_best_combination = lambda *args: {1: 10**12}  # one chip value
        Wheel_Pilot.click_at_base_unit = lambda *args: None
        Wheel_Pilot.click_on_red = Wheel_Pilot.click_on_black = operator.eq
        play(Tall_Heron)
    """,
}


@pytest.mark.parametrize("loop", C_LOOPS)
def test_other_threads_run_and_interrupt_a_loop_of_c_calls(interrupted_python, loop):
    proc = interrupted_python(
        textwrap.dedent("""
        import _thread, itertools, operator, threading, time
        from decimal import Decimal
        import emulated_host, Percentages, Tall_Heron, Wheel_Pilot
        from support import CASINO, TABLE, play

        Tall_Heron.time = emulated_host.host.clock  # the light check's 7 s sleep goes by at once
        ticks = 0

        def tick():
            global ticks
            for _ in range(10):
                time.sleep(0.02)
                ticks += 1
            _thread.interrupt_main()

        threading.Thread(target=tick, daemon=True).start()
        started = time.monotonic()
        try:
    """)
        + textwrap.indent(textwrap.dedent(C_LOOPS[loop]), "    ")
        + textwrap.dedent("""
        except KeyboardInterrupt:
            print(ticks, round(time.monotonic() - started, 1))
    """)
    )
    assert proc.stdout, proc.stderr  # faulthandler's stacks of a process that never saw it
    ticks, seconds = proc.stdout.split()
    assert int(ticks) == 10
    assert float(seconds) < 3.0  # the interpreter's loop takes 0.2 s: ten sleeps and their turns


def test_a_timer_interrupts_a_percentage_on_a_c_wheel(interrupted_python):
    proc = interrupted_python("""
        import _thread, itertools, threading, time
        import Percentages, Tall_Heron

        Percentages.spin_wheel = itertools.cycle([5]).__next__  # wins for ever
        threading.Timer(0.2, _thread.interrupt_main).start()
        started = time.monotonic()
        try:
            Tall_Heron.Tall_Heron_Percentage(1, 100, 10**12, 50, "u", True)
        except KeyboardInterrupt as error:
            print(type(error).__name__, time.monotonic() - started < 2.0)
    """)
    assert proc.stdout == "KeyboardInterrupt True\n", proc.stderr


# --- re-entry on a small stack ---------------------------------------------------------------

# A host that calls back into the callable from inside it, through C functions where it can
# (functools.partial), until the recursion limit. Each entry: the set-up, then the first call.
REENTRY = {
    "Tall_Heron_Simulator, from its wheel": """
        Percentages.spin_wheel = partial(Tall_Heron.Tall_Heron_Simulator, 1, 100, 10, 50)
        Tall_Heron.Tall_Heron_Simulator(1, 100, 10, 50)
    """,
    "Tall_Heron_Percentage, as its simulator": """
        Tall_Heron.Tall_Heron_Simulator = partial(Tall_Heron.Tall_Heron_Percentage,
                                                  username="u", already_checked=True)
        Tall_Heron.Tall_Heron_Percentage(1, 100, 10, 50, "u", True)
    """,
    "Tall_Heron_Optimal_Base_Unit, as get_base_units": """
        Tall_Heron.print = len
        Wheel_Pilot.get_base_units = partial(Tall_Heron.Tall_Heron_Optimal_Base_Unit,
                                             initial_balance=100, goal=20, max_loss=50,
                                             username="u")
        Tall_Heron.Tall_Heron_Optimal_Base_Unit(CASINO, TABLE, "EUR", 100, 20, 50, "u")
    """,
    "Tall_Heron_Strategy, as max_bets at set-up": """
        Wheel_Pilot.max_bets = partial(Tall_Heron.Tall_Heron_Strategy, **rest_of_session)
        play(Tall_Heron)
    """,
    "Tall_Heron_Strategy, as a click in the chip loop": """
        Wheel_Pilot.click_on_red = partial(Tall_Heron.Tall_Heron_Strategy, **rest_of_session)
        Wheel_Pilot.click_on_black = Wheel_Pilot.click_on_red
        play(Tall_Heron)
    """,
    "patterns, from the pattern's own %": """
        class Pattern:
            def __mod__(self, other):
                return Tall_Heron.patterns(self)
        Tall_Heron.patterns(Pattern())
    """,
    "add_code_after_line, as its open": """
        said = []
        Add_strategy_Tall_Heron.print = said.append
        Add_strategy_Tall_Heron.open = partial(Add_strategy_Tall_Heron.add_code_after_line,
                                               target_line="x")
        Add_strategy_Tall_Heron.add_code_after_line("page.html", "code", "x")
        # Every level reports its failure and returns None: the deepest one met the limit.
        if said[0].startswith("An error occurred: maximum recursion depth exceeded"):
            raise RecursionError(said[0])
    """,
}


def _sanitized():
    """Whether AddressSanitizer runs in this process (the sanitizer stage preloads it)."""
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


# CPython's own C recursion survives a 512 KB thread stack; the sanitizer build's instrumented,
# unoptimised frames take several times the stack of the release build's.
SMALL_STACK = 512 * 1024 * (8 if _sanitized() else 1)


@pytest.mark.parametrize("reentry", REENTRY)
def test_reentry_on_a_small_stack_raises_recursion_error(run_python, tmp_path, reentry):
    body = textwrap.indent(textwrap.dedent(REENTRY[reentry]), "        ")
    code = (
        textwrap.dedent(f"""
        import sys, threading
        from functools import partial
        sys._MEIPASS = {str(tmp_path)!r}
        import Add_strategy_Tall_Heron, Percentages, Tall_Heron, Wheel_Pilot, emulated_host
        from support import CASINO, DEFAULTS, TABLE, play
        Tall_Heron.time = emulated_host.host.clock
        rest_of_session = {{k: v for k, v in DEFAULTS.items() if k not in ("casino", "table")}}
        outcome = []
    """)
        + f"def run():\n    try:\n{body}\n"
        + textwrap.dedent(f"""
        except RecursionError:
            outcome.append("RecursionError")
    threading.stack_size({SMALL_STACK})
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    print(outcome)
    """)
    )
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "['RecursionError']"
