"""The sandbox's command line: play, estimate, optimal and odds, with --help everywhere, --json for
scripts, exit status 0 when done and 2 for options it refuses (always named, with their value)."""

from __future__ import annotations

import argparse
import json
import math
import sys
from pathlib import Path

import emulated_host
from emulated_host import catalogue

from . import estimates, exact_live, play
from .progress import ProgressBar

DEFAULT_SEED = 2024
DEFAULT_AMOUNTS = {"base_unit": 1, "initial_balance": 100, "goal": 10, "max_loss": 50}
NO_REAL_DEVICES = "no real mouse, screen, window, mailbox or network is touched"


class Refused(Exception):
    """A request the sandbox will not carry out; the message says why."""


# --- arguments ----------------------------------------------------------------------------------


def amount(text: str):
    """An amount as the host passes it: an int when written as one, else a float."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an amount: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite amount: {text!r}")
    return value


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _table_arguments(parser):
    casino, table, currency = catalogue.DEFAULT_TABLE
    group = parser.add_argument_group("table (from the emulated catalogue)")
    group.add_argument("--casino", default=casino, help=f"casino (default: {casino})")
    group.add_argument("--table", default=table, help=f"table at that casino (default: {table})")
    group.add_argument("--currency", default=currency, help=f"currency (default: {currency})")


def _amount_arguments(parser, *, base_unit=True):
    group = parser.add_argument_group("amounts (ints stay ints, as the host passes them)")
    if base_unit:
        group.add_argument("--base-unit", type=amount, default=DEFAULT_AMOUNTS["base_unit"],
                           help="first stake of every progression (default: %(default)s)")
    group.add_argument("--initial-balance", type=amount,
                       default=DEFAULT_AMOUNTS["initial_balance"],
                       help="starting balance (default: %(default)s)")
    group.add_argument("--goal", type=amount, default=DEFAULT_AMOUNTS["goal"],
                       help="profit sought (default: %(default)s)")
    group.add_argument("--max-loss", type=amount, default=DEFAULT_AMOUNTS["max_loss"],
                       help="loss allowed (default: %(default)s)")


def _common(parser, *, seed=True, progress=False):
    if seed:
        parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                            help="seed of the emulated wheels (default: %(default)s)")
    if progress:
        parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                            help="progress bar on standard error (default: when it is a terminal)")
    parser.add_argument("--json", action="store_true", help="print the results as one JSON object")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="sandbox",
        description="Play and weigh the Tall Heron strategy on the emulated host: "
                    f"{NO_REAL_DEVICES}. Without a command it plays one session.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    p = commands.add_parser(
        "play", help="one live session on an emulated table (the default)",
        description="One live session of Tall_Heron_Strategy on an emulated table, one line per "
                    "settled spin, then the result word, the session record and the e-mail "
                    "report as the host received them and the balance chart, all in a session "
                    f"folder. Registers the strategy in a copy of the host's page first. "
                    f"The clock is virtual; {NO_REAL_DEVICES}.")
    _table_arguments(p)
    _amount_arguments(p)
    p.add_argument("--live-stats", action=argparse.BooleanOptionalAction, default=True,
                   help="open the host's live statistics window (default: on)")
    p.add_argument("--to-addr", default="player@example.org",
                   help="recipient of the session report (default: %(default)s)")
    p.add_argument("--out", type=Path, default=Path("sessions"),
                   help="folder that receives the session folder (default: %(default)s)")
    p.add_argument("--real-time", action="store_true",
                   help="let the strategy's sleeps take real time (default: virtual time)")
    _common(p)
    p.set_defaults(run=run_play, parser=p)

    p = commands.add_parser(
        "estimate", help="Tall_Heron_Percentage for one configuration, beside the exact figure",
        description="Runs Tall_Heron_Percentage (10000 simulated sessions) with a progress bar "
                    "and prints it beside the exact probability of the same offline "
                    "progression and the interval that holds 95%% of such estimates.")
    _amount_arguments(p)
    p.add_argument("--username", default="sandbox", help="player name handed to the module")
    _common(p, progress=True)
    p.set_defaults(run=run_estimate, parser=p)

    p = commands.add_parser(
        "optimal", help="Tall_Heron_Optimal_Base_Unit for a table, every candidate weighed",
        description="Runs Tall_Heron_Optimal_Base_Unit for one emulated table and prints, for "
                    "every candidate base unit, the module's score, the exact probability, the "
                    "interval of 10000-session estimates and the expected net result of one "
                    "session, then draws them as a chart.")
    _table_arguments(p)
    _amount_arguments(p, base_unit=False)
    p.add_argument("--username", default="sandbox", help="player name handed to the module")
    p.add_argument("--chart", type=Path, default=None,
                   help="where to draw the chart (default: sessions/optimal_<table>.png)")
    _common(p, progress=True)
    p.set_defaults(run=run_optimal, parser=p)

    p = commands.add_parser(
        "odds", help="the exact outcome distribution of a live session on a table",
        description="The probabilities of \"Won\", \"Lost\", \"Tied\" and \"Table Limit\", the "
                    "expected final balance and the expected number of spins of one live "
                    "session on a fair single-zero wheel, computed exactly by dynamic "
                    "programming over the states of the money process (no sampling); also the "
                    "exact success probability of the offline progression.")
    _table_arguments(p)
    _amount_arguments(p)
    p.add_argument("--max-states", type=positive_int, default=exact_live.DEFAULT_MAX_STATES,
                   help="refuse beyond this many states of the money process "
                        "(default: %(default)s; the time grows fast with it)")
    _common(p, seed=False)
    p.set_defaults(run=run_odds, parser=p)
    return parser


def _with_default_command(argv: list) -> list:
    if not argv or (argv[0].startswith("-") and argv[0] not in ("-h", "--help")):
        return ["play", *argv]
    return argv


def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(_with_default_command(list(sys.argv[1:] if argv is None else argv)))
    subparser = args.parser
    if hasattr(args, "casino"):
        try:
            catalogue.base_units(args.casino, args.table, args.currency)
        except catalogue.UnknownName as exc:
            option = {"casino": "--casino", "table": "--table"}.get(str(exc).split()[1],
                                                                     "--currency")
            subparser.error(f"argument {option}: {exc}")
    try:
        return args.run(args)
    except (Refused, play.PlayError) as exc:
        subparser.error(str(exc))


def import_strategy():
    try:
        import Tall_Heron
    except ModuleNotFoundError as exc:
        if exc.name != "Tall_Heron":
            raise
        sys.exit("sandbox: the Tall_Heron module is not built; run ./run build first")
    return Tall_Heron


# --- output helpers -----------------------------------------------------------------------------


def percent(p, digits=6) -> str:
    """An exact probability as a percentage, with its tiny values still visible."""
    value = 100 * float(p)
    if p == 0 or p == 1:
        return f"{value:.0f}%"
    if value < 10 ** -digits:
        return f"{value:.3g}%"
    return f"{value:.{digits}f}%"


def money(value) -> str:
    return f"{float(value):.2f}"


def _exact_json(exact):
    if exact is None:
        return None
    if exact.odds is None:
        return {"refused": exact.refused}
    interval = exact.interval
    return {
        "probability": float(exact.odds.probability),
        "expected_balance": float(exact.odds.expected_balance),
        "method": exact.odds.method,
        "states": exact.odds.states,
        "interval_95": [interval.low, interval.high],
    }


def _print_json(value) -> None:
    """Paths are absolute, amounts the host's own numbers, exact figures as floats."""
    print(json.dumps(value, indent=2, default=str))


def _table_description(casino, table) -> str:
    found = catalogue.find_table(casino, table)
    kind = "La Partage, " if found.la_partage else ""
    return f"{casino}, {table} ({kind}colour maximum {found.colour_limit})"


def _exact_text(exact, percentage=None) -> list:
    if exact.odds is None:
        return [f"Exact probability: not computed, {exact.refused}"]
    odds = exact.odds
    how = (f"{odds.method} over {odds.states} progressions" if odds.method == "product formula"
           else f"{odds.method} over {odds.states} balances and stakes"
           if odds.method == "dynamic programming" else "no spin is played")
    lines = [f"Exact probability of the same offline progression: "
             f"{percent(odds.probability)} ({how})"]
    interval = exact.interval
    spread = (f"95% of {interval.sessions}-session estimates fall within "
              f"{interval.low:.2f}% to {interval.high:.2f}%")
    if percentage is not None:
        deviation = estimates.deviation(percentage, exact)
        inside = "inside" if interval.holds(percentage) else "OUTSIDE"
        spread += f"; this one is {inside}"
        if deviation is not None and math.isfinite(deviation):
            side = "above" if deviation > 0 else "below"
            spread += f", {abs(deviation):.2f} standard errors {side}"
    lines.append(spread)
    return lines


# --- play ---------------------------------------------------------------------------------------


def run_play(args) -> int:
    options = play.PlayOptions(
        casino=args.casino, table=args.table, currency=args.currency, base_unit=args.base_unit,
        initial_balance=args.initial_balance, goal=args.goal, max_loss=args.max_loss,
        seed=args.seed, live_stats=args.live_stats, to_addr=args.to_addr, out_dir=args.out,
        virtual_clock=not args.real_time,
    )
    play.check_options(options)
    strategy = import_strategy()
    talk = not args.json

    def show(spin):
        print(play.spin_line(spin), flush=True)

    def ready(folder, registration):
        print(f"Session folder: {folder}")
        print(f"Registration: {_registration_text(registration)}")
        print(f"Playing Tall Heron at {_table_description(args.casino, args.table)} in "
              f"{args.currency}: base unit {args.base_unit}, initial balance "
              f"{args.initial_balance}, goal {args.goal}, loss limit {args.max_loss}, "
              f"seed {args.seed}, live statistics {'on' if args.live_stats else 'off'}")
        print(f"({'virtual' if options.virtual_clock else 'real'} clock; {NO_REAL_DEVICES})")
        print()
        print(play.SPIN_HEADER, flush=True)

    session = play.play(options, strategy, on_spin=show if talk else None,
                        on_ready=ready if talk else None)
    if args.json:
        _print_json(_play_json(args, session))
        return 0

    email = session.email
    print()
    print(f"Result: {session.result}, final balance {money(email.balance)} {args.currency} "
          f"after {session.series[0][-1]} settled spins (table's ledger: "
          f"{money(session.ledger_balance)})")
    print("Session record, as save_data received it:")
    print(f"  {session.record!r}")
    print("E-mail report, as send_email received it:")
    for name in ("casino", "table", "to_addr", "result", "currency", "base_unit",
                 "initial_balance", "balance", "goal", "total_time", "strategy", "from_addr"):
        print(f"  {name:<16}{getattr(email, name)!r}")
    print(f"Chart: {session.chart}")
    print(f"Session folder: {session.folder}")
    print("  " + ", ".join(f"{path.name} ({what})" for what, path in session.files.items()))
    return 0


def _registration_text(registration) -> str:
    if registration.listed:
        text = f'{registration.page.name} now offers "Tall Heron" right after "Silver Lantern"'
    else:
        text = f'{registration.page.name} does NOT offer "Tall Heron"'
    if registration.error:
        text += f" (the import failed: {registration.error})"
    if registration.printed:
        text += " (printed: " + " | ".join(registration.printed) + ")"
    return text


def _play_json(args, session) -> dict:
    spins = []
    for spin in session.spins:
        entry = {"result": spin.result, "colour": play.colour_of(spin.result),
                 "balance": spin.balance}
        if isinstance(spin, play.SettledSpin):
            entry.update(spin=spin.number, bet_colour=spin.bet_colour, chips=list(spin.chips),
                         stake=spin.stake, paid=spin.paid)
        else:
            entry.update(spin=None, pause=True)
        spins.append(entry)
    email = session.email
    return {
        "command": "play",
        "session_folder": str(session.folder.resolve()),
        "table": {"casino": args.casino, "table": args.table, "currency": args.currency},
        "amounts": {"base_unit": args.base_unit, "initial_balance": args.initial_balance,
                    "goal": args.goal, "max_loss": args.max_loss},
        "seed": args.seed,
        "live_stats": args.live_stats,
        "registration": {"page": str(session.registration.page.resolve()),
                         "listed": session.registration.listed,
                         "printed": session.registration.printed,
                         "error": session.registration.error},
        "spins": spins,
        "result": session.result,
        "record": session.record,
        "email": {name: getattr(email, name) for name in email.__dataclass_fields__},
        "series": session.series,
        "ledger_balance": session.ledger_balance,
        "files": {what: str(path.resolve()) for what, path in session.files.items()},
    }


# --- estimate -----------------------------------------------------------------------------------


def run_estimate(args) -> int:
    strategy = import_strategy()
    emulated_host.reset(seed=args.seed)
    bar = ProgressBar(estimates.SESSIONS, "simulating", enabled=args.progress)
    result = estimates.run_estimate(strategy, args.base_unit, args.initial_balance, args.goal,
                                    args.max_loss, username=args.username, progress=bar)
    exact = result.exact
    if args.json:
        _print_json({
            "command": "estimate",
            "amounts": {"base_unit": args.base_unit, "initial_balance": args.initial_balance,
                        "goal": args.goal, "max_loss": args.max_loss},
            "seed": args.seed,
            "printed": result.printed,
            "percentage": result.percentage,
            "sessions": result.sessions,
            "exact": _exact_json(exact),
            "inside_interval": None if exact.odds is None
            else exact.interval.holds(result.percentage),
            "expected_net": None if exact.odds is None
            else float(exact.odds.expected_balance - args.initial_balance),
        })
        return 0
    for line in result.printed:
        print(line)
    print(f"Offline progression: base unit {args.base_unit}, initial balance "
          f"{args.initial_balance}, goal {args.goal}, loss limit {args.max_loss}, seed {args.seed}")
    print(f"Tall_Heron_Percentage: {result.percentage:.2f}% of {result.sessions} simulated "
          f"sessions reach the goal")
    for line in _exact_text(exact, result.percentage):
        print(line)
    if exact.odds is not None:
        net = exact.odds.expected_balance - args.initial_balance
        print(f"Expected net result of one offline session: {money(net)}")
    return 0


# --- optimal ------------------------------------------------------------------------------------


def run_optimal(args) -> int:
    strategy = import_strategy()
    emulated_host.reset(seed=args.seed, table=(args.casino, args.table, args.currency),
                        initial_balance=args.initial_balance)
    import Wheel_Pilot

    candidates = list(catalogue.base_units(args.casino, args.table, args.currency))
    result = estimates.run_optimal(
        strategy, candidates, args.casino, args.table, args.currency, args.initial_balance,
        args.goal, args.max_loss, username=args.username, progress_enabled=args.progress)
    assert list(Wheel_Pilot.get_base_units(args.casino, args.table, args.currency)) == candidates
    chosen = next(i for i, c in enumerate(result.candidates) if c.base_unit is result.base_unit)
    chart_path = args.chart or Path("sessions") / f"optimal_{play._slug(args.table)}.png"
    rows = [_candidate_row(c) for c in result.candidates]
    from .charts import draw_success_chart

    draw_success_chart(
        chart_path, currency=args.currency, candidates=rows, chosen_index=chosen,
        title=f"Tall Heron at {args.casino}, {args.table}: initial balance "
              f"{args.initial_balance}, goal {args.goal}, loss limit {args.max_loss}")
    best = result.candidates[chosen]
    if args.json:
        _print_json({
            "command": "optimal",
            "table": {"casino": args.casino, "table": args.table, "currency": args.currency},
            "amounts": {"initial_balance": args.initial_balance, "goal": args.goal,
                        "max_loss": args.max_loss},
            "seed": args.seed,
            "printed": result.printed,
            "base_unit": result.base_unit,
            "percentage": result.percentage,
            "sessions": result.sessions,
            "candidates": [{
                "base_unit": c.base_unit, "affordable": c.affordable,
                "percentage": c.percentage, "exact": _exact_json(c.exact),
                "expected_net": None if c.expected_net is None else float(c.expected_net),
            } for c in result.candidates],
            "chart": str(chart_path.resolve()),
        })
        return 0
    for line in result.printed:
        print(line)
    print(f"Optimal base unit at {args.casino}, {args.table}: {result.base_unit} {args.currency}")
    exact_note = ""
    if best.exact is not None and best.exact.odds is not None:
        exact_note = f" (exact {percent(best.exact.odds.probability, 4)})"
    print(f"Success percentage: {result.percentage:.2f}% of 10000 simulated sessions reach the "
          f"goal{exact_note}")
    print()
    print(f"{'base unit':>10}  {'estimate':>9}  {'exact':>10}  {'95% of estimates':>18}  "
          f"{'net result':>10}")
    for c, row in zip(result.candidates, rows):
        if not c.affordable:
            print(f"{c.base_unit!s:>10}  {c.percentage:>8.2f}%  not affordable: not simulated")
            continue
        if row["exact"] is None:
            print(f"{c.base_unit!s:>10}  {c.percentage:>8.2f}%  {c.exact.refused}")
            continue
        flag = "" if c.exact.interval.holds(c.percentage) else "  outside the 95%"
        print(f"{c.base_unit!s:>10}  {c.percentage:>8.2f}%  {row['exact']:>9.4f}%  "
              f"{row['low']:>7.2f}% - {row['high']:>6.2f}%  {row['net']:>+10.2f}{flag}")
    print(f"(exact: the offline progression's probability and the expected net result of one "
          f"session, in {args.currency})")
    print(f"Chart: {chart_path}")
    return 0


def _candidate_row(c) -> dict:
    row = {"base_unit": c.base_unit, "affordable": c.affordable, "percentage": c.percentage,
           "exact": None, "low": None, "high": None, "net": None}
    if c.exact is not None and c.exact.odds is not None:
        interval = c.exact.interval
        row.update(exact=100 * float(c.exact.odds.probability), low=interval.low,
                   high=interval.high, net=float(c.expected_net))
    return row


# --- odds ---------------------------------------------------------------------------------------


def run_odds(args) -> int:
    found = catalogue.find_table(args.casino, args.table)
    if round(args.base_unit, 2) <= 0:
        raise Refused(f"argument --base-unit: {args.base_unit}: a stake must round to more "
                      f"than 0, or the session never ends")
    try:
        live = exact_live.live_odds(
            args.base_unit, args.initial_balance, args.goal, args.max_loss,
            max_color=found.colour_limit, la_partage=found.la_partage,
            max_states=args.max_states)
    except exact_live.TooLarge as exc:
        raise Refused(
            f"the money process of these amounts has {exc} (--max-states {args.max_states}): "
            f"too large to compute exactly, and the sandbox does not guess. Raise --max-states "
            f"(it takes longer), or take a larger --base-unit or a smaller --goal and "
            f"--max-loss") from None
    except exact_live.NotSolvable as exc:
        raise Refused(f"these amounts cannot be computed exactly ({exc})") from None
    offline = estimates.exact_figures(args.base_unit, args.initial_balance, args.goal,
                                      args.max_loss)
    pause = ("" if args.table == "Instant Roulette"
             else "; after every tenth win the pause spins the wheel three more times, unbet")
    if args.json:
        _print_json({
            "command": "odds",
            "table": {"casino": args.casino, "table": args.table, "currency": args.currency,
                      "la_partage": found.la_partage, "colour_maximum": found.colour_limit},
            "amounts": {"base_unit": args.base_unit, "initial_balance": args.initial_balance,
                        "goal": args.goal, "max_loss": args.max_loss},
            "method": "exact dynamic programming over the states of the money process "
                      "(no sampling)",
            "states": live.states,
            "probabilities": {w: float(p) for w, p in live.probabilities.items()},
            "expected_balance": float(live.expected_balance),
            "expected_net": float(live.expected_balance - live.initial_balance),
            "expected_spins": float(live.expected_spins),
            "offline": _exact_json(offline),
        })
        return 0
    print(f"Exact outcome of one live session at {_table_description(args.casino, args.table)}")
    print(f"Base unit {args.base_unit} (stake {live.stake}), initial balance "
          f"{live.initial_balance}, goal {live.goal}, loss limit {live.max_loss}, "
          f"{args.currency}, on a fair single-zero wheel")
    print(f"Computed exactly, by dynamic programming over the {live.states} states of the money "
          f"process in which the session goes on; no sampling.")
    print()
    for word, p in live.probabilities.items():
        print(f"  {word:<13}{percent(p):>16}")
    net = live.expected_balance - live.initial_balance
    print(f"  Expected final balance  {money(live.expected_balance)} {args.currency} "
          f"(net {float(net):+.2f})")
    print(f"  Expected spins          {float(live.expected_spins):.2f} (one bet each{pause})")
    print()
    print("Offline progression (Tall_Heron_Simulator: zero loses, no table limit, no rounding "
          "of the amounts):")
    for line in _exact_text(offline):
        print("  " + line)
    return 0
