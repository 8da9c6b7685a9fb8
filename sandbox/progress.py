"""The progress bars of long computations, on standard error."""

from __future__ import annotations

import sys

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
