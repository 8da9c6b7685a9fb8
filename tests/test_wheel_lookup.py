"""The lookups that the hot loops repeat: every spin finds `Percentages` and its `spin_wheel`, and
every session of a percentage finds `Tall_Heron_Simulator`, exactly as fresh lookups would, also
when the host rebinds, deletes or shadows them in the middle of a session or a percentage. Each
scenario runs twice from the same start, once through the module and once through plain Python
that looks the names up afresh each time, and the two must agree on the answer (or the exception)
and on the log of what was called."""

import builtins
import types

import pytest


CONFIG = (1, 100, 12, 50)
RESULTS = [19, 19, 1, 5, 30, 0, 12, 19, 3, 19, 19, 19, 7]  # cycled by the global spin count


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
