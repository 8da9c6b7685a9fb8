"""Sandbox: the Tall Heron strategy on the emulated host, never a real table.

    play       one live session on an emulated table (the default command)
    estimate   Tall_Heron_Percentage for one configuration, beside the exact figure
    optimal    Tall_Heron_Optimal_Base_Unit for a table, every candidate weighed
    odds       the outcome distribution of a live session, with error bounds
    grid       heat maps of a live session's odds over base units and goals

Run it through `./run play [COMMAND] [ARGS]`, which builds the modules first, or as
`python -m sandbox` with the repository's root on the path; `--help` lists the options of every
command.
"""

import os
import signal
import sys

INTERRUPTED = 130  # as cli.INTERRUPTED; Ctrl-C may come before cli is imported


def _run() -> int:
    try:
        from sandbox import interrupts

        interrupts.install()  # first: it also lets through a Ctrl-C held back since the start
        from sandbox.cli import main
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        sys.stderr.write("sandbox: interrupted\n")
        return INTERRUPTED
    return main()  # it ignores Ctrl-C once it has said all: what is left is the exit


if __name__ == "__main__":
    try:
        status = _run()
    except BrokenPipeError:  # the reader went away (| head): say nothing more
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 128 + 13  # as cli.READER_LEFT
    # CPython 3.12 remembers a KeyboardInterrupt that ended a string exec or eval (dataclasses
    # and namedtuple build their methods so), even one caught further up, and under `-m` ends
    # the process by SIGINT at exit instead of with the status given. Every string exec forgets
    # it first; this empty one does nothing else, and 130 stays 130.
    exec("pass")
    sys.exit(status)
