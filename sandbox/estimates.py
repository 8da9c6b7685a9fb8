"""The module's own estimates, run as the host runs them, counted while they run, and set beside
the exact figures of the same offline progression.

Tall_Heron_Percentage reaches the simulator, and Tall_Heron_Optimal_Base_Unit the percentage, by
looking the name up in the module at every call. So the sandbox rebinds those names, around the
real callables, for the length of one call: the simulator's name to count sessions for the
progress bar, the percentage's name to learn every candidate's score. The real objects are put
back afterwards, also when the call fails.
"""

from __future__ import annotations

import contextlib
import io
from dataclasses import dataclass

from model import offline

from . import solver
from .interval import SESSIONS, Interval, estimate_interval, standard_error
from .progress import beside_bars, phase, progress_bar

SIMULATOR = "Tall_Heron_Simulator"
PERCENTAGE = "Tall_Heron_Percentage"


@contextlib.contextmanager
def rebound(module, name: str, wrap):
    """module.<name> becomes wrap(the callable bound there now) until the block ends."""
    original = getattr(module, name)
    setattr(module, name, wrap(original))
    try:
        yield original
    finally:
        setattr(module, name, original)


class SessionCount:
    """Counts simulated sessions, shown as a progress bar on standard error when enabled
    (None: when standard error is a terminal)."""

    def __init__(self, total: int, enabled: bool | None = False):
        self.done = 0
        self.bar = progress_bar(total, "simulating", " sessions", enabled, delay=0.0)

    def wrap(self, original):
        """The simulator, counting each session that it answers."""

        def counted(*args, **kwargs):
            answer = original(*args, **kwargs)
            self.done += 1
            self.bar.update()
            return answer

        return counted

    def close(self) -> None:
        self.bar.close()


class Printed(io.StringIO):
    """What the module prints, kept line by line; with an echo stream, also written there a
    whole line at a time as it comes, flushed at once (a pipe sees each line when it is printed,
    not at the end), with the progress bars taken away for the write (`beside_bars`). finish()
    writes what is left of a last line that has no end."""

    def __init__(self, echo=None):
        super().__init__()
        self.echo = echo
        self.pending = ""

    def write(self, text: str) -> int:
        if self.echo is not None:
            self.pending += text
            if "\n" in self.pending:
                lines, self.pending = self.pending.rsplit("\n", 1)
                self._show(lines + "\n")
        return super().write(text)

    def finish(self) -> None:
        if self.echo is not None and self.pending:
            pending, self.pending = self.pending, ""
            self._show(pending)

    def _show(self, text: str) -> None:
        echo = self.echo

        def shown():
            echo.write(text)
            echo.flush()

        beside_bars(shown)


@dataclass(frozen=True)
class Exact:
    """The exact figures of one configuration's offline progression, or why there are none."""

    odds: solver.OfflineOdds | None
    refused: str | None = None
    interval: Interval | None = None  # where 95% of estimates fall, where there are odds


def exact_figures(base_unit, initial_balance, goal, max_loss, *, progress=False) -> Exact:
    """progress: show the seconds it takes once past a second (None: on a terminal)."""
    try:
        with phase("exact offline figure", progress):
            odds = solver.offline_odds(base_unit, initial_balance, goal, max_loss)
        return Exact(odds, interval=estimate_interval(odds.probability))
    except solver.OfflineTooLarge as exc:
        return Exact(None, f"too large for an exact computation ({exc})")


@dataclass(frozen=True)
class Estimate:
    percentage: float
    printed: list  # what the module printed, line by line
    sessions: int  # simulator calls counted while it ran
    exact: Exact
    echoed: bool = False  # the printed lines were shown as they came


def run_estimate(
    strategy,
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    username,
    already_checked=False,
    exact: Exact | None = None,
    progress_enabled: bool | None = False,
    echo=None,
) -> Estimate:
    """exact: the exact figures of the same progression, where they are computed already (None:
    computed here, after the module's estimate); echo: a stream that shows what the module
    prints as it prints it (None: kept only)."""
    count = SessionCount(SESSIONS, progress_enabled)
    output = Printed(echo)
    with rebound(strategy, SIMULATOR, count.wrap), contextlib.redirect_stdout(output):
        try:
            percentage = strategy.Tall_Heron_Percentage(
                base_unit, initial_balance, goal, max_loss, username, already_checked
            )
        finally:
            output.finish()
            count.close()
    if exact is None:
        exact = exact_figures(base_unit, initial_balance, goal, max_loss, progress=progress_enabled)
    return Estimate(
        percentage,
        output.getvalue().splitlines(),
        count.done,
        exact,
        echo is not None,
    )


@dataclass(frozen=True)
class Candidate:
    base_unit: object  # the host's own object
    affordable: bool
    percentage: float  # the module's score: its estimate, or 0.0 when not simulated
    exact: Exact | None  # None when not affordable, as nothing was simulated
    # The exact expected gain of one offline session (negative: the zero's edge), where the
    # exact figures are there.
    expected_net: object = None


@dataclass(frozen=True)
class Optimal:
    base_unit: object
    percentage: float
    candidates: list
    printed: list
    sessions: int
    echoed: bool = False  # the printed lines were shown as they came


def run_optimal(
    strategy,
    host_units,
    casino,
    table,
    currency,
    initial_balance,
    goal,
    max_loss,
    *,
    username,
    exact=None,
    progress_enabled: bool | None = False,
    echo=None,
) -> Optimal:
    """host_units: the candidates as Wheel_Pilot.get_base_units answers them; exact: per
    candidate its exact figures where computed already (None for the whole list: computed here,
    after the search); echo as for run_estimate."""
    can_afford = [offline.affordable(u, initial_balance, goal, max_loss) for u in host_units]
    count = SessionCount(SESSIONS * sum(can_afford), progress_enabled)
    scored = []  # (base unit, percentage) of every percentage call, in order

    def recording(original):
        def percentage(*args, **kwargs):
            answer = original(*args, **kwargs)
            scored.append((args[0] if args else kwargs.get("base_unit"), answer))
            return answer

        return percentage

    output = Printed(echo)
    with (
        rebound(strategy, PERCENTAGE, recording),
        rebound(strategy, SIMULATOR, count.wrap),
        contextlib.redirect_stdout(output),
    ):
        try:
            unit, percentage = strategy.Tall_Heron_Optimal_Base_Unit(
                casino, table, currency, initial_balance, goal, max_loss, username
            )
        finally:
            output.finish()
            count.close()

    candidates = []
    calls = iter(scored)
    for n, (base_unit, afford) in enumerate(zip(host_units, can_afford)):
        if not afford:
            score, figures = 0.0, None
        else:
            _, score = next(calls)
            if exact is not None:
                figures = exact[n]
            else:
                figures = exact_figures(
                    base_unit, initial_balance, goal, max_loss, progress=progress_enabled
                )
        net = None
        if figures is not None and figures.odds is not None:
            net = figures.odds.expected_balance - initial_balance
        candidates.append(Candidate(base_unit, afford, score, figures, net))
    return Optimal(
        unit,
        percentage,
        candidates,
        output.getvalue().splitlines(),
        count.done,
        echo is not None,
    )


def deviation(percentage, exact: Exact) -> float | None:
    """How many standard errors the estimate lies from the exact figure."""
    if exact is None or exact.odds is None:
        return None
    se = standard_error(exact.odds.probability)
    gap = percentage - 100 * float(exact.odds.probability)
    return 0.0 if se == 0 and gap == 0 else (float("inf") if se == 0 else gap / se)
