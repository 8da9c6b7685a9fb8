"""The progress shown while long computations run, on standard error: a bar where the steps can
be counted, the seconds taken where they cannot.

Nothing stays silent long: a step that has gone on QUIET seconds since the last progress shown
ended (or since the start) shows its bar or its line, and a line is refreshed every half second.
Lines that others write while a bar stands (the module's own, on standard output) go through
`beside_bars`, which takes the bars away for the write and puts them back below it, so that no
line is ever written over a bar's."""

from __future__ import annotations

import contextlib
import sys
import threading
import time

from tqdm import tqdm

QUIET = 0.25  # the most seconds a step goes on before its bar or line shows
REFRESH = 0.25  # how often a step's line shows its seconds, and a waiting bar its clock

_last_shown = time.monotonic()  # when the last bar or line shown ended (at first: the start)


def _shown_now() -> None:
    global _last_shown
    _last_shown = time.monotonic()


def quiet_delay() -> float:
    """The seconds a step that starts now waits before it shows: what is left of QUIET since
    the last progress shown."""
    return max(0.0, _last_shown + QUIET - time.monotonic())


class _Bar(tqdm):
    # No monitor thread: the bars are refreshed by their updates and by the waits that tick
    # them, and a thread of its own would outlive the bar in the process.
    monitor_interval = 0

    def shown(self) -> bool:
        """Whether the bar stands on its line: enabled, and past its delay."""
        return not self.disable and self.last_print_t >= self.start_t + self.delay

    def close(self):
        shown = self.shown()
        super().close()
        if shown:
            _shown_now()


def progress_bar(
    total: int, desc: str, unit: str, enabled: bool | None, *, delay: float | None = None
):
    """A bar over `total` steps; enabled None: shown when standard error is a terminal. It
    appears after `delay` seconds (None: once the command has been quiet QUIET seconds)."""
    return _Bar(
        total=total,
        desc=desc,
        unit=unit,
        file=sys.stderr,
        delay=quiet_delay() if delay is None else delay,
        disable=None if enabled is None else not enabled,
        dynamic_ncols=True,
        miniters=1,  # shown anew every mininterval while it moves, however fast its steps
    )


def beside_bars(write) -> None:
    """write() a line with every bar shown taken away meanwhile, and put back below it: standard
    output and error share a terminal, and a bar's line ends only when it closes."""
    with _Bar.get_lock():
        bars = [bar for bar in list(_Bar._instances) if isinstance(bar, _Bar) and bar.shown()]
        for bar in bars:
            bar.clear(nolock=True)
        try:
            write()
        finally:
            for bar in bars:
                bar.refresh(nolock=True)


def shown(enabled: bool | None, stream=None) -> bool:
    """Whether progress is shown: as asked, or (None) when the stream is a terminal."""
    if enabled is not None:
        return enabled
    stream = sys.stderr if stream is None else stream
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


@contextlib.contextmanager
def phase(desc: str, enabled: bool | None, *, delay: float | None = None, every: float = REFRESH):
    """A step whose progress cannot be counted: once it has run `delay` seconds (None: once the
    command has been quiet QUIET seconds), one line on standard error with its name and the
    seconds it has taken so far, refreshed until it ends and then left with the time it took.
    Nothing is shown for a shorter step."""
    if not shown(enabled):
        yield
        return
    stream = sys.stderr
    delay = quiet_delay() if delay is None else delay
    start = time.monotonic()
    stop = threading.Event()
    lock = threading.Lock()
    state = {"shown": False}

    def show(final: bool) -> None:
        seconds = time.monotonic() - start
        text = f"{desc}: {seconds:.1f}s" + (", done" if final else "")
        with lock, contextlib.suppress(OSError, ValueError):
            stream.write(f"\r{text}" + ("\n" if final else ""))
            stream.flush()
            state["shown"] = True
            if final:
                _shown_now()

    def tick() -> None:
        if stop.wait(delay):
            return
        show(False)
        while not stop.wait(every):
            show(False)

    ticker = threading.Thread(target=tick, name=f"progress: {desc}", daemon=True)
    ticker.start()
    try:
        yield
    except BaseException:
        stop.set()
        ticker.join()
        if state["shown"]:  # the line ends where it stood, for what comes next
            with contextlib.suppress(OSError, ValueError):
                stream.write("\n")
                stream.flush()
            _shown_now()
        raise
    stop.set()
    ticker.join()
    if state["shown"]:
        show(True)
