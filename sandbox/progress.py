"""The progress shown while long computations run, on standard error: a bar where the steps can
be counted, the seconds taken where they cannot."""

from __future__ import annotations

import contextlib
import sys
import threading
import time

from tqdm import tqdm


def progress_bar(total: int, desc: str, unit: str, enabled: bool | None, *, delay: float = 0.0):
    """A bar over `total` steps; enabled None: shown when standard error is a terminal. With a
    delay, it appears only once the computation has run that many seconds."""
    return tqdm(
        total=total,
        desc=desc,
        unit=unit,
        file=sys.stderr,
        delay=delay,
        disable=None if enabled is None else not enabled,
        dynamic_ncols=True,
    )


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
def phase(desc: str, enabled: bool | None, *, delay: float = 1.0, every: float = 0.5):
    """A step whose progress cannot be counted: once it has run `delay` seconds, one line on
    standard error with its name and the seconds it has taken so far, refreshed until it ends
    and then left with the time it took. Nothing is shown for a shorter step."""
    if not shown(enabled):
        yield
        return
    stream = sys.stderr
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
        raise
    stop.set()
    ticker.join()
    if state["shown"]:
        show(True)
