"""Many independent computations at once, in worker processes: the grid's rows, each a few
hundred small solves whose cost is the interpreter's, not the arithmetic's, so that only other
processes make them faster.

The workers are forked from the command's own process, which has every module they need loaded
already, so that they start at once; they ignore Ctrl-C, which the command's process takes and
ends them for. Where fork is not there, or the work is too small to gain from it, or the machine
has one processor, the same function runs in the process itself, one item after another: the
answers are the same either way, in the order of the items.
"""

from __future__ import annotations

import contextlib
import multiprocessing
import os
import signal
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


def _indexed(job):
    index, function, item = job
    return index, function(item)


def answers(
    function, items, *, workers=None, least=4, weight=None, meanwhile=None, tick=None, every=0.5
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
    context = multiprocessing.get_context("fork")
    with warnings.catch_warnings():
        # The threads of this process (a progress bar's monitor) hold no lock that the workers
        # take: they only compute and answer through their pipes.
        warnings.filterwarnings("ignore", message=".*use of fork\\(\\) may lead to deadlocks")
        pool = context.Pool(workers, initializer=_ignore_interrupts)
    try:
        done = pool.imap_unordered(_indexed, [(i, function, items[i]) for i in order])
        if meanwhile is not None:
            meanwhile()
        for _ in items:
            while True:
                try:
                    answer = done.next(timeout=every)
                except multiprocessing.TimeoutError:
                    if tick is not None:
                        tick()
                    continue
                break
            yield answer
    finally:
        with contextlib.suppress(Exception):
            pool.terminate()
            pool.join()
