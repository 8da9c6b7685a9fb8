"""A one-line progress bar on standard error, redrawn in place, only when it has changed."""

from __future__ import annotations

import sys

WIDTH = 30


class ProgressBar:
    def __init__(self, total: int, label: str, *, stream=None, enabled: bool | None = None):
        self.stream = sys.stderr if stream is None else stream
        self.enabled = _is_terminal(self.stream) if enabled is None else enabled
        self.total = max(total, 0)
        self.label = label
        self.done = 0
        self._shown = None

    def advance(self, n: int = 1) -> None:
        self.done += n
        if self.enabled:
            self._draw()

    def close(self) -> None:
        if self.enabled:
            self.total = max(self.total, self.done)
            self._draw()
            self.stream.write("\n")
            self.stream.flush()

    def _draw(self) -> None:
        total = max(self.total, self.done, 1)
        filled = WIDTH * self.done // total
        percent = 100 * self.done // total
        shown = (filled, percent, self.done if self.done == total else self.done // 1000)
        if shown == self._shown:
            return
        self._shown = shown
        bar = "#" * filled + "-" * (WIDTH - filled)
        self.stream.write(f"\r{self.label} [{bar}] {percent:3d}%  {self.done}/{self.total}")
        self.stream.flush()


def _is_terminal(stream) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
