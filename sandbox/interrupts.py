"""Ctrl-C, one way through the whole sandbox.

The first SIGINT raises KeyboardInterrupt where it lands and is remembered: an interrupt that a
library turned into an exception of its own (matplotlib's drawing does), or swallowed, still
ends the command as an interrupt (cli.main asks `received()`). Later ones change nothing. Inside
`deferred()` the interrupt waits until the block is left, so that a step that must not be cut
in half (a rename, a clean-up) ends first.

`install()` is the sandbox's first act (sandbox/__main__.py). ./run starts the interpreter with
SIGINT blocked, so that an interrupt during the interpreter's own start-up and imports waits,
pending, until this handler is there to take it. Imports nothing heavy: it runs before the rest.
"""

from __future__ import annotations

import contextlib
import signal
import sys
import threading

_received = False  # a SIGINT came
_raised = False  # ... and KeyboardInterrupt was raised for it
_deferring = 0  # deferred() blocks the main thread is in
_installed = False


def install() -> None:
    """Takes SIGINT over, then lets through one that was held back since the start: it is
    raised here, at once. Main thread only; once is enough."""
    global _installed
    if not _installed:
        signal.signal(signal.SIGINT, _on_interrupt)
        sys.unraisablehook = _quiet_once_interrupted(sys.unraisablehook)
        _installed = True
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})


def received() -> bool:
    """Whether a SIGINT came since install()."""
    return _received


def ignore_from_now() -> None:
    """The command has said all it has to say: Ctrl-C no longer changes its end."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@contextlib.contextmanager
def deferred():
    """A block that a SIGINT does not cut: it is raised when the block is left (by the main
    thread; other threads are never interrupted anyway)."""
    global _deferring
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _deferring += 1
    try:
        yield
    finally:
        _deferring -= 1
    if _received and not _raised and not _deferring:
        _raise()


def _on_interrupt(signum, frame) -> None:
    global _received
    if _received:
        return
    _received = True
    if not _deferring:
        _raise()


def _raise() -> None:
    global _raised
    _raised = True
    raise KeyboardInterrupt


def _quiet_once_interrupted(hook):
    """An exception that Python cannot raise (in a __del__, at exit) is shown as before, except
    after Ctrl-C: then the one line the sandbox prints says what happened."""

    def unraisable(info) -> None:
        if not _received:
            hook(info)

    return unraisable
