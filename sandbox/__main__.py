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
import sys

INTERRUPTED = 130  # as cli.INTERRUPTED; Ctrl-C may come before cli is imported


def _run() -> int:
    try:
        from sandbox.cli import main
    except KeyboardInterrupt:
        sys.stderr.write("sandbox: interrupted\n")
        return INTERRUPTED
    return main()


if __name__ == "__main__":
    try:
        sys.exit(_run())
    except BrokenPipeError:  # the reader went away (| head): say nothing more
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
