"""The memory check that the leak tests share: many more calls leave traced memory where it was."""

import gc
import tracemalloc

import _figures


def assert_memory_flat(run, repetitions=2000):
    """Traced memory after `repetitions` more runs is where it was after the first ones. A call
    that leaked one small object per run would add tens of kilobytes."""
    for _ in range(50):
        run()
    tracemalloc.start()
    try:
        for _ in range(50):
            run()
        gc.collect()  # the failed calls' tracebacks are cycles: only what outlives them counts
        before, _ = tracemalloc.get_traced_memory()
        for _ in range(repetitions):
            run()
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    _figures.add(_figures.LEAK_CHECKS)
    if after - before >= 8 * 1024:
        _figures.add(_figures.LEAKS)
    assert after - before < 8 * 1024, f"memory grew by {after - before} bytes"
