"""The sandbox's commands, each computing one report: play, estimate, optimal, odds and grid.

A command takes its settings as values, refuses what it cannot do with an OptionError naming
the option, and returns a finished report (`reports`: every figure, its bound and every number
its sentences say) that `render` lays out as text or JSON. Nothing here prints; a play's lines
as it goes reach the caller through its on_ready and on_spin.
"""

from __future__ import annotations

import contextlib
import hashlib
import math
import sys
from dataclasses import dataclass, replace
from fractions import Fraction
from pathlib import Path

import emulated_host
from emulated_host import catalogue

from model import live as rules
from model import offline

from . import baselines, distribution, estimates, limit, observed, play, pool, solver
from .cost import cost_of, shown_bounds
from .figures import GRID_SHOWN, WORDS
from .files import chosen_name, write_file
from .interval import SESSIONS, standard_error
from .money import LIVE_MAX_STATES, LiveOdds, cents
from .options import (
    DEFAULT_OUT,
    GRID_SIZE,
    OptionError,
    check_amounts,
    output_file,
    output_folder,
)
from .progress import phase, progress_bar
from .reports import (
    Amounts,
    ChosenTable,
    Comparison,
    EstimateExact,
    EstimateReport,
    GridReport,
    Largest,
    LiveCost,
    NetSpread,
    OddsReport,
    OneSessionNet,
    OptimalExact,
    OptimalReport,
    PercentileRow,
    PickNoise,
    PlayReport,
    PlaySettings,
    Ranking,
    SessionsNet,
    SessionsReport,
    Spread,
    WordCount,
    WorstCase,
)


def find_table(casino, table, currency) -> ChosenTable:
    """The table, or an OptionError naming the option whose name the catalogue lacks."""
    try:
        found = catalogue.find_table(casino, table)
        catalogue.base_units(casino, table, currency)
    except catalogue.UnknownName as exc:
        value = {"casino": casino, "table": table}.get(exc.kind, currency)
        raise OptionError(f"--{exc.kind}", value, str(exc), reason_names_value=True) from None
    return ChosenTable(casino, table, currency, found.la_partage, found.colour_limit)


def import_strategy():
    try:
        import Tall_Heron
    except ModuleNotFoundError as exc:
        if exc.name != "Tall_Heron":
            raise
        sys.exit("sandbox: the Tall_Heron module is not built; run ./run build first")
    return Tall_Heron


# --- play ---------------------------------------------------------------------------------------


def run_play(
    settings: PlaySettings, *, spin_log, on_ready=None, on_spin=None, progress=None
) -> PlayReport:
    """on_ready(settings, folder, registration) once the page is registered; on_spin(spin) after
    every spin; spin_log(spins): the text of the session's spin log; progress: the seconds of
    the page's screenshot on standard error (None: on a terminal)."""
    output_folder("--out", settings.out)
    strategy = import_strategy()
    ready = None if on_ready is None else (lambda folder, reg: on_ready(settings, folder, reg))
    with _writes_under_out(settings):
        session = play.play(
            settings,
            strategy,
            spin_log=spin_log,
            on_spin=on_spin,
            on_ready=ready,
            progress=progress,
        )
    return PlayReport(settings, session, followed=on_spin is not None)


SUMMARY_TEXT, SUMMARY_JSON = "summary.txt", "summary.json"


def run_play_sessions(
    settings: PlaySettings,
    sessions: int,
    *,
    spin_log,
    summary,
    max_states=LIVE_MAX_STATES,
    progress=None,
) -> SessionsReport:
    """`sessions` live sessions in one run folder (play.play_sessions), under a progress bar
    (None: shown on a terminal), then their spread against the exact figures of the same
    configuration, as odds computes them. summary(report) gives the report's text and JSON,
    which the run folder keeps beside the sessions."""
    output_folder("--out", settings.out)
    table, amounts = settings.table, settings.amounts
    try:
        exact = live_figures(table, amounts, max_states=max_states, progress=progress)
    except OptionError as exc:
        exact = exc.reason
    spread = exact
    if isinstance(exact, LiveOdds):  # within the same limit: the same states
        spread = net_distribution(table, amounts, max_states=max_states, progress=progress)
    strategy = import_strategy()
    bar = None
    reports = []

    def ready(folder, registration, view, missing):
        nonlocal bar
        bar = progress_bar(sessions, "sessions", " sessions", progress)

    def finish(run):
        bar.close()  # before anything else is said
        report = sessions_report(settings, sessions, run, exact, spread)
        text, json = summary(report)
        write_file(report.files["summary_text"], (text + "\n").encode("utf-8"))
        write_file(report.files["summary_json"], (json + "\n").encode("utf-8"))
        reports.append(report)

    try:
        with _writes_under_out(settings):
            play.play_sessions(
                settings,
                strategy,
                sessions,
                spin_log=spin_log,
                on_ready=ready,
                on_session=lambda outcome: bar.update(1),
                finish=finish,
                progress=progress,
            )
    finally:
        if bar is not None:
            bar.close()
    return reports[0]


def net_distribution(table: ChosenTable, amounts: Amounts, *, max_states, progress=None):
    """The exact distribution of one session's net, or why there is none."""
    try:
        return distribution.session_net(
            amounts.base_unit,
            amounts.initial_balance,
            amounts.goal,
            amounts.max_loss,
            max_color=table.colour_limit,
            la_partage=table.la_partage,
            max_states=max_states,
            progress=None if progress is False else _solving_bar(progress),
        )
    except solver.TooLarge as exc:
        return f"the money process of these amounts has {exc}"


def sessions_report(
    settings: PlaySettings, sessions: int, run, exact, spread=None
) -> SessionsReport:
    """The run's sessions against the exact figures and the exact distribution of one
    session's net, where they are there (else alone)."""
    outcomes = run.outcomes
    known = isinstance(exact, LiveOdds)
    words = []
    for word in WORDS:
        count = sum(1 for o in outcomes if o.result == word)
        against = observed.chance(count, sessions, exact.probabilities[word]) if known else None
        words.append(WordCount(word, count, against))
    nets = [cents(o.net) for o in outcomes]  # in cents: their sums and squares stay exact
    mean = sum(nets) / sessions / 100
    exact_mean = cost_of(exact).net if known else None
    own = observed.sample_spread(nets) / 100 if sessions > 1 else None
    shape = spread if isinstance(spread, distribution.NetDistribution) else None
    # The exact spread of one session where it is known; else the sessions' own stands for it.
    deviation = None if shape is None else observed.spread_of(shape.cents, shape.probabilities)
    deviation = own if deviation is None else deviation / 100
    against = None
    if known and deviation is not None:
        against = observed.deviation(mean, exact_mean, deviation / math.sqrt(sessions))
    net = NetSpread(
        mean,
        own,
        min(outcomes, key=lambda o: cents(o.net)),
        max(outcomes, key=lambda o: cents(o.net)),
        exact_mean,
        against,
        shape is not None,
    )
    gaps = [(w.word, w.against) for w in words if w.against is not None]
    if against is not None:
        gaps.append(("mean net", against))
    percentiles = worst = None
    if shape is not None:
        percentiles = percentile_rows(nets, shape)
        gaps += [(f"the {row.percent}th percentile", row.against) for row in percentiles]
        low, chance = shape.worst
        ended = sum(1 for net in nets if net == low)
        against = observed.chance(ended, sessions, chance)
        if min(nets) < low:  # lower than any session can end: the figures are off
            against = replace(against, errors=None, impossible=True)
        worst = WorstCase(low / 100, ended, against)
        gaps.append(("the worst case", against))
    return SessionsReport(
        settings,
        sessions,
        run,
        {
            "page": run.registration.page,
            **({"page_screenshot": run.page_view.screenshot} if run.page_view else {}),
            "summary_text": run.folder / SUMMARY_TEXT,
            "summary_json": run.folder / SUMMARY_JSON,
        },
        exact,
        words,
        net,
        percentiles,
        _largest(outcomes, lambda o: o.money.largest_drawdown),
        _largest(outcomes, lambda o: o.money.total_staked),
        _largest(outcomes, lambda o: o.money.largest_stake),
        _largest(outcomes, lambda o: o.settled_spins),
        _largest(outcomes, lambda o: o.money.table_seconds),
        _largest_gap(gaps),
        spread,
        worst,
    )


def percentile_rows(nets, shape) -> list:
    """Per percentile of observed.PERCENTILES: the sessions' nets (in cents) against the exact
    distribution's, each as a PercentileRow in the table's currency."""
    rows = []
    for q in observed.PERCENTILES:
        exact = shape.quantile(Fraction(q, 100))
        below = observed.at_most(nets, exact)
        chance = shape.probability(lambda net, at=exact: net <= at)
        rows.append(
            PercentileRow(
                q,
                observed.percentile(nets, q) / 100,
                exact / 100,
                below,
                observed.chance(below, len(nets), chance),
            )
        )
    return rows


def _largest(outcomes, figure) -> Largest:
    """The mean of a figure over the sessions and its largest value, at the first session
    that has it."""
    values = [figure(o) for o in outcomes]
    top = max(range(len(values)), key=lambda i: (values[i], -i))
    return Largest(sum(values) / len(values), values[top], outcomes[top])


def _largest_gap(gaps) -> tuple | None:
    """(what, standard errors) of the figure furthest from its exact value: an impossible one
    first (its errors are None)."""
    for what, gap in gaps:
        if gap.impossible:
            return what, None
    if not gaps:
        return None
    what, gap = max(gaps, key=lambda item: abs(item[1].errors))
    return what, gap.errors


@contextlib.contextmanager
def _writes_under_out(settings):
    """A file that cannot be written in the --out folder is a refusal of --out, in one line;
    any other OSError goes on as it is."""
    try:
        yield
    except OSError as exc:
        if exc.filename is None or not _inside(exc.filename, settings.out):
            raise
        raise OptionError(
            "--out", settings.out, f"cannot write {exc.filename}: {exc.strerror}"
        ) from None


def _inside(path, folder) -> bool:
    """Whether `path` is `folder` or in it."""
    folder, path = Path(folder).resolve(), Path(path).resolve()
    return path == folder or folder in path.parents


# --- estimate -----------------------------------------------------------------------------------


def run_estimate(
    table: ChosenTable,
    amounts: Amounts,
    *,
    seed,
    username,
    max_states=LIVE_MAX_STATES,
    progress=None,
    echo=None,
    on_exact=None,
) -> EstimateReport:
    """The exact figures first: the offline progression's, what the same configuration costs
    in a live session at `table` with flat betting beside it, and what it is weighed against;
    on_exact(EstimateExact) is told them before the module's estimate of the offline progression
    runs. echo: where the module's own lines are shown as it prints them (None: in the report
    only)."""
    strategy = import_strategy()
    holder = {}

    def solve_live():  # in this process, under its own bar, while the others are solved
        holder["live"] = candidate_live(table, amounts, progress, max_states)

    exact, flat, compared = exact_jobs(
        [
            ("offline", (amounts,)),
            ("flat", (table, amounts, max_states)),
            ("comparison", (table, amounts, max_states)),
        ],
        progress,
        meanwhile=solve_live,
    )
    cost = live_cost(amounts, holder["live"], flat)
    offline_net = (
        None if exact.odds is None else exact.odds.expected_balance - amounts.initial_balance
    )
    part = EstimateExact(amounts, table, exact, cost, offline_net, compared)
    if on_exact is not None:
        on_exact(part)
    emulated_host.reset(seed=seed)
    estimate = estimates.run_estimate(
        strategy,
        amounts.base_unit,
        amounts.initial_balance,
        amounts.goal,
        amounts.max_loss,
        username=username,
        exact=exact,
        progress_enabled=progress,
        echo=echo,
    )
    return EstimateReport(
        amounts,
        seed,
        estimate,
        table,
        cost,
        inside=None if exact.odds is None else exact.interval.holds(estimate.percentage),
        deviation=estimates.deviation(estimate.percentage, exact),
        comparison=compared,
        offline_net=offline_net,
        exact_part=part,
    )


def live_cost(amounts: Amounts, odds, flat) -> LiveCost:
    """A configuration's live odds and flat betting's (each the odds, or why there are none),
    with what they cost."""
    if isinstance(odds, LiveOdds):
        won = odds.probabilities["Won"]
        return LiveCost(
            odds,
            cost_of(odds),
            flat,
            costs_of(flat),
            odds.stake,
            won,
            odds.expected_balance - odds.initial_balance,
        )
    return LiveCost(odds, None, flat, costs_of(flat), round(amounts.base_unit, 2))


# --- optimal ------------------------------------------------------------------------------------


NEVER_ENDS = "a stake that rounds to 0 never ends a session"
# What the module's pick means: its criterion, as Tall_Heron_Optimal_Base_Unit applies it.
PICK_CRITERION = (
    f"the best estimate of reaching the goal over {SESSIONS} simulated offline sessions"
)


def best_live_position(live, chosen) -> int | None:
    """The candidate with the best live odds of reaching the goal (the pick where it ties)."""
    return best_position([odds.won for odds in live], chosen)


def least_loss_position(live, chosen) -> int | None:
    """The candidate whose live session loses least on average (the pick where it ties)."""
    return best_position([odds.net for odds in live], chosen)


# Two estimates whose gap is within this many standard errors of it are not told apart.
NOISE_ERRORS = 2


def pick_noise(optimal: estimates.Optimal, chosen: int) -> PickNoise:
    """Whether the pick's estimate stands out of the noise against the next best estimate."""
    candidates = optimal.candidates
    pick = candidates[chosen]
    others = [i for i, c in enumerate(candidates) if c.affordable and i != chosen]
    if not others or not pick.affordable:
        return PickNoise(None, None, None, NOISE_ERRORS, False)
    runner_up = max(others, key=lambda i: (candidates[i].percentage, -i))  # the first of the best
    gap = pick.percentage - candidates[runner_up].percentage
    error = math.hypot(*(standard_error(c.percentage / 100) for c in (pick, candidates[runner_up])))
    return PickNoise(runner_up, gap, error, NOISE_ERRORS, gap <= NOISE_ERRORS * error)


def exact_ranking(exact, live) -> Ranking:
    """The candidates by their exact live chance and by their offline progression's exact
    probability (exact: per candidate its estimates.Exact, or None), best first."""

    def ranked(values):
        known = [i for i, v in enumerate(values) if v is not None]
        return sorted(known, key=lambda i: -values[i])  # stable: ties in the host's order

    offline = [None if e is None or e.odds is None else e.odds.probability for e in exact]
    return Ranking(ranked([odds.won for odds in live]), ranked(offline))


def best_position(values, preferred=None):
    """The position of the largest value, None values aside: the preferred position where it is
    among the largest, else the first. None when there is no value."""
    known = [(v, i) for i, v in enumerate(values) if v is not None]
    if not known:
        return None
    top = max(v for v, _ in known)
    if preferred is not None and values[preferred] == top:
        return preferred
    return next(i for v, i in known if v == top)


def default_chart(table: ChosenTable, amounts: Amounts, seed) -> Path:
    """sessions/optimal_<table>_<currency>_<balance>-<goal>-<loss limit>_seed<seed>.png: named by
    everything that decides it, so that no other run's chart is written over."""
    settings = f"{amounts.initial_balance}-{amounts.goal}-{amounts.max_loss}_seed{seed}"
    return chosen_name(DEFAULT_OUT / f"optimal_{_chart_table(table)}_{settings}.png")


def _chart_table(table: ChosenTable) -> str:
    return f"{play.slug(table.table)}_{table.currency.lower()}"


def optimal_title(
    table: ChosenTable, amounts: Amounts, optimal, live, chosen: int, noise=None
) -> str:
    """The chart's title: the table, the amounts, the currency and what came out, the live
    chance first."""
    pick = optimal.candidates[chosen]
    cost = live[chosen].cost
    outcome = f"the module's pick: base unit {pick.base_unit}"
    if cost is not None:
        outcome += (
            f': live "Won" {100 * float(cost.won):.2f}% ({100 * float(cost.table_limit):.2f}% '
            f'"Table Limit"), net {float(cost.net):+.2f} a session'
        )
    host = f"the host shows {optimal.percentage:.2f}%, the module's offline estimate"
    if noise is not None and noise.within:
        host += ", within its estimates' noise of the runner-up's"
    return (
        f"Tall Heron at {table.casino}, {table.table}, {table.currency}: initial balance "
        f"{amounts.initial_balance}, goal {amounts.goal}, loss limit {amounts.max_loss}\n"
        f"{outcome}\n{host}"
    )


def run_optimal(
    table: ChosenTable,
    amounts: Amounts,
    *,
    seed,
    username,
    chart=None,
    max_states=LIVE_MAX_STATES,
    progress=None,
    echo=None,
    on_exact=None,
) -> OptimalReport:
    """Every candidate's exact figures first (offline, live, flat betting) and what they are
    weighed against, told to on_exact(OptimalExact) before the module's search runs; then the
    module's pick, and its chart."""
    chart_path = Path(chart) if chart is not None else default_chart(table, amounts, seed)
    output_file("--chart", chart_path)  # before the long search, not after it
    strategy = import_strategy()
    emulated_host.reset(
        seed=seed,
        table=(table.casino, table.table, table.currency),
        initial_balance=amounts.initial_balance,
    )
    import Wheel_Pilot

    candidates = list(Wheel_Pilot.get_base_units(table.casino, table.table, table.currency))
    configurations = [replace(amounts, base_unit=c) for c in candidates]
    money = (amounts.initial_balance, amounts.goal, amounts.max_loss)
    can_afford = [offline.affordable(c, *money) for c in candidates]
    jobs = [("offline", (c,)) for c, afford in zip(configurations, can_afford) if afford]
    jobs += [("live", (table, c, max_states)) for c in configurations]
    jobs += [("flat", (table, c, max_states)) for c in configurations]
    jobs.append(("comparison", (table, amounts, max_states)))
    answers = iter(exact_jobs(jobs, progress))
    exact = [next(answers) if afford else None for afford in can_afford]
    odds = [next(answers) for _ in configurations]
    flats = [next(answers) for _ in configurations]
    compared = next(answers)
    live = [live_cost(c, o, f) for c, o, f in zip(configurations, odds, flats)]
    part = OptimalExact(
        table,
        amounts,
        candidates,
        exact,
        live,
        best_live_position(live, None),
        least_loss_position(live, None),
        compared,
        exact_ranking(exact, live),
    )
    if on_exact is not None:
        on_exact(part)
    optimal = estimates.run_optimal(
        strategy,
        candidates,
        table.casino,
        table.table,
        table.currency,
        amounts.initial_balance,
        amounts.goal,
        amounts.max_loss,
        username=username,
        exact=exact,
        progress_enabled=progress,
        echo=echo,
    )
    chosen = next(i for i, c in enumerate(optimal.candidates) if c.base_unit is optimal.base_unit)
    rows = candidate_rows(optimal, live)
    best, least = best_live_position(live, chosen), least_loss_position(live, chosen)
    noise = pick_noise(optimal, chosen)
    from .charts import draw_success_chart

    try:
        with phase("drawing the chart", progress):
            draw_success_chart(
                chart_path,
                currency=table.currency,
                candidates=rows,
                chosen_index=chosen,
                best_live_index=best,
                least_loss_index=least,
                title=optimal_title(table, amounts, optimal, live, chosen, noise),
                best_any=limit_mark(compared.limit),
            )
    except OSError as exc:
        raise OptionError("--chart", chart_path, f"cannot be written: {exc.strerror}") from None
    inside = [
        c.exact is not None and c.exact.odds is not None and c.exact.interval.holds(c.percentage)
        for c in optimal.candidates
    ]
    return OptimalReport(
        table,
        amounts,
        seed,
        optimal,
        chosen,
        chart_path,
        live,
        rows,
        best,
        least,
        PICK_CRITERION,
        SESSIONS,
        inside,
        compared,
        part,
        [estimates.deviation(c.percentage, c.exact) for c in optimal.candidates],
        noise,
        part.ranking,
    )


def limit_mark(best) -> tuple | None:
    """(percentage, how it is got) of the best chance, for a chart; None where there is none."""
    if not isinstance(best, limit.Limit):
        return None
    return 100 * best.chance, best.policy


def candidate_live(table: ChosenTable, amounts: Amounts, progress=None, max_states=LIVE_MAX_STATES):
    """The live odds of one configuration, or why there are none."""
    if rules.stake_never_ends(round(amounts.base_unit, 2)):
        return NEVER_ENDS
    try:
        return live_figures(table, amounts, max_states=max_states, progress=progress)
    except OptionError as exc:
        return exc.reason


def candidate_rows(optimal: estimates.Optimal, live=None) -> list:
    """The figures of every candidate as percentages and amounts, for the table and chart."""
    rows = []
    for n, c in enumerate(optimal.candidates):
        row = {
            "base_unit": c.base_unit,
            "affordable": c.affordable,
            "percentage": c.percentage,
            "exact": None,
            "low": None,
            "high": None,
            "net": None,
            "live": None,
            "live_net": None,
        }
        if c.exact is not None and c.exact.odds is not None:
            interval = c.exact.interval
            row.update(
                exact=100 * float(c.exact.odds.probability),
                low=interval.low,
                high=interval.high,
                net=float(c.expected_net),
            )
        odds = None if live is None else live[n]
        if odds is not None and odds.cost is not None:
            row.update(live=100 * float(odds.won), live_net=float(odds.net))
        rows.append(row)
    return rows


# --- what any way of staking can do, and the fair baselines -------------------------------------


def comparison(table: ChosenTable, amounts: Amounts, max_states=LIVE_MAX_STATES) -> Comparison:
    """The best any system can do, and the fair baselines, under one goal, loss limit and
    table; each within the limits of states the other figures keep."""
    chips = tuple(catalogue.find_table(table.casino, table.table).chips)
    where = {"chips": chips, "max_color": table.colour_limit, "la_partage": table.la_partage}
    money = (amounts.initial_balance, amounts.goal, amounts.max_loss)
    try:
        best = limit.best_chance(*money, **where, max_states=min(max_states, limit.MAX_BALANCES))
    except limit.TooLarge as exc:
        best = f"{exc.states:,} balances, more than the " + (
            f"{exc.limit:,} the sandbox weighs every stake at"
            if exc.limit == limit.MAX_BALANCES
            else f"--max-states {exc.limit:,} the sandbox computes"
        )
    except limit.Unsolvable as exc:
        best = str(exc)
    stake = None
    try:
        stake, _ = baselines.best_flat_stake(*money, **where, max_states=max_states)
    except solver.TooLarge:
        flat = f"more than the --max-states {max_states} the sandbox computes"
    except limit.Unsolvable as exc:
        flat = str(exc)
    else:
        flat = baseline(table, replace(amounts, base_unit=stake), max_states)
    try:
        one = baselines.one_bet(*money, **where)
    except limit.Unsolvable as exc:
        one = str(exc)
    return Comparison(best, stake, flat, costs_of(flat), one)


# --- odds ---------------------------------------------------------------------------------------


def live_figures(
    table: ChosenTable,
    amounts: Amounts,
    *,
    max_states=LIVE_MAX_STATES,
    progress=None,
    flat=False,
    exact_states=solver.EXACT_STATES,
) -> solver.LiveOdds:
    """The live odds of one configuration (flat: of flat betting of its base unit), or an
    OptionError where they are too large. exact_states: up to how many states the exact
    rationals answer (0: floating point, with its proven bounds, wherever it suits)."""
    try:
        return solver.live_odds(
            amounts.base_unit,
            amounts.initial_balance,
            amounts.goal,
            amounts.max_loss,
            max_color=table.colour_limit,
            la_partage=table.la_partage,
            max_states=max_states,
            progress=None if progress is False else _solving_bar(progress),
            flat=flat,
            exact_states=exact_states,
            steps=None if progress is False else (lambda name: phase(name, progress)),
        )
    except solver.TooLarge as exc:
        raise OptionError(
            "--max-states",
            max_states,
            f"the money process of these amounts has {exc}: more than the sandbox computes, "
            f"and it does not guess. Raise --max-states (time and memory grow with it), or "
            f"take a larger --base-unit or a smaller --goal and --max-loss",
        ) from None
    except solver.NotSolvable as exc:
        raise OptionError(
            "--base-unit", amounts.base_unit, f"these amounts cannot be computed exactly ({exc})"
        ) from None


def baseline(table: ChosenTable, amounts: Amounts, max_states=LIVE_MAX_STATES, exact_states=None):
    """Flat betting of the base unit under the same goal, loss limit and table: its odds, or why
    there are none (the progression's figures stand without it). exact_states as for
    live_figures (None: its default)."""
    if rules.stake_never_ends(round(amounts.base_unit, 2)):
        return NEVER_ENDS
    exact = {} if exact_states is None else {"exact_states": exact_states}
    try:
        return live_figures(
            table, amounts, max_states=max_states, progress=False, flat=True, **exact
        )
    except OptionError as exc:
        return exc.reason


def costs_of(odds):
    """What a configuration costs (cost.Cost), where its odds are there; else None."""
    return cost_of(odds) if isinstance(odds, LiveOdds) else None


def _solving_bar(enabled):
    """A progress bar over the states solved, on standard error (None: when standard error is a
    terminal)."""

    def start(total):
        bar = progress_bar(total, "solving", " states", enabled)

        class Tick:
            def __call__(self, n):
                bar.update(n)

            def close(self):
                bar.close()

        return Tick()

    return start


def run_odds(
    table: ChosenTable,
    amounts: Amounts,
    *,
    max_states=LIVE_MAX_STATES,
    progress=None,
    sessions=1,
    bankroll=None,
    chart=None,
) -> OddsReport:
    """The odds of one configuration, what it costs, the spread of its results (over `sessions`
    sessions, with the chance that `bankroll` is gone before them), and where `chart` names a
    file the spread drawn there. The live odds and the spread are solved here, under their
    bars, while workers solve the offline figure, flat betting and the comparison."""
    if chart is not None:
        output_file("--chart", Path(chart))  # before the figures, not after them
    holder = {}

    def solve_live():
        holder["live"] = live_figures(table, amounts, max_states=max_states, progress=progress)
        holder["spread"] = spread(table, amounts, sessions, bankroll, max_states, progress)

    offline_figures, flat, compared = exact_jobs(
        [
            ("offline", (amounts,)),
            ("flat", (table, amounts, max_states)),
            ("comparison", (table, amounts, max_states)),
        ],
        progress,
        meanwhile=solve_live,
    )
    shown, one = holder["spread"]
    report = OddsReport(
        table,
        amounts,
        live_cost(amounts, holder["live"], flat),
        offline_figures,
        rules.table_pauses(table.table),
        compared,
        shown,
    )
    if chart is not None:
        report = replace(report, spread=replace(shown, chart=Path(chart)))
        draw_spread(report, one)
    return report


def spread(table: ChosenTable, amounts: Amounts, sessions, bankroll, max_states, progress):
    """One session's net distribution and, where asked, that of `sessions` sessions and the
    chance that the bankroll is gone: (Spread, the distribution or None); refuses with an
    OptionError where the sessions span more than is convolved."""
    one = net_distribution(table, amounts, max_states=max_states, progress=progress)
    if isinstance(one, str):
        return Spread(one), None
    shown = one_session_net(one)
    if sessions == 1 and bankroll is None:
        return Spread(shown), one
    max_loss = round(amounts.max_loss, 2)
    try:
        many = distribution.many_sessions(
            one,
            sessions,
            None if bankroll is None else distribution.cents(bankroll),
            distribution.cents(max_loss),
        )
    except distribution.TooManyPoints as exc:
        raise OptionError("--sessions", sessions, f"{exc}: take fewer sessions") from None
    return Spread(shown, sessions_net(many, bankroll, max_loss)), one


def one_session_net(one) -> OneSessionNet:
    """What the reports show of one session's distribution."""
    levels = distribution.PERCENTILES
    return OneSessionNet(
        outcomes=tuple((c / 100, p) for c, p in zip(one.cents, one.probabilities)),
        states=one.states,
        bound=one.bound,
        mean=one.mean(),
        mean_bound=one.mean_bound() / 100,
        percentiles=tuple((q, one.quantile(Fraction(q, 100)) / 100) for q in levels),
        worst=(one.worst[0] / 100, one.worst[1]),
        best=(one.best[0] / 100, one.best[1]),
        ahead=one.probability(lambda c: c > 0),
    )


METHODS = {
    "direct": "direct convolution on the cent grid",
    "fft": "powers of its FFT on the cent grid",
}
WALK_METHODS = {"direct": "direct convolution", "fft": "convolution by FFT"}


def sessions_net(many, bankroll, max_loss) -> SessionsNet:
    levels = distribution.PERCENTILES
    gone = many.gone
    n = many.sessions
    return SessionsNet(
        sessions=n,
        method=METHODS[many.method],
        bound=many.bound,
        mean=many.mean_cents() / 100,
        percentiles=tuple((q, c / 100) for q, c in zip(levels, many.percentiles[-1])),
        ahead=many.ahead[-1],
        by_count=tuple(
            (k, tuple(c / 100 for c in nets), ahead, None if gone is None else gone[k - 1])
            for k, nets, ahead in zip(many.counts, many.percentiles, many.ahead)
        ),
        bankroll=bankroll,
        covers=None if bankroll is None else max_loss,
        gone_before=None if gone is None else (gone[-2] if n > 1 else 0.0),
        gone_after=None if gone is None else gone[-1],
        gone_bound=many.gone_bound,
        walk=" and ".join(WALK_METHODS[m] for m in many.walk_methods),
    )


def spread_title(report: OddsReport) -> str:
    a, t = report.amounts, report.table
    return (
        f"{t.table}: base unit {a.base_unit}, balance {a.initial_balance}, goal {a.goal}, "
        f"loss limit {a.max_loss} ({t.currency})"
    )


def draw_spread(report: OddsReport, one) -> None:
    from .charts import draw_spread_chart

    path = report.spread.chart
    try:
        draw_spread_chart(
            path,
            one=one,
            spread=report.spread,
            title=spread_title(report),
            currency=report.table.currency,
        )
    except OSError as exc:
        raise OptionError("--chart", path, f"cannot be written: {exc.strerror}") from None


# --- the exact figures, side by side ---------------------------------------------------------


def _offline_job(amounts: Amounts):
    return estimates.exact_figures(
        amounts.base_unit, amounts.initial_balance, amounts.goal, amounts.max_loss
    )


def _live_job(table, amounts, max_states):
    return candidate_live(table, amounts, False, max_states)


EXACT_JOBS = {
    "offline": _offline_job,  # the offline progression's estimates.Exact
    "live": _live_job,  # a configuration's live odds, or why there are none
    "flat": baseline,  # flat betting of its base unit
    "comparison": comparison,  # what any way of staking can do, and the fair baselines
}


def exact_job(job):
    """One of a command's exact computations, as a worker runs it: (kind, its arguments)."""
    kind, arguments = job
    return EXACT_JOBS[kind](*arguments)


def _job_weight(job) -> float:
    """Roughly how long a job takes: the states of its money process, the balances in cents of
    a comparison (which weighs every stake at every balance)."""
    kind, arguments = job
    amounts = arguments[0] if kind == "offline" else arguments[1]
    spread = float(amounts.goal) + float(amounts.max_loss)
    if kind == "comparison":
        return 100 * spread
    return spread / max(float(amounts.base_unit), 0.01)


def exact_jobs(jobs, progress, *, meanwhile=None) -> list:
    """The answers of jobs [(kind, arguments)] (EXACT_JOBS), in their order: solved side by side
    in worker processes, under a bar over them; meanwhile(): this process's own share, done
    first (its own bar, if any, stands before the jobs' bar)."""
    answers = [None] * len(jobs)
    bar = None

    def own_share():
        nonlocal bar
        if meanwhile is not None:
            meanwhile()
        bar = progress_bar(len(jobs), "exact figures", " computations", progress)

    try:
        for at, answer in pool.answers(
            exact_job,
            jobs,
            least=2,
            weight=_job_weight,
            meanwhile=own_share,
            tick=lambda: bar is not None and bar.refresh(),
        ):
            answers[at] = answer
            bar.update()
    finally:
        if bar is not None:
            bar.close()
    return answers


# --- grid ---------------------------------------------------------------------------------------


def best_per_row(figures, chosen) -> list:
    """Per row (goal), the column of its largest figure (the chosen configuration where it
    ties), None where the row has none: a figure is weighed only against those of its goal."""
    return [
        best_position(row, chosen[0] if chosen is not None and chosen[1] == i else None)
        for i, row in enumerate(figures)
    ]


def chosen_goal_cell(per_row, goals, goal) -> tuple | None:
    """(column, row) of a row's best under the chosen goal, None where it is not on the grid
    or its row has no figures."""
    row = goals.index(goal) if goal in goals else None
    if row is None or per_row[row] is None:
        return None
    return per_row[row], row


def _cells(per_row) -> list:
    """(column, row) of every row's mark, rows without one left out."""
    return [(j, i) for i, j in enumerate(per_row) if j is not None]


def default_grid_chart(table: ChosenTable, amounts: Amounts, base_units, goals) -> Path:
    """sessions/grid_<table>_<currency>_<balance>-<loss limit>_<base units>_<goals>_at<base
    unit>-<goal>.png: each list by its ends, its length and a digest of the whole, so that no
    other run's chart is written over."""
    settings = (
        f"{amounts.initial_balance}-{amounts.max_loss}_{_list_tag(base_units)}_"
        f"{_list_tag(goals)}_at{amounts.base_unit}-{amounts.goal}"
    )
    return chosen_name(DEFAULT_OUT / f"grid_{_chart_table(table)}_{settings}.png")


def _list_tag(values) -> str:
    digest = hashlib.sha256(repr([str(v) for v in values]).encode()).hexdigest()[:6]
    return f"{values[0]}-{values[-1]}x{len(values)}-{digest}"


def grid_title(report) -> str:
    """The chart's title: the table, the amounts, the currency and what came out."""
    table, a = report.table, report.amounts
    lines = [
        f"Tall Heron live sessions at {table.casino}, {table.table}, {table.currency}: initial "
        f"balance {a.initial_balance}, loss limit {a.max_loss}; each goal's best odds and least "
        f"loss outlined"
    ]
    found = []
    for at, what in [(report.best_won, "best odds"), (report.least_loss, "least loss")]:
        if at is not None:
            j, i = at
            found.append(
                f"{what} for goal {report.goals[i]}: base unit {report.base_units[j]} "
                f'("Won" {100 * report.won[i][j]:.2f}%, net {report.net[i][j]:+.2f})'
            )
    if report.chosen is not None:
        j, i = report.chosen
        if report.won[i][j] is not None:
            found.append(
                f'circled: base unit {a.base_unit}, goal {a.goal} ("Won" '
                f"{100 * report.won[i][j]:.2f}%, net {report.net[i][j]:+.2f})"
            )
    if found:
        lines.append("; ".join(found))
    return "\n".join(lines)


def _host_number(value):
    """A grid value as the host would pass it: whole amounts as ints."""
    value = round(value, 2)
    return int(value) if value == int(value) else value


def default_base_units(table: ChosenTable) -> list:
    """The table's smallest chip and its multiples, GRID_SIZE of them."""
    smallest = min(catalogue.find_table(table.casino, table.table).chips)
    return [_host_number(smallest * k) for k in range(1, GRID_SIZE + 1)]


def default_goals(goal) -> list:
    """Tenths of the chosen goal up to twice it."""
    return [_host_number(goal * k / 10) for k in range(1, 2 * 10 + 1)]


@dataclass(frozen=True)
class GridRow:
    """One goal's row of a grid: per base unit the chance of "Won", the expected net result and
    (cost, flat betting's cost), None where the odds are too large; the largest bound of a figure
    shown, the states solved, and the goal's comparison."""

    won: list
    net: list
    costs: list
    bound: float
    states: int
    comparison: Comparison


def grid_row(row) -> GridRow:
    """The row of one goal: row is (table, the amounts with that goal, the base units)."""
    table, amounts, base_units = row
    won, net, costs, bound, states = [], [], [], 0.0, 0
    for unit in base_units:
        try:
            odds = solver.live_odds(
                unit,
                amounts.initial_balance,
                amounts.goal,
                amounts.max_loss,
                max_color=table.colour_limit,
                la_partage=table.la_partage,
                exact_states=0,
            )
        except solver.TooLarge:
            won.append(None)
            net.append(None)
            costs.append(None)
            continue
        won.append(float(odds.probabilities["Won"]))
        net.append(float(odds.expected_balance - odds.initial_balance))
        cost = cost_of(odds)
        flat = costs_of(baseline(table, replace(amounts, base_unit=unit), exact_states=0))
        costs.append((cost, flat))
        bound = max(bound, *shown_bounds(cost, GRID_SHOWN), *shown_bounds(flat, GRID_SHOWN))
        states += odds.states
    return GridRow(won, net, costs, bound, states, comparison(table, amounts))


def run_grid(
    table: ChosenTable,
    amounts: Amounts,
    *,
    base_units=None,
    goals=None,
    chart=None,
    progress=None,
    on_exact=None,
) -> GridReport:
    """Every cell's live odds, each goal's comparison; on_exact(report) is told the report
    before its chart is drawn."""
    base_units = list(base_units or default_base_units(table))
    if not goals:  # the given ones were refused before, these are tenths of the goal
        goals = default_goals(amounts.goal)
        for goal in goals:
            check_amounts(goal=goal)
    goals = list(goals)
    if chart is not None:
        chart_path = Path(chart)
    else:
        chart_path = default_grid_chart(table, amounts, base_units, goals)
    output_file("--chart", chart_path)
    bar = progress_bar(len(base_units) * len(goals), "grid", " configurations", progress)
    rows = [(table, replace(amounts, goal=goal), tuple(base_units)) for goal in goals]
    solved = [None] * len(rows)
    from .charts import draw_grid_chart, load_matplotlib

    try:
        # The larger goals take longest; matplotlib loads while the rows are solved.
        for at, row in pool.answers(
            grid_row, rows, weight=lambda row: row[1].goal, meanwhile=load_matplotlib
        ):
            solved[at] = row
            bar.update(len(base_units))
    finally:
        bar.close()
    won, net, costs = [r.won for r in solved], [r.net for r in solved], [r.costs for r in solved]
    compared = [r.comparison for r in solved]
    bound, states = max(r.bound for r in solved), sum(r.states for r in solved)
    chosen = None
    if amounts.base_unit in base_units and amounts.goal in goals:
        chosen = (base_units.index(amounts.base_unit), goals.index(amounts.goal))
    best, least = best_per_row(won, chosen), best_per_row(net, chosen)
    report = GridReport(
        table,
        amounts,
        base_units,
        goals,
        won,
        net,
        bound,
        states,
        chart_path,
        chosen,
        costs,
        best_won=chosen_goal_cell(best, goals, amounts.goal),
        least_loss=chosen_goal_cell(least, goals, amounts.goal),
        comparisons=compared,
        best_per_goal=best,
        least_per_goal=least,
    )
    if on_exact is not None:
        on_exact(report)

    def grid_of(rows, scale):
        return [[float("nan") if v is None else scale * v for v in row] for row in rows]

    try:
        with phase("drawing the chart", progress):
            draw_grid_chart(
                chart_path,
                currency=table.currency,
                base_units=base_units,
                goals=goals,
                won=grid_of(won, 100),
                net=grid_of(net, 1),
                chosen=chosen,
                best=_cells(best),
                least=_cells(least),
                max_loss=amounts.max_loss,
                title=grid_title(report),
                best_any=[limit_mark(c.limit) for c in compared],
            )
    except OSError as exc:
        raise OptionError("--chart", chart_path, f"cannot be written: {exc.strerror}") from None
    return report
