"""The emulated host's one process-wide state: the call log, scripted answers, injected faults,
the tables in play, what the strategy handed over, and virtual time.

Every host operation goes through `Recorder.operation`: the call is logged first, then it raises
an injected fault, or gives the answer a test scripted, or else answers from the table model.
"""

from __future__ import annotations

import functools
import inspect
import random
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass, field, fields
from typing import Any

from . import catalogue
from .model import TableState

# The operations that are logged (and can be scripted or made to fail), by their log names.
OPERATIONS = frozenset(
    {
        "max_bets",
        "find_best_combination",
        "click_at_base_unit",
        "mute",
        "click_on_red",
        "click_on_black",
        "click_at",
        "is_light",
        "can_I_bet",
        "bet_time_closed",
        "speak_message",
        "result_check",
        "la_partage_tables",
        "format_time",
        "save_balance",
        "save_data",
        "send_email",
        "get_base_units",
        "LiveGraph",
        "LiveGraph.update_graph",
        "LiveGraph.keep_alive",
        "LiveGraph.run",
        "pyautogui.size",
        "time.time",
        "time.sleep",
    }
)

# Virtual seconds that one round of a table takes, betting window and spin together.
ROUND_SECONDS = 40.0
CLOCK_START = 1_700_000_000.0


class _Model:
    def __repr__(self) -> str:
        return "MODEL"


# A scripted callable returns MODEL to let the table model answer that call.
MODEL = _Model()


def _snapshot(value):
    """The value as it stood at the call: lists and dicts copied, all else as it is."""
    if isinstance(value, list):
        return [_snapshot(v) for v in value]
    if isinstance(value, dict):
        return {k: _snapshot(v) for k, v in value.items()}
    if isinstance(value, tuple):
        return tuple(_snapshot(v) for v in value)
    return value


@dataclass
class Call:
    index: int  # position in the log
    op: str
    args: tuple  # the objects as passed (lists stay live and may grow afterwards)
    kwargs: dict
    snapshot: tuple  # the arguments as they were at the call
    target: Any = None  # the object whose method was called (LiveGraph, clock), else None
    result: Any = None
    raised: BaseException | None = None


@dataclass
class Settings:
    screen: tuple = (800, 600)
    table: tuple = catalogue.DEFAULT_TABLE  # (casino, table, currency) in play by default
    initial_balance: Any = 100  # table balance of every table at its first use
    chart_path: Any = None  # where LiveGraph.run draws the balance chart, if set
    session_dir: Any = None  # where saved series, records and e-mails are written, if set
    goal: Any = None  # drawn on the chart as initial_balance + goal, if set
    max_loss: Any = None  # drawn on the chart as initial_balance - max_loss, if set
    # why the session stopped, marked on the chart at its last spin: a callable asked when
    # LiveGraph.run draws (the session has ended by then), answering a text or None
    chart_stop: Any = None


@dataclass(frozen=True)
class Email:
    casino: Any
    table: Any
    to_addr: Any
    result: Any
    currency: Any
    base_unit: Any
    initial_balance: Any
    balance: Any
    goal: Any
    total_time: Any
    strategy: Any
    from_addr: Any


@dataclass
class Saved:
    """What the strategy handed to the host, the objects themselves, in the order given."""

    series: list = field(default_factory=list)  # save_balance
    records: list = field(default_factory=list)  # save_data
    emails: list = field(default_factory=list)  # send_email, as Email
    graphs: list = field(default_factory=list)  # every LiveGraph made


class VirtualClock:
    """Stands in for the `time` module where a test binds it: nothing really waits."""

    def __init__(self, recorder: Recorder):
        self._recorder = recorder
        self.now = CLOCK_START

    def time(self) -> float:
        return self._recorder.record("time.time", (), {}, lambda: self.now, target=self)

    def sleep(self, seconds) -> None:
        def model():
            if seconds < 0:
                raise ValueError("sleep length must be non-negative")
            self.now += seconds

        return self._recorder.record("time.sleep", (seconds,), {}, model, target=self)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise NotImplementedError(f"the virtual clock does not model time.{name}")


class Recorder:
    def __init__(self):
        self.log: list[Call] = []
        self.settings = Settings()
        self.saved = Saved()
        self.clock = VirtualClock(self)
        self._scripts: dict[str, Callable | deque] = {}
        self._faults: dict[int, BaseException] = {}
        self._tables: dict[tuple, TableState] = {}
        self._watchers: list[Callable[[Call], None]] = []
        self._seed = None
        self.reset()

    # --- set-up -------------------------------------------------------------------------------

    def reset(self, *, seed=None, **settings) -> None:
        """A fresh host: new tables, an empty log, no scripts, faults or watchers, the wheels
        reseeded.

        `settings` are fields of Settings (screen, table, initial_balance, chart_path,
        session_dir, goal, max_loss, chart_stop); those not given take their defaults. seed=None
        seeds from the operating system.
        """
        fresh = Settings(**settings)
        catalogue.base_units(*fresh.table)  # refuse an unknown default table at once
        for f in fields(Settings):
            setattr(self.settings, f.name, getattr(fresh, f.name))
        self.log.clear()
        self._watchers.clear()
        self._scripts.clear()
        self._faults.clear()
        self._tables.clear()
        for saved in (self.saved.series, self.saved.records, self.saved.emails, self.saved.graphs):
            saved.clear()
        self.clock.now = CLOCK_START
        self._seed = seed
        import Percentages  # the host's wheel module, beside this package

        Percentages.seed(seed)

    def table_state(self, casino=None, table=None) -> TableState:
        """The state of a table, made on its first use; by default the table in play."""
        if casino is None and table is None:
            casino, table, _ = self.settings.table
        key = (casino, table)
        state = self._tables.get(key)
        if state is None:
            found = catalogue.find_table(casino, table)
            wheel = random.Random(None if self._seed is None else f"{self._seed}/{casino}/{table}")
            state = TableState(
                catalogue.CASINOS[casino], found, self.settings.initial_balance, wheel
            )
            self._tables[key] = state
        return state

    @property
    def table(self) -> TableState:
        return self.table_state()

    def advance_round(self) -> None:
        self.clock.now += ROUND_SECONDS

    # --- scripting and faults -----------------------------------------------------------------

    def script(self, op: str, answers) -> None:
        """Answers for `op`: a list used in order, then the model again; or a callable that gets
        each call's arguments and returns the answer (or MODEL). An exception (instance or class)
        among the answers, or returned by the callable, is raised."""
        self._check_op(op)
        self._scripts[op] = answers if callable(answers) else deque(answers)

    def fail_at(self, index: int, exc: BaseException | type[BaseException]) -> None:
        """The call that will be logged as log[index] raises exc (it is still logged)."""
        if index < len(self.log):
            raise ValueError(f"call {index} has already been made ({len(self.log)} logged)")
        self._faults[index] = exc

    def watch(self, watcher: Callable[[Call], None]) -> None:
        """watcher(call) runs after every host call has answered or raised, until the next reset:
        the sandbox follows a session with it as it plays."""
        self._watchers.append(watcher)

    def calls(self, op: str) -> list[Call]:
        self._check_op(op)
        return [c for c in self.log if c.op == op]

    def ops(self) -> list[str]:
        return [c.op for c in self.log]

    @staticmethod
    def _check_op(op: str) -> None:
        if op not in OPERATIONS:
            raise ValueError(f"no host operation is logged as {op!r}")

    # --- the call path ------------------------------------------------------------------------

    def record(self, op: str, args: tuple, kwargs: dict, model: Callable[[], Any], target=None):
        """Logs one host call, then answers it: injected fault, scripted answer or the model."""
        call = Call(len(self.log), op, args, kwargs, _snapshot(args), target)
        self.log.append(call)
        try:
            if call.index in self._faults:
                raise self._faults.pop(call.index)
            answer = self._scripted(call)
            if answer is MODEL:
                answer = model()
        except BaseException as exc:
            call.raised = exc
            self._tell_watchers(call)
            raise
        call.result = answer
        self._tell_watchers(call)
        return answer

    def _tell_watchers(self, call: Call) -> None:
        for watcher in self._watchers:
            watcher(call)

    def _scripted(self, call: Call):
        script = self._scripts.get(call.op)
        if script is None:
            return MODEL
        if callable(script):
            answer = script(*call.args, **call.kwargs)
        elif script:
            answer = script.popleft()
        else:
            return MODEL
        if isinstance(answer, BaseException) or (
            isinstance(answer, type) and issubclass(answer, BaseException)
        ):
            raise answer
        return answer

    def operation(self, op: str, *, method: bool = False):
        """Decorator: the function becomes a logged host operation whose body is the model.

        Arguments are checked against the function's signature before anything is logged, as a
        real function would refuse them. With method=True the first argument is the object, kept
        as the call's target rather than among its arguments.
        """
        self._check_op(op)

        def decorate(body):
            signature = inspect.signature(body)

            @functools.wraps(body)
            def host_operation(*args, **kwargs):
                signature.bind(*args, **kwargs)
                shown, target = (args[1:], args[0]) if method else (args, None)
                return self.record(op, shown, kwargs, lambda: body(*args, **kwargs), target)

            return host_operation

        return decorate
