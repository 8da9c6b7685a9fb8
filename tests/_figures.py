"""Figures that the reliability tests gather while they run, printed at the end of the run as a
section of pytest's summary: fault injection points covered, hostile cases tried, leak checks made
and leaks found. A pytest plugin, registered by conftest.py."""

# Every figure is shown, also at zero, in this order.
INJECTION_POINTS = "fault injection points covered"
HOSTILE_CASES = "hostile cases tried"
LEAK_CHECKS = "leak checks made"
LEAKS = "leaks found"

_figures = dict.fromkeys([INJECTION_POINTS, HOSTILE_CASES, LEAK_CHECKS, LEAKS], 0)
_touched = False


def add(name, n=1):
    global _touched
    _figures[name] += n
    _touched = True


def pytest_terminal_summary(terminalreporter):
    if not _touched:  # a run without the reliability tests has no figures to show
        return
    terminalreporter.section("reliability figures")
    for name, n in _figures.items():
        terminalreporter.write_line(f"{name}: {n}")
