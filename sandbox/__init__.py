"""The sandbox behind `./run play`: a live session of the strategy on an emulated table, the
success estimates with a progress bar, and the exact odds that the estimates are measured against.

    cli           the command line: play, estimate, optimal, odds, grid
    options       the options' values and limits, and the OptionError that names a refused one
    commands      each command, computing one finished report
    reports       the reports (a dataclass each) and the sections they share
    render        every report as text or JSON, in one place; lays out, computes nothing
    charts        the success-against-base-unit chart and the grid's heat maps
    play          one live session on the emulated host, written into a session folder
    stops         why a session stopped, in a player's words
    estimates     the module's estimates, counted as they run, beside the exact figures
    figures       every figure of a live session, defined once: what the solvers compute and
                  what the reports show
    solver        the odds of a configuration, from the solver that suits its size
    money         the live session's money process, which both solvers follow, and its odds
    memory        how much memory the process may still take, for the solvers' checks
    duration      how long the module's simulation of a configuration takes, before it runs
    exact_live    the exact outcome distribution of a live session on a fair wheel
    fast_live     the same in floating point at any size, with a proven bound on every figure:
      fast_grid         the money process laid out on a grid of cells, its reachable states
      fast_flat         flat betting's states, solved as a band (sparse LU where it is wide)
      fast_elimination  the grid's equations solved chain by chain, in one native call
      fast_reference    the same elimination in numpy, the reference the native one is held to
      fast_bound        the error bound, derived step by step
    cost          what a configuration costs: the figures the reports show, from the odds
    limit         the best chance that any way of staking reaches the goal, at a table (its
                  loops over the balances in native calls, in numpy as their reference)
    baselines     the simplest ways of staking a player could use instead, beside the strategy
    exact_offline the exact success probability of the offline progression
    interval      the spread of an estimate around an exact probability
    page_view     the host's page in a real headless browser, and its screenshot
    files         the one writer of every file the sandbox writes
    interrupts    Ctrl-C, one way through the whole sandbox
    progress      the progress bars of long computations
    native/       the float grid's elimination loop (sandbox_elimination) and the best
                  chance's evaluation and check (sandbox_limit) in C++, built with the modules
                  and left out of the wheel

Pure Python around the real built modules; nothing here ships with them.
"""

import signal as _signal
import sys as _sys


def _run_as_main() -> bool:
    """Whether this import is the start of `python -m sandbox` (sys.argv[0] is "-m" until the
    package's __main__ is found)."""
    if _sys.argv[:1] != ["-m"]:
        return False
    args = _sys.orig_argv
    return any(a == "-m" and args[i + 1 : i + 2] == [__name__] for i, a in enumerate(args)) or (
        "-m" + __name__ in args
    )


# Run as `python -m sandbox`, a Ctrl-C from here on waits, pending, until sandbox/__main__ takes
# SIGINT over (interrupts.install), as ./run holds it back from the interpreter's start.
if hasattr(_signal, "pthread_sigmask") and _run_as_main():
    _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGINT})

import os as _os  # noqa: E402

# The emulated host must come first, ahead of the real pyautogui installed in the environment,
# before anything here imports a host module.
HOST_DIR = _os.path.join(_os.path.dirname(_os.path.dirname(_os.path.abspath(__file__))), "host")
if _sys.path[:1] != [HOST_DIR]:
    if HOST_DIR in _sys.path:
        _sys.path.remove(HOST_DIR)
    _sys.path.insert(0, HOST_DIR)
