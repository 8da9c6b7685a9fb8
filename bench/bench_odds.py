"""The odds benchmark: how the live session's outcome computation grows with its states, route by
route, and the configurations a player picks. Run by `./run bench odds`.

Every figure comes from a fresh interpreter of its own (a worker), so that its peak memory is
that computation's alone: the peak resident set of the worker, and beside it the part above the
worker's resident set just before the computation (the interpreter, numpy and scipy). The exact
rationals run only where they finish in seconds; the floating-point route runs everywhere.
"""

import argparse
import json
import math
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

# La Partage at base unit 0.01: zeros leave balances of every cent, the largest state spaces.
LADDER = [
    (0.01, 5, 0.5, 1),
    (0.01, 10, 1, 3),
    (0.01, 20, 3, 10),
    (0.01, 100, 10, 50),
    (0.01, 100, 50, 100),
    (0.01, 500, 100, 500),
    (0.01, 1000, 100, 990),  # just under the default --max-states of 2,000,000
]
LADDER_TABLE = "Salon Rouge"
EXACT_UP_TO = 5000  # states; the exact rationals take about a second there and grow fast
TABLES = ["Riverside Roulette", "Salon Rouge", "Instant Roulette", "Grand Roulette"]
PLAYER = [(0.01, 100, 10, 50), (0.05, 100, 100, 100)]
ISSUE = [
    ("Salon Rouge", (0.2, 100, 10, 50)),
    ("Salon Rouge", (0.1, 100, 10, 50)),
    ("Salon Rouge", (0.1, 100, 20, 50)),
    ("Salon Rouge", (0.05, 100, 10, 50)),
    ("Salon Rouge", (0.01, 100, 10, 50)),
    ("Riverside Roulette", (0.01, 100, 10, 50)),
]


def _table(name):
    import emulated_host  # noqa: F401  (puts the emulated host first on the path)
    from emulated_host import catalogue

    casino = "Northgate Casino" if name == "Grand Roulette" else "Harbour Lights Casino"
    return catalogue.find_table(casino, name)


def worker(route, table_name, amounts) -> dict:
    """One computation in this process: its time, states and memory."""
    # What the float route imports at its first grid, loaded before the clock starts, as the
    # resident set before the computation counts it: the interpreter, numpy and scipy.
    import sandbox_elimination  # noqa: F401
    import scipy.sparse.csgraph  # noqa: F401
    import scipy.sparse.linalg  # noqa: F401

    import sandbox  # noqa: F401
    from sandbox import (
        exact_live,
        fast_live,
        solver,
    )

    table = _table(table_name)
    kwargs = {"max_color": table.colour_limit, "la_partage": table.la_partage}
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    if route == "exact":
        odds = exact_live.live_odds(*amounts, **kwargs, max_states=10**7)
        states = odds.states
    elif route == "float":
        odds = fast_live.float_odds(*amounts, **kwargs, max_states=10**7)
        states = odds.states
    elif route == "phases":
        return phases(table, amounts)
    elif route == "solves":
        return solves(table, amounts)
    elif route in ("limit", "limit in numpy"):  # the best any system can do; amounts: no unit
        from sandbox import limit

        where = {"chips": table.chips, **kwargs}
        native = route == "limit"
        best = limit.best_chance(*amounts, **where, max_states=10**7, native=native)
        states = {"balances": best.states, "policies": best.iterations}
    elif route == "one by one":  # the offline figure without its lattices
        from sandbox import exact_offline

        unlimited = {"max_states": 10**12, "max_single_states": 10**12}
        states = exact_offline.float_masses(*amounts, **unlimited, shortcut=False).states
    else:  # the offline figure
        try:
            states = solver.offline_odds(*amounts).states
        except solver.OfflineTooLarge:
            states = None  # beyond its limit: the sandbox says so and leaves it out
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {
        "states": states,
        "seconds": seconds,
        "peak_mb": peak / 1024,
        "above_mb": (peak - before) / 1024,
    }


def phases(table, amounts) -> dict:
    """The odds command's computations one after the other, each timed: the grid laid out and
    searched, the system of equations, the elimination, the error bounds, the offline figure;
    and the peak resident set."""
    from sandbox import fast_bound, fast_elimination, fast_grid, solver
    from sandbox.money import LIVE_MAX_STATES, MoneyProcess

    times = {}
    start = time.perf_counter()
    money = MoneyProcess(*amounts, table.colour_limit, table.la_partage)
    grid = fast_grid.Grid(money, LIVE_MAX_STATES)
    times["grid"] = time.perf_counter() - start
    mark = time.perf_counter()
    system = grid.system()
    times["system"] = time.perf_counter() - mark
    mark = time.perf_counter()
    values = fast_elimination.solve(system)
    times["solve"] = time.perf_counter() - mark
    mark = time.perf_counter()
    fast_bound.error_bounds(system, values)
    times["bounds"] = time.perf_counter() - mark
    mark = time.perf_counter()
    try:
        odds = solver.offline_odds(*amounts)
        offline = (
            f"{float(odds.probability):.6%} within {float(odds.probability_bound):.1e}, "
            f"{odds.method}, {odds.states} progressions"
        )
    except solver.OfflineTooLarge as exc:
        offline = f"left out ({exc})"
    times["offline"] = time.perf_counter() - mark
    times["total"] = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return {"states": grid.states, "times": times, "offline": offline, "peak_mb": peak}


def solves(table, amounts) -> dict:
    """The elimination of one grid in this process, in one native call and with its loop over
    the chains in numpy (the reference it is tested against): each the faster of two runs, so
    that neither pays alone for the first touch of its memory."""
    from sandbox import fast_elimination, fast_grid, fast_reference
    from sandbox.money import LIVE_MAX_STATES, MoneyProcess

    money = MoneyProcess(*amounts, table.colour_limit, table.la_partage)
    system = fast_grid.Grid(money, LIVE_MAX_STATES).system()
    times = {"native": math.inf, "numpy": math.inf}
    for _ in range(2):
        for name, solve in (
            ("native", fast_elimination.solve),
            ("numpy", fast_reference.solve_in_numpy),
        ):
            start = time.perf_counter()
            solve(system)
            times[name] = min(times[name], time.perf_counter() - start)
    return times


# About 2,000,000 live states, each with a float session offline of 10,000 progressions: the
# first is refused by the sandbox (Salon Rouge's chips cannot make 0.01), so its figures are
# the solver's alone; the second plays, and is also timed through the command.
DIRECT = ("Salon Rouge", (0.01, 1000, 100, 990))
PLAYABLE = ("Salon Rouge", (0.2, 9000, 2000, 8990))
TARGET_SECONDS = 10.0


def end_to_end(quick=False):
    for table, amounts in (DIRECT, PLAYABLE):
        r = run_worker("phases", table, amounts)
        print(
            f"The odds command's computations at {table} {_amounts_text(amounts)} "
            f"({r['states']} states), phase by phase"
        )
        for name, seconds in r["times"].items():
            print(f"  {name:<10}{seconds:>8.2f}s")
        total = r["times"]["total"]
        print(f"  {'of 10 s':<10}{total / TARGET_SECONDS:>8.2f}   (total over the target)")
        print(f"  {'peak':<10}{r['peak_mb']:>7.0f}MB")
        print(f"  offline figure: {r['offline']}")
        if not quick:
            both = run_worker("solves", table, amounts)
            print(
                f"  solve with its loop over the chains in numpy (the reference): "
                f"{both['numpy']:.2f}s, {both['numpy'] / both['native']:.1f} times as long as "
                f"the native loop's {both['native']:.2f}s"
            )
            one_by_one = run_worker("one by one", table, amounts)
            print(
                f"  offline without lattices (every balance stepped): "
                f"{one_by_one['seconds']:.2f}s, {one_by_one['seconds'] / r['times']['offline']:.1f}"
                f" times as long"
            )
        sys.stdout.flush()
    seconds, peak = command(*PLAYABLE)
    table, amounts = PLAYABLE
    print(f"`./run play odds` at {table} {_amounts_text(amounts)}, start to end")
    print(f"  {'total':<10}{seconds:>8.2f}s   (the flat baseline and the output included)")
    print(f"  {'of 10 s':<10}{seconds / TARGET_SECONDS:>8.2f}")
    print(f"  {'peak':<10}{peak:>7.0f}MB")
    sys.stdout.flush()


def command(table, amounts):
    """The sandbox's odds command in a process of its own: its wall time and peak memory."""
    base_unit, initial_balance, goal, max_loss = (str(a) for a in amounts)
    argv = [sys.executable, "-P", "-m", "sandbox", "odds", "--table", table, "--base-unit"]
    argv += [base_unit, "--initial-balance", initial_balance, "--goal", goal, "--max-loss"]
    argv += [max_loss, "--json"]
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    error = child.stderr.read().decode()
    child.stderr.close()
    if child.returncode:
        raise SystemExit(f"the odds command failed ({child.returncode}): {error}")
    return seconds, usage.ru_maxrss / 1024


def run_worker(route, table, amounts) -> dict:
    done = subprocess.run(
        [sys.executable, __file__, "--worker", route, table, json.dumps(list(amounts))],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


def _amounts_text(amounts):
    return " ".join(str(a) for a in amounts)


def ladder():
    print(
        f"Live odds against the states ({LADDER_TABLE}, La Partage; base unit, initial "
        f"balance, goal, loss limit)"
    )
    print(
        f"{'amounts':<24}{'states':>10}  {'route':<16}{'time':>9}{'per state':>12}"
        f"{'peak':>9}{'above':>9}"
    )
    for amounts in LADDER:
        fast = run_worker("float", LADDER_TABLE, amounts)
        rows = [("floating point", fast)]
        if fast["states"] <= EXACT_UP_TO:
            rows.insert(0, ("exact rationals", run_worker("exact", LADDER_TABLE, amounts)))
        for route, r in rows:
            print(
                f"{_amounts_text(amounts):<24}{r['states']:>10}  {route:<16}"
                f"{r['seconds']:>8.2f}s{1e6 * r['seconds'] / max(r['states'], 1):>10.2f}us"
                f"{r['peak_mb']:>7.0f}MB{r['above_mb']:>7.0f}MB"
            )
        sys.stdout.flush()


def configurations(title, cases):
    print(title)
    print(
        f"{'table':<20}{'amounts':<20}{'states':>9}{'live':>9}{'peak':>8}{'offline':>10}{'peak':>8}"
    )
    for table, amounts in cases:
        live = run_worker("float", table, amounts)
        offline = run_worker("offline", table, amounts)
        left_out = "  (offline figure beyond its limit)" if offline["states"] is None else ""
        print(
            f"{table:<20}{_amounts_text(amounts):<20}{live['states']:>9}"
            f"{live['seconds']:>8.2f}s{live['peak_mb']:>6.0f}MB"
            f"{offline['seconds']:>9.2f}s{offline['peak_mb']:>6.0f}MB{left_out}"
        )
        sys.stdout.flush()


# The best any system can do, at 60,000 balances (bold play at 0.10 chips; La Partage, whose
# optimum strays from bold play, policy after policy), at 600,000 and at 2,000,000, the most.
# Beside the first and the third, the same in numpy (the reference: seconds there, minutes for
# the second).
LIMITS = [
    ("Riverside Roulette", (10000, 1000, 5000), True),
    ("Salon Rouge", (10000, 1000, 5000), False),
    ("Instant Roulette", (3000, 300, 3000), True),
    ("Riverside Roulette", (100000, 10000, 50000), False),
    ("Riverside Roulette", (300000, 20000, 180000), False),
]


def limits(quick=False):
    print("The best any system can do (initial balance, goal, loss limit), native loops")
    print(f"{'table':<20}{'amounts':<20}{'balances':>9}{'policies':>9}{'time':>9}{'peak':>8}")
    for table, amounts, reference in LIMITS:
        r = run_worker("limit", table, amounts)
        line = (
            f"{table:<20}{_amounts_text(amounts):<20}{r['states']['balances']:>9}"
            f"{r['states']['policies']:>9}{r['seconds']:>8.2f}s{r['peak_mb']:>6.0f}MB"
        )
        if reference and not quick:
            numpy = run_worker("limit in numpy", table, amounts)
            line += f"  numpy {numpy['seconds']:.2f}s, {numpy['seconds'] / r['seconds']:.1f}x"
        print(line)
        sys.stdout.flush()


STARTUP_RUNS = 7


def _median_seconds(command, cwd) -> float:
    env = {**os.environ, "PYTHONPATH": str(ROOT)}
    times = []
    for _ in range(STARTUP_RUNS):
        start = time.perf_counter()
        subprocess.run(command, cwd=cwd, env=env, capture_output=True, check=True)
        times.append(time.perf_counter() - start)
    return sorted(times)[len(times) // 2]


def startup():
    """How soon `./run play --help` answers when nothing changed, against the sandbox's own
    --help started directly (the interpreter and the command line alone): what ./run adds."""
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        through_run = _median_seconds([str(ROOT / "run"), "play", "--help"], folder)
        direct = _median_seconds([sys.executable, "-P", "-m", "sandbox", "--help"], folder)
    print(f"Start-up, nothing changed (median of {STARTUP_RUNS} runs)")
    print(f"{'./run play --help':<36}{through_run:>8.2f}s")
    print(f"{'python -m sandbox --help':<36}{direct:>8.2f}s")
    print(f"{'ratio':<36}{through_run / direct:>8.2f}")
    sys.stdout.flush()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--worker", nargs=3, metavar=("ROUTE", "TABLE", "AMOUNTS"), help=argparse.SUPPRESS
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="without the configurations a player picks and the offline figure without lattices",
    )
    args = parser.parse_args(argv)
    if args.worker:
        route, table, amounts = args.worker
        print(json.dumps(worker(route, table, json.loads(amounts))))
        return 0
    startup()
    print()
    ladder()
    print()
    end_to_end(args.quick)
    print()
    limits(args.quick)
    if not args.quick:
        print()
        configurations(
            "The configurations a player picks (live odds and offline figure, each in "
            "a fresh process)",
            [(t, a) for a in PLAYER for t in TABLES],
        )
        print()
        configurations("The configurations of the first measurement", ISSUE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
