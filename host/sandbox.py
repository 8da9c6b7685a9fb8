"""Sandbox: runs the Tall Heron callables against the emulated host, never a real table.

    optimal (also: play)   the base unit with the best success percentage at one emulated table

Run it through `./run play [ARGS]`, which builds the modules first; `--help` lists the options.
"""

import argparse
import math
import os
import sys

# The emulated host must come first, ahead of the real pyautogui installed in the environment.
HOST_DIR = os.path.dirname(os.path.abspath(__file__))
if sys.path[:1] != [HOST_DIR]:
    sys.path.insert(0, HOST_DIR)

import emulated_host  # noqa: E402
from emulated_host import catalogue  # noqa: E402

DEFAULT_SEED = 2024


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


def add_table_arguments(parser: argparse.ArgumentParser) -> None:
    casino, table, currency = catalogue.DEFAULT_TABLE
    parser.add_argument("--casino", default=casino, help=f"emulated casino (default: {casino})")
    parser.add_argument("--table", default=table, help=f"table at that casino (default: {table})")
    parser.add_argument("--currency", default=currency, help=f"currency (default: {currency})")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help=f"seed of the emulated wheels (default: {DEFAULT_SEED})")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="sandbox", description="Run the Tall Heron strategy against the emulated host."
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    optimal = commands.add_parser(
        "optimal", aliases=["play"],
        help="choose the best base unit for one emulated table",
        description="Score every base unit the table offers over 10000 simulated sessions each "
                    "and print the best one with its success percentage.",
    )
    add_table_arguments(optimal)
    optimal.add_argument("--initial-balance", type=amount, default=100,
                         help="starting balance (default: 100)")
    optimal.add_argument("--goal", type=amount, default=20, help="profit sought (default: 20)")
    optimal.add_argument("--max-loss", type=amount, default=50,
                         help="loss allowed (default: 50)")
    optimal.add_argument("--username", default="sandbox", help="player name handed to the module")
    optimal.set_defaults(run=run_optimal)
    return parser


def import_strategy():
    try:
        import Tall_Heron
    except ModuleNotFoundError as exc:
        if exc.name != "Tall_Heron":
            raise
        sys.exit("sandbox: the Tall_Heron module is not built; run ./run build first")
    return Tall_Heron


def start_host(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    try:
        emulated_host.reset(
            seed=args.seed,
            table=(args.casino, args.table, args.currency),
            initial_balance=getattr(args, "initial_balance", 100),
        )
    except emulated_host.UnknownName as exc:
        parser.error(str(exc))


def run_optimal(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    start_host(parser, args)
    strategy = import_strategy()
    unit, percentage = strategy.Tall_Heron_Optimal_Base_Unit(
        args.casino, args.table, args.currency,
        args.initial_balance, args.goal, args.max_loss, args.username,
    )
    print(f"Optimal base unit at {args.casino}, {args.table}: {unit} {args.currency}")
    print(f"Success percentage: {percentage:.2f}% of 10000 simulated sessions reach the goal")
    return 0


def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    return args.run(parser, args)


if __name__ == "__main__":
    sys.exit(main())
