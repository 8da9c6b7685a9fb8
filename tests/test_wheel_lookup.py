"""The lookups that the hot loops repeat: every spin finds `Percentages` and its `spin_wheel`, and
every session of a percentage finds `Tall_Heron_Simulator`, exactly as fresh lookups would, also
when the host rebinds, deletes or shadows them in the middle of a session or a percentage. Each
scenario runs twice from the same start, once through the module and once through plain Python
that looks the names up afresh each time, and the two must agree on the answer (or the exception)
and on the log of what was called."""

import builtins
import gc
import itertools
import sys
import tracemalloc
import types
import weakref

import pytest

from conftest import ROOT
from support import plain_session

CONFIG = (1, 100, 12, 50)
RESULTS = [19, 19, 1, 5, 30, 0, 12, 19, 3, 19, 19, 19, 7]  # cycled by the global spin count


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


def fresh_percentage(namespace, base_unit, initial_balance, goal, max_loss):
    """The percentage as plain Python, with the simulator looked up at every session."""
    result = 0
    for _ in range(10000):
        try:
            simulator = namespace["Tall_Heron_Simulator"]
        except KeyError:
            try:
                simulator = builtins.__dict__["Tall_Heron_Simulator"]
            except KeyError:
                raise NameError("name 'Tall_Heron_Simulator' is not defined") from None
        result += simulator(base_unit, initial_balance, goal, max_loss) == "yes"
    return result * 100 / 10000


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
            return RESULTS[self.spins % len(RESULTS)]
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
    rebind_percentages, rebind_spin_wheel, rebind_spin_wheel_at_every_spin,
    rebind_through_keys_that_are_not_the_interned_name, delete_spin_wheel_to_the_module_getattr,
    delete_spin_wheel, delete_percentages_to_the_builtins, delete_percentages,
    swap_the_wheel_module_class, swap_the_strategy_module_class, clear_the_wheel_dict,
    clear_and_clone_the_wheel_dict,
    a_wheel_that_is_not_a_module, a_new_module_at_every_spin,
    colliding_keys_run_their_eq_at_each_lookup, a_nested_session_with_another_wheel,
]


REBOUND = ("Percentages", "Tall_Heron_Simulator")


def play(th, scenario, simulate):
    """Runs the scenario from a clean start; restores the module and the built-ins after it."""
    saved = {name: vars(th)[name] for name in REBOUND}
    w = Script(simulate)
    try:
        scenario(th, w)
        try:
            outcome = simulate(*CONFIG)
        except Exception as e:  # the exception is part of the answer
            outcome = (type(e).__name__, str(e))
        return outcome, list(w.log)
    finally:
        th.__class__ = types.ModuleType
        for key in [k for k in vars(th) if type(k) is not str or k in REBOUND]:
            del vars(th)[key]
        vars(th).update(saved)
        for name in REBOUND:
            vars(builtins).pop(name, None)


def outcomes(th, scenario):
    ours = play(th, scenario, th.Tall_Heron_Simulator)
    fresh = play(th, scenario, lambda *config: fresh_session(vars(th), *config))
    return ours, fresh


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.__name__.replace("_", " "))
def test_each_spin_finds_what_a_fresh_lookup_finds(tall_heron, scenario):
    ours, fresh = outcomes(tall_heron, scenario)
    assert ours == fresh
    # Played twice in a row: what the first run left behind changes nothing.
    assert outcomes(tall_heron, scenario) == (fresh, fresh)


# Percentage scenarios: the simulator is rebound between the sessions of one percentage.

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
        collide(vars(th), "Tall_Heron_Simulator", w.log,
                lambda: setattr(th, "Tall_Heron_Simulator", b))
    w.at_session(3, collide_in_globals)


PERCENTAGE_SCENARIOS = [
    rebind_the_simulator, rebind_the_simulator_from_inside_a_spin,
    delete_the_simulator_to_the_builtins, delete_the_simulator,
    a_colliding_key_beside_the_simulator,
]


@pytest.mark.parametrize("scenario", PERCENTAGE_SCENARIOS,
                         ids=lambda s: s.__name__.replace("_", " "))
def test_each_session_of_a_percentage_finds_the_simulator_afresh(tall_heron, scenario):
    ours = play(tall_heron, scenario,
                lambda *config: tall_heron.Tall_Heron_Percentage(*config, "user", True))
    fresh = play(tall_heron, scenario, lambda *config: fresh_percentage(vars(tall_heron), *config))
    assert ours == fresh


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
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {str(ROOT / "tests")!r})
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
        import test_wheel_lookup as t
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
        before = (sys.getrefcount(a), sys.getrefcount(fn))
        for config in [CONFIG, (0.5, 100.0, 6.0, 50.0)] * 200:
            tall_heron.Tall_Heron_Simulator(*config)
        assert (sys.getrefcount(a), sys.getrefcount(fn)) == before
    finally:
        tall_heron.Percentages = saved
    # The lookup's record borrowed them: once unbound, they go at once.
    gone = weakref.ref(a), weakref.ref(fn)
    del a, fn, w
    assert [r() for r in gone] == [None, None]


@pytest.mark.parametrize("rebinding", [False, True], ids=["C wheel", "rebound at every spin"])
def test_a_million_spins_keep_memory_flat(tall_heron, monkeypatch, rebinding):
    import Percentages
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

    session()
    gc.collect()
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(1_000_000 // spins_per_session):
            session()
        end, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert end - start < 4096 and peak - start < 64 * 1024
