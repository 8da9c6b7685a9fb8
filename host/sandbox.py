"""Sandbox: the Tall Heron strategy on the emulated host, never a real table.

    play       one live session on an emulated table (the default command)
    estimate   Tall_Heron_Percentage for one configuration, beside the exact figure
    optimal    Tall_Heron_Optimal_Base_Unit for a table, every candidate weighed
    odds       the exact outcome distribution of a live session

Run it through `./run play [COMMAND] [ARGS]`, which builds the modules first; `--help` lists the
options of every command. The work is done by the sandbox_kit package beside this file.
"""

import os
import sys

# The emulated host must come first, ahead of the real pyautogui installed in the environment.
HOST_DIR = os.path.dirname(os.path.abspath(__file__))
if sys.path[:1] != [HOST_DIR]:
    sys.path.insert(0, HOST_DIR)

from sandbox_kit.cli import main  # noqa: E402

if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:  # the reader went away (| head): say nothing more
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
