"""The emulated host application that the tests and the sandbox run the strategy against.

Its top-level modules (Wheel_Pilot, Percentages, Live_Graph and a pyautogui stand-in) live beside
this package in host/, which is put first on sys.path; nothing here is ever installed. No real
mouse, screen, window, network or mailbox is touched: a table model answers in virtual time.

    import emulated_host
    emulated_host.reset(seed=1, initial_balance=100)
    emulated_host.table.queue_results(7)     # the next spin lands on red 7
    emulated_host.script("is_light", [True, False])
    ...                                      # run the strategy
    emulated_host.ops()                      # what the host saw, in order
"""

from .catalogue import DEFAULT_TABLE, UnknownName
from .model import BLACK, RED, Round, TableState, split_into_chips
from .recorder import MODEL, OPERATIONS, Call, Email, Recorder, Settings

host = Recorder()

log = host.log
settings = host.settings
saved = host.saved
clock = host.clock
reset = host.reset
script = host.script
fail_at = host.fail_at
watch = host.watch
calls = host.calls
ops = host.ops
table_state = host.table_state


def __getattr__(name):
    if name == "table":  # the table in play, made afresh after every reset
        return host.table
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "BLACK",
    "DEFAULT_TABLE",
    "MODEL",
    "OPERATIONS",
    "RED",
    "Call",
    "Email",
    "Recorder",
    "Round",
    "Settings",
    "TableState",
    "UnknownName",
    "calls",
    "clock",
    "fail_at",
    "host",
    "log",
    "ops",
    "reset",
    "saved",
    "script",
    "settings",
    "split_into_chips",
    "table",
    "table_state",
    "watch",
]
