"""Many independent computations at once, in worker processes: the grid's rows, each a few
hundred small solves whose cost is the interpreter's, not the arithmetic's, and a command's
exact figures, each a solve of its own; only other processes make them faster.

The workers are forked from the command's own process, which has every module they need loaded
already, so that they start at once; they ignore Ctrl-C, which the command's process takes and
ends them for. A worker's failure is raised in the command's process (as a RuntimeError naming
it where the exception cannot be carried over as it is), and a worker that dies (killed for
its memory, say) ends the work with BrokenProcessPool rather than leaving it waiting. Where fork
is not there, or the work is too small to gain from it, or the machine has one processor, the
same function runs in the process itself, one item after another: the answers are the same
either way.
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import pickle
import signal
import time
import warnings

MOST_WORKERS = 8  # beyond this the rows run out before the workers do


def available_workers() -> int:
    """The processors this process may run on, at most MOST_WORKERS."""
    try:
        count = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        count = os.cpu_count() or 1
    return max(1, min(count, MOST_WORKERS))


def _ignore_interrupts() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _carried(function, item):
    """function(item) in a worker: (answer, None), or (None, the exception) where it raised one,
    made a RuntimeError where it would not survive the way back."""
    try:
        return function(item), None
    except Exception as exc:
        try:
            pickle.loads(pickle.dumps(exc))
        except Exception:
            exc = RuntimeError(f"{type(exc).__name__}: {exc}")
        return None, exc


def answers(
    function, items, *, workers=None, least=4, weight=None, meanwhile=None, tick=None, every=0.25
):
    """(index, function(item)) for every item, yielded as each is ready: in any order from the
    workers, the items' order in this process. workers: how many processes (None:
    available_workers()); fewer than `least` items, one worker, or no fork: in this process.
    weight(item): how long an item takes, roughly, so that the longest start first and none is
    left alone at the end. function must be a module's own function, and items and answers
    values that pickle. meanwhile(): work of this process's own, done while the workers compute
    (before the items where there are no workers). tick(): called every `every` seconds while
    this process waits for the workers (a bar's clock goes on)."""
    items = list(items)
    workers = available_workers() if workers is None else workers
    workers = min(workers, len(items))
    if workers <= 1 or len(items) < least or "fork" not in multiprocessing.get_all_start_methods():
        if meanwhile is not None:
            meanwhile()
        for index, item in enumerate(items):
            yield index, function(item)
        return
    order = list(range(len(items)))
    if weight is not None:
        order.sort(key=lambda i: weight(items[i]), reverse=True)
    pool = concurrent.futures.ProcessPoolExecutor(
        workers, mp_context=multiprocessing.get_context("fork"), initializer=_ignore_interrupts
    )
    try:
        with warnings.catch_warnings():
            # The workers are forked at the first submit, before the pool's own thread starts;
            # the other threads of this process hold no lock that the workers take.
            warnings.filterwarnings("ignore", message=".*use of fork\\(\\) may lead to deadlocks")
            pending = {pool.submit(_carried, function, items[i]): i for i in order}
        if meanwhile is not None:
            meanwhile()
        ticked = time.monotonic()
        while pending:
            done, _ = concurrent.futures.wait(
                pending, timeout=every, return_when=concurrent.futures.FIRST_COMPLETED
            )
            if tick is not None and time.monotonic() - ticked >= every:
                tick()
                ticked = time.monotonic()
            for future in done:
                index = pending.pop(future)
                answer, failure = future.result()
                if failure is not None:
                    raise failure
                yield index, answer
    except BaseException:
        # Ctrl-C, a failure, or the caller gone: the work still running is of no use now.
        for process in list(getattr(pool, "_processes", {}).values()):
            process.terminate()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
