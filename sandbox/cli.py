"""The sandbox's command line: play, estimate, optimal, odds and grid, with --help everywhere,
--json for scripts, exit status 0 when done, 2 for options it refuses and for files it cannot
write (one line naming the option and its value, or the path and the reason) and 130 when Ctrl-C
stops it, wherever it lands."""

from __future__ import annotations

import argparse
import contextlib
import difflib
import os
import sys
from pathlib import Path

from emulated_host import catalogue

from . import interrupts, options
from .interval import SESSIONS
from .money import LIVE_MAX_STATES, OutOfMemory
from .options import DEFAULT_AMOUNTS, OptionError
from .reports import NO_REAL_DEVICES

# The computations (commands, render and what they import: numpy, scipy, matplotlib) are
# imported once the command line is read, so that --help and a refusal answer at once.

INTERRUPTED = 130  # the shell's status for a command ended by SIGINT
REFUSED = 2
READER_LEFT = 128 + 13  # as a shell shows a command ended by SIGPIPE


class Parser(argparse.ArgumentParser):
    """Refuses in one line, as the sandbox refuses everything: the usage is one --help away. An
    option it does not know is answered with the nearest one it does; a command with a table
    lists the catalogue's tables in its help."""

    def __init__(self, *args, lists_tables=False, **kwargs):
        super().__init__(*args, **kwargs)
        self.lists_tables = lists_tables

    def error(self, message):
        refuse(self.prog, message + self._command_hint(message))

    def _command_hint(self, message: str) -> str:
        """ " (did you mean odds?)" for a command that is not one, near one that is."""
        if not self._subparsers or not message.startswith("argument COMMAND: invalid choice: "):
            return ""
        typed = message.split("'")[1] if "'" in message else ""
        close = difflib.get_close_matches(typed, list(_commands(self)), n=1, cutoff=0.6)
        return f" (did you mean {close[0]}?)" if close else ""

    def format_help(self):
        text = super().format_help()
        return text + "\n" + options.tables_listing() if self.lists_tables else text

    def parse_args(self, args=None, namespace=None):
        parsed, extras = self.parse_known_args(args, namespace)
        if extras:
            chosen = _commands(self).get(getattr(parsed, "command", None))
            where = chosen if chosen is not None else self
            if chosen is not None:
                where.refuse_elsewhere(parsed.command, extras, _commands(self))
            where.error(f"unrecognized arguments: {' '.join(extras)}{self._hint(parsed, extras)}")
        return parsed

    def refuse_elsewhere(self, command: str, extras: list, commands: dict) -> None:
        """Refuses the first option given that belongs to other commands, not to this one."""
        for extra in extras:
            name = extra.split("=", 1)[0]
            if not name.startswith("--") or name in self._option_string_actions:
                continue
            owners = [c for c, p in commands.items() if name in p._option_string_actions]
            if owners:
                refuse(
                    self.prog,
                    f"argument {name}: does not apply to {command} "
                    f"(an option of {', '.join(owners)})",
                )

    def _hint(self, parsed, extras) -> str:
        """ " (did you mean --table?)" for the first unknown option near a known one."""
        known = [o for o in self._option_string_actions if o not in ("-h", "--help")]
        for action in self._subparsers._group_actions if self._subparsers else ():
            chosen = action.choices.get(getattr(parsed, action.dest, None))
            if chosen is not None:
                known += [o for o in chosen._option_string_actions if o not in ("-h", "--help")]
        for extra in extras:
            if extra.startswith("--"):
                close = difflib.get_close_matches(extra.split("=", 1)[0], known, n=1, cutoff=0.6)
                if close:
                    return f" (did you mean {close[0]}?)"
        return ""


def _commands(parser) -> dict:
    """The sub-commands' parsers by name (none for a parser without sub-commands)."""
    for action in parser._subparsers._group_actions if parser._subparsers else ():
        return dict(action.choices)
    return {}


def program_name() -> str:
    """The name the user called the sandbox by: ./run passes its own, else `python -m`."""
    return os.environ.get("SANDBOX_PROG", "").strip() or "python -m sandbox"


def version_text() -> str:
    """The package's version, then the build of the modules this interpreter imports: their
    files and when they were built (without importing them)."""
    import importlib.metadata
    import importlib.util
    from datetime import UTC, datetime

    try:
        version = importlib.metadata.version("tall-heron")
    except importlib.metadata.PackageNotFoundError:
        version = "not installed"
    lines = [f"tall-heron {version}"]
    for name in ("Tall_Heron", "Add_strategy_Tall_Heron"):
        spec = importlib.util.find_spec(name)
        if spec is None or not spec.origin or not os.path.isfile(spec.origin):
            lines.append(f"{name}: not built (./run build builds it)")
            continue
        built = datetime.fromtimestamp(os.stat(spec.origin).st_mtime, UTC)
        lines.append(f"{name}: built {built:%Y-%m-%d %H:%M:%S} UTC, {spec.origin}")
    return "\n".join(lines)


class _Version(argparse.Action):
    """--version: printed when asked, not when the parser is built."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(version_text() + "\n")
        parser.exit()


def refuse(prog: str, message: str):
    sys.stderr.write(f"{prog}: error: {message}\n")
    sys.exit(REFUSED)


# --- arguments ----------------------------------------------------------------------------------


def _table_arguments(parser):
    casino, table, currency = catalogue.DEFAULT_TABLE
    group = parser.add_argument_group("table (from the emulated catalogue, listed below)")
    group.add_argument(
        "--table", help=f"table, in any case; implies its casino and currency (default: {table})"
    )
    group.add_argument("--casino", help=f"casino (default: the table's, or {casino})")
    group.add_argument(
        "--currency", help=f"currency (default: the table's first, {currency} at {table})"
    )
    parser.lists_tables = True


def _amount_arguments(parser, *, base_unit=True):
    group = parser.add_argument_group("amounts (ints stay ints, as the host passes them)")
    if base_unit:
        group.add_argument(
            "--base-unit",
            type=options.amount,
            default=DEFAULT_AMOUNTS["base_unit"],
            help="first stake of every progression (default: %(default)s)",
        )
    group.add_argument(
        "--initial-balance",
        type=options.amount,
        default=DEFAULT_AMOUNTS["initial_balance"],
        help="starting balance (default: %(default)s)",
    )
    group.add_argument(
        "--goal",
        type=options.amount,
        default=DEFAULT_AMOUNTS["goal"],
        help="profit sought (default: %(default)s)",
    )
    group.add_argument(
        "--max-loss",
        type=options.amount,
        default=DEFAULT_AMOUNTS["max_loss"],
        help="loss allowed (default: %(default)s)",
    )


def _max_states_argument(parser, what: str):
    parser.add_argument(
        "--max-states",
        type=options.positive_int,
        default=LIVE_MAX_STATES,
        help=f"{what} (default: %(default)s, about five seconds and 600 MB)",
    )


def _max_seconds_argument(parser):
    from .duration import DEFAULT_MAX_SECONDS  # light: no numpy

    parser.add_argument(
        "--max-seconds",
        type=options.positive_int,
        default=DEFAULT_MAX_SECONDS,
        help="refuse a simulation expected to take longer, in seconds (default: %(default)s)",
    )


def _common(parser, *, seed=True, progress=False):
    if seed:
        parser.add_argument(
            "--seed",
            type=int,
            default=options.DEFAULT_SEED,
            help="seed of the emulated wheels (default: %(default)s)",
        )
    if progress:
        parser.add_argument(
            "--progress",
            action=argparse.BooleanOptionalAction,
            default=None,
            help="progress bar on standard error (default: when it is a terminal)",
        )
    parser.add_argument("--json", action="store_true", help="print the results as one JSON object")


def build_parser(*, play_implied: bool = False) -> argparse.ArgumentParser:
    """play_implied: the command line names no command, so play's usage and errors go under
    the program's own name."""
    prog = program_name()
    parser = Parser(
        prog=prog,
        lists_tables=True,
        description="Play and weigh the Tall Heron strategy on the emulated host: "
        f"{NO_REAL_DEVICES}. Without a command it plays one session.",
        epilog=f"play's own options: {prog} play --help; any command's: {prog} COMMAND --help",
    )
    parser.add_argument(
        "--version",
        action=_Version,
        help="show the package's version and the modules' build, and exit",
    )
    subcommands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    p = subcommands.add_parser(
        "play",
        **({"prog": prog} if play_implied else {}),
        help="one live session on an emulated table (the default)",
        description="One live session of Tall_Heron_Strategy on an emulated table, one line per "
        "settled spin, then the result word, the session record and the e-mail "
        "report as the host received them and the balance chart, all in a session "
        f"folder. Registers the strategy in a copy of the host's page first. "
        f"The clock is virtual; {NO_REAL_DEVICES}.",
    )
    _table_arguments(p)
    _amount_arguments(p)
    p.add_argument(
        "--live-stats",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="open the host's live statistics window (default: on)",
    )
    p.add_argument(
        "--to-addr",
        type=options.address,
        default="player@example.org",
        help="recipient of the session report (default: %(default)s)",
    )
    p.add_argument(
        "--out",
        type=Path,
        default=options.DEFAULT_OUT,
        help="folder that receives the session folder (default: %(default)s)",
    )
    p.add_argument(
        "--real-time",
        action="store_true",
        help="let the strategy's sleeps take real time (default: virtual time)",
    )
    p.add_argument(
        "--quiet",
        action="store_true",
        help="print the summary at the end alone, not the opening and a line per spin (the "
        "spin log in the session folder has them)",
    )
    p.add_argument(
        "--sessions",
        type=options.positive_int,
        metavar="N",
        help="play N sessions, session i with the seed --seed + i - 1, in one run folder, and "
        "print one summary: their spread beside the exact figures",
    )
    p.add_argument(
        "--max-states",
        type=options.positive_int,
        help="with --sessions: leave the exact figures out beyond this many states of the money "
        f"process (default: {LIVE_MAX_STATES}, about five seconds and 600 MB)",
    )
    _common(p, progress=True)
    p.set_defaults(run=_play, refuse=refuse_play)

    p = subcommands.add_parser(
        "estimate",
        help="Tall_Heron_Percentage for one configuration, beside the exact figure",
        description=f"Runs Tall_Heron_Percentage ({SESSIONS} simulated sessions) with a "
        "progress bar and prints it beside the exact probability of the same "
        "offline progression and the interval that holds 95% of such estimates; then "
        "what the same configuration costs in a live session on the table, computed as "
        "the odds command computes it, beside flat betting of the base unit.",
    )
    _table_arguments(p)
    _amount_arguments(p)
    p.add_argument("--username", default="sandbox", help="player name handed to the module")
    _max_states_argument(
        p, "leave the live figures out beyond this many states of the money process"
    )
    _common(p, progress=True)
    _max_seconds_argument(p)
    p.set_defaults(run=_estimate, refuse=refuse_estimate)

    p = subcommands.add_parser(
        "optimal",
        help="Tall_Heron_Optimal_Base_Unit for a table, every candidate weighed",
        description="Runs Tall_Heron_Optimal_Base_Unit for one emulated table and prints, for "
        "every candidate base unit, the module's score, the exact probability, the "
        f"interval of {SESSIONS}-session estimates and the expected net result of one "
        "session, then draws them as a chart.",
    )
    _table_arguments(p)
    _amount_arguments(p, base_unit=False)
    p.add_argument("--username", default="sandbox", help="player name handed to the module")
    p.add_argument(
        "--chart",
        type=Path,
        default=None,
        help="where to draw the chart (default: sessions/optimal_<table>_<currency>_"
        "<balance>-<goal>-<loss limit>_seed<seed>.png, named by what decides it)",
    )
    p.add_argument(
        "--force",
        action="store_true",
        help="draw the chart even where the name says another kind of file, or over a file "
        "that is not a PNG",
    )
    _max_states_argument(
        p, "leave a candidate's live figures out beyond this many states of the money process"
    )
    _common(p, progress=True)
    _max_seconds_argument(p)
    p.set_defaults(run=_optimal, refuse=refuse_optimal)

    p = subcommands.add_parser(
        "odds",
        help="the outcome distribution of a live session on a table, with error bounds",
        description='The probabilities of "Won", "Lost", "Tied" and "Table Limit", the '
        "expected final balance and the expected number of spins of one live "
        "session on a fair single-zero wheel, over the states of the money process "
        "(no sampling): in exact rationals where the states are few, else in floating "
        "point with a proven bound on every figure; the spread of one session's net "
        "result, from its exact distribution (percentiles, the worst case and its chance), "
        "and with --sessions of several; also the success probability of the offline "
        "progression.",
    )
    _table_arguments(p)
    _amount_arguments(p)
    p.add_argument(
        "--sessions",
        type=options.positive_int,
        default=1,
        help="also the net result after this many consecutive independent sessions, exactly "
        "(the convolution of one session's distribution), and the chance of being ahead "
        "(default: 1)",
    )
    p.add_argument(
        "--bankroll",
        type=options.amount,
        default=None,
        help="also the chance that this bankroll is gone before the --sessions are played: "
        "before each session it must cover the session's loss limit",
    )
    p.add_argument(
        "--chart",
        type=Path,
        default=None,
        help="draw the spread there: one session's net result and, with --sessions, the "
        "quantiles of the net against the sessions played (default: no chart)",
    )
    p.add_argument(
        "--force",
        action="store_true",
        help="draw the chart even where the name says another kind of file, or over a file "
        "that is not a PNG",
    )
    _max_states_argument(p, "refuse beyond this many states of the money process")
    _common(p, seed=False, progress=True)
    p.set_defaults(run=_odds, refuse=refuse_odds)

    p = subcommands.add_parser(
        "grid",
        help="heat maps of a live session's odds over base units and goals",
        description='The live session\'s probability of "Won" and its expected net result '
        "over a grid of base units and goals for one table (the other amounts "
        "fixed), computed as the odds command computes them, drawn as two heat maps "
        "with the chosen --base-unit and --goal, the best live odds of reaching the goal and "
        "the least expected loss marked.",
    )
    _table_arguments(p)
    _amount_arguments(p)
    p.add_argument(
        "--base-units",
        type=amount_list,
        default=None,
        help="the grid's base units, comma separated (default: the table's smallest "
        f"chip and its multiples, {options.GRID_SIZE} of them)",
    )
    p.add_argument(
        "--goals",
        type=amount_list,
        default=None,
        help="the grid's goals, comma separated (default: tenths of --goal up to twice it)",
    )
    p.add_argument(
        "--chart",
        type=Path,
        default=None,
        help="where to draw the heat maps (default: sessions/grid_<table>_<currency>_"
        "<balance>-<loss limit>_<base units>_<goals>_at<base unit>-<goal>.png, named by "
        "what decides it)",
    )
    p.add_argument(
        "--force",
        action="store_true",
        help="draw the chart even where the name says another kind of file, or over a file "
        "that is not a PNG",
    )
    _common(p, seed=False, progress=True)
    p.set_defaults(run=_grid, refuse=refuse_grid)
    return parser


def _with_default_command(argv: list) -> list:
    if _play_implied(argv):
        return ["play", *argv]
    return argv


def _play_implied(argv: list) -> bool:
    return not argv or (argv[0].startswith("-") and argv[0] not in ("-h", "--help", "--version"))


def main(argv=None) -> int:
    """Runs one command; Ctrl-C ends any of them with one line and status 130, also where a
    library it landed in made another exception of it, or swallowed it."""
    with contextlib.suppress(ValueError):  # only the main thread sets signal handlers
        interrupts.install()
    stdout = sys.stdout
    try:
        # Every line shows when it is written, on a terminal or in a pipe.
        with contextlib.suppress(AttributeError, ValueError):  # a stream not a TextIOWrapper
            sys.stdout.reconfigure(line_buffering=True)
        sys.stdout = output = ReaderMayLeave(stdout)
        status = _main(list(sys.argv[1:] if argv is None else argv))
        if output.reader_left:
            status = READER_LEFT
    except BaseException as exc:
        if not (isinstance(exc, KeyboardInterrupt) or interrupts.received()):
            raise
        with contextlib.suppress(ValueError):
            interrupts.ignore_from_now()  # a second Ctrl-C changes nothing now
        sys.stdout.flush()
        sys.stderr.write("sandbox: interrupted\n")
        return INTERRUPTED
    finally:
        sys.stdout = stdout
    with contextlib.suppress(ValueError):
        interrupts.ignore_from_now()  # all is said: what is left is the interpreter's exit
    return status


class ReaderMayLeave:
    """Standard output whose reader may go away (`| head`): from then on the rest is dropped,
    quietly, while the command ends its work, so that the files it was asked for are kept. The
    command then ends with READER_LEFT, the status a shell shows for a tool the closed pipe
    ended."""

    def __init__(self, stream):
        self._stream = stream
        self.reader_left = False

    def write(self, text: str) -> int:
        if not self.reader_left:
            try:
                return self._stream.write(text)
            except BrokenPipeError:
                self._left()
        return len(text)

    def flush(self) -> None:
        if not self.reader_left:
            try:
                self._stream.flush()
            except BrokenPipeError:
                self._left()

    def _left(self) -> None:
        self.reader_left = True
        # What is still buffered, and the interpreter's last flush, go nowhere.
        with contextlib.suppress(AttributeError, OSError, ValueError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            try:
                os.dup2(devnull, self._stream.fileno())
            finally:
                os.close(devnull)

    def __getattr__(self, name):
        return getattr(self._stream, name)


def _main(argv: list) -> int:
    parser = build_parser(play_implied=_play_implied(argv))
    args = parser.parse_args(_with_default_command(argv))
    prog = _commands(parser)[args.command].prog
    try:
        args.refuse(args)
        report = args.run(args)
    except OptionError as exc:
        refuse(prog, str(exc))
    except OutOfMemory as exc:
        refuse(
            prog,
            f"argument --max-states: {args.max_states}: {exc}: take a lower --max-states, a "
            "larger --base-unit or a smaller --goal and --max-loss",
        )
    except OSError as exc:
        if exc.filename is None:
            raise
        refuse(prog, f"{str(exc.filename)!r}: {exc.strerror}")  # which the command did not name
    if interrupts.received():  # a Ctrl-C that the work swallowed still ends it
        raise KeyboardInterrupt
    from . import render

    print(render.json_text(report) if args.json else render.text(report), flush=True)
    return 0


# --- refusals: one function per command, each run once before anything is computed ----------


def _resolved_table(args):
    """The table's names as the catalogue spells them (refused when it lacks one): its Table."""
    args.casino, args.table, args.currency = options.resolve_table(
        args.casino, args.table, args.currency
    )
    return catalogue.find_table(args.casino, args.table)


def _amounts_of(args) -> tuple:
    return args.initial_balance, args.goal, args.max_loss


def refuse_play(args) -> None:
    """The amounts as the table plays them, then a recipient that would break the report's
    headers."""
    options.check_configuration(_resolved_table(args), args.base_unit, *_amounts_of(args))
    options.check_address("--to-addr", args.to_addr)
    if args.sessions is not None and args.sessions > options.MAX_SESSIONS:
        raise OptionError(
            "--sessions",
            args.sessions,
            f"at most {options.MAX_SESSIONS:,} sessions in one run (each keeps a folder of its "
            "records)",
        )
    if args.max_states is not None and args.sessions is None:
        raise OptionError(
            "--max-states",
            args.max_states,
            "only --sessions weighs sessions against the exact figures",
        )


def refuse_estimate(args) -> None:
    """The amounts as the table plays them, and as the offline progression plays them; then a
    simulation longer than --max-seconds."""
    table = _resolved_table(args)
    options.check_configuration(table, args.base_unit, *_amounts_of(args))
    options.check_configuration(None, args.base_unit, *_amounts_of(args))
    _refuse_long_simulation(args, [(args.base_unit, *_amounts_of(args))])


def _refuse_long_simulation(args, configurations) -> None:
    from . import duration

    seconds = duration.simulation_seconds(configurations)
    if seconds > args.max_seconds:
        raise OptionError(
            "--max-seconds",
            args.max_seconds,
            f"the module's simulation of these amounts takes about {duration.shown(seconds)} "
            f"({SESSIONS} sessions of {duration.spins_shown(configurations)} spins on average): "
            "raise --max-seconds to wait for it, or take a larger base unit or a smaller "
            "--goal and --max-loss",
        )


def refuse_optimal(args) -> None:
    """The amounts; the command chooses the base unit. Then the chart's name, if given."""
    options.check_configuration(_resolved_table(args), None, *_amounts_of(args))
    _refuse_chart_name(args)
    units = catalogue.base_units(args.casino, args.table, args.currency)
    _refuse_long_simulation(args, [(u, *_amounts_of(args)) for u in units])


def _refuse_chart_name(args) -> None:
    if args.chart is not None:  # a name the user gave
        options.check_chart_name("--chart", args.chart, args.force)


def refuse_odds(args) -> None:
    options.check_configuration(_resolved_table(args), args.base_unit, *_amounts_of(args))
    options.check_odds_sessions("--sessions", args.sessions)
    if args.bankroll is not None:
        options.check_bankroll("--bankroll", args.bankroll, args.max_loss)
    _refuse_chart_name(args)


def refuse_grid(args) -> None:
    """The chosen configuration, then every base unit and goal of the grid's lists."""
    table = _resolved_table(args)
    options.check_configuration(table, args.base_unit, *_amounts_of(args))
    for unit in args.base_units or ():
        options.check_configuration(
            table, unit, *_amounts_of(args), base_unit_option="--base-units"
        )
    for goal in args.goals or ():
        options.check_configuration(
            table, None, args.initial_balance, goal, args.max_loss, goal_option="--goals"
        )
    _refuse_chart_name(args)


# --- the commands ---------------------------------------------------------------------------------


def _table(args):
    from .commands import find_table

    return find_table(args.casino, args.table, args.currency)


def _amounts(args):
    from .reports import Amounts

    return Amounts(getattr(args, "base_unit", None), args.initial_balance, args.goal, args.max_loss)


def _play(args):
    from . import commands, render
    from .reports import PlaySettings

    settings = PlaySettings(
        table=_table(args),
        amounts=_amounts(args),
        seed=args.seed,
        live_stats=args.live_stats,
        to_addr=args.to_addr,
        out=args.out,
        virtual_clock=not args.real_time,
    )
    if args.sessions is not None:
        return commands.run_play_sessions(
            settings,
            args.sessions,
            spin_log=render.spin_log,
            summary=lambda report: (render.text(report), render.json_text(report)),
            max_states=LIVE_MAX_STATES if args.max_states is None else args.max_states,
            progress=args.progress,
        )
    if args.json or args.quiet:
        return commands.run_play(settings, spin_log=render.spin_log, progress=args.progress)

    # One write per line, so that Ctrl-C never cuts a line from its end.
    def ready(settings, folder, registration):
        sys.stdout.write(render.play_opening(settings, folder, registration) + "\n")
        sys.stdout.flush()

    def spun(spin):
        sys.stdout.write(render.spin_line(spin) + "\n")
        sys.stdout.flush()

    return commands.run_play(
        settings, spin_log=render.spin_log, on_ready=ready, on_spin=spun, progress=args.progress
    )


def _estimate(args):
    from . import commands

    return commands.run_estimate(
        _table(args),
        _amounts(args),
        seed=args.seed,
        max_states=args.max_states,
        username=args.username,
        progress=args.progress,
        echo=_echo(args),
    )


def _optimal(args):
    from . import commands

    return commands.run_optimal(
        _table(args),
        _amounts(args),
        seed=args.seed,
        username=args.username,
        chart=args.chart,
        max_states=args.max_states,
        progress=args.progress,
        echo=_echo(args),
    )


def _echo(args):
    """Where the module's own lines go as it prints them: standard output, but not into JSON."""
    return None if args.json else sys.stdout


def _odds(args):
    from . import commands

    return commands.run_odds(
        _table(args),
        _amounts(args),
        max_states=args.max_states,
        progress=args.progress,
        sessions=args.sessions,
        bankroll=args.bankroll,
        chart=args.chart,
    )


def _grid(args):
    from . import commands

    return commands.run_grid(
        _table(args),
        _amounts(args),
        base_units=args.base_units,
        goals=args.goals,
        chart=args.chart,
        progress=args.progress,
    )


def amount_list(text: str) -> list:
    """Amounts separated by commas, each as --base-unit takes one."""
    parts = [part.strip() for part in text.split(",")]
    if not any(parts):
        raise argparse.ArgumentTypeError(f"no amounts in {text!r}")
    if not all(parts):
        raise argparse.ArgumentTypeError(f"an empty amount between commas in {text!r}")
    values = []
    for part in parts:
        value = options.amount(part)
        if value in values:  # 5 and 5.0 too: the same row twice
            raise argparse.ArgumentTypeError(f"{part} twice in {text!r}: each amount once")
        values.append(value)
    return values
