"""The simulator's benchmark: nanoseconds per spin of Tall_Heron_Simulator against the naive floor,
the bare call of the wheel, the same session in plain Python (model/offline.py, the rules' own
offline session) and that same Python file compiled by Cython, with the ratios of the performance
targets and the memory figures. Run by `./run bench`.

Every figure of a row comes from blocks of the same work timed back to back in one process, in an
order that rotates at each repetition; a ratio is the median over the repetitions of the ratio
within each one, so a shared, drifting machine moves both sides of a ratio alike. (A harness that
runs each benchmark in its own worker processes, minutes apart, would not pair them.) The wheel is
reset before every block, so every implementation plays exactly the same spins; a counted run
first checks that ours, plain Python and Cython play the same number of spins and give the same
answers.

Parts run in fresh interpreters of their own: the fresh-lookup variant of ours (every dict watcher
of that process is taken before its first session, so the simulator keeps the fresh lookups) and
the memory figures (peak RSS of a process that starts clean).
"""

import argparse
import collections
import gc
import itertools
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD = ROOT / "build" / "bench"
PEER_SOURCE = ROOT / "model" / "offline.py"
PEER_MODULE = "offline_session_cython"

CONFIGS = [
    ("int", (1, 100, 20, 50)),
    ("float", (0.5, 200.0, 10.0, 60.0)),
    ("long", (1, 1000, 300, 255)),  # 300 base units to win, eight doubled stakes to lose
]
WHEELS = ["Python", "C"]
SEED = 20240521
DRAWS = 65537  # the C wheel's pre-drawn results
REPETITION = 10000  # sessions in one percentage
MAX_PCT_PAIRS = 61

# Targets: (limit for the Python wheel, limit for the C wheel); None where the target sets none.
T1 = (1.05, 1.15)  # ours / naive floor, at most (also with fresh lookups)
T2 = (None, 0.60)  # ours / naive floor, at most
T3_PYTHON = (1.25, 5.0)  # plain Python / ours, at least
T3_CYTHON = (1.50, 5.0)  # Cython / ours, at least
T4 = (1.02, 1.02)  # one percentage / 10000 direct simulator calls, at most
MEMORY_SLACK_KIB = 64  # peak RSS growth still counted as flat (page granularity, allocator slack)


def spin_wheel():
    """The Python-level wheel, as a host writes one."""
    return random.randint(0, 36)


# ---------------------------------------------------------------------------------------------
# Building the benchmark's own extensions


def tool(name):
    found = shutil.which(name, path=str(Path(sys.executable).parent)) or shutil.which(name)
    if not found:
        sys.exit(f"bench: {name} not found (./run bench installs it into .venv)")
    return found


def build_helpers():
    """Cython compiles model/offline.py; CMake builds it and _bench_floor into build/bench."""
    BUILD.mkdir(parents=True, exist_ok=True)
    peer_c = BUILD / f"{PEER_MODULE}.c"
    quiet = dict(check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        [
            sys.executable,
            "-m",
            "cython",
            "-3",
            "--module-name",
            PEER_MODULE,
            "-o",
            str(peer_c),
            str(PEER_SOURCE),
        ],
        **quiet,
    )
    cmake = tool("cmake")
    configure = [
        cmake,
        "-S",
        str(BENCH),
        "-B",
        str(BUILD),
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DPEER_C={peer_c}",
        f"-DPEER_MODULE={PEER_MODULE}",
    ]
    ninja = shutil.which("ninja", path=str(Path(sys.executable).parent))
    if ninja and not (BUILD / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(configure, **quiet)
    subprocess.run([cmake, "--build", str(BUILD), "--config", "Release"], **quiet)


def import_everything():
    """The emulated host first on sys.path, then the benchmark's extensions and peers."""
    for path in (BUILD / "Release", BUILD, ROOT, ROOT / "host"):
        sys.path.insert(0, str(path))
    import _bench_floor
    import offline_session_cython
    import Percentages
    import Tall_Heron

    from model import offline

    if not offline_session_cython.__file__.endswith((".so", ".pyd")):
        sys.exit("bench: the Cython peer was not built")
    return types.SimpleNamespace(
        Percentages=Percentages,
        Tall_Heron=Tall_Heron,
        floor=_bench_floor,
        python=offline,
        cython=offline_session_cython,
    )


# ---------------------------------------------------------------------------------------------
# Wheels and measurements


class Wheel:
    """Resets the host's wheel to the same start before every block."""

    def __init__(self, kind, percentages):
        self.kind = kind
        self.percentages = percentages
        rng = random.Random(SEED)
        self.draws = [rng.randint(0, 36) for _ in range(DRAWS)]

    def reset(self):
        if self.kind == "Python":
            random.seed(SEED)
            fn = spin_wheel
        else:
            cycle = itertools.cycle(self.draws)
            collections.deque(itertools.islice(cycle, DRAWS), 0)  # past the cycle's first pass
            fn = cycle.__next__
        self.percentages.spin_wheel = fn
        return fn

    def reset_counting(self):
        fn = self.reset()
        counter = itertools.count()

        def counted():
            next(counter)
            return fn()

        self.percentages.spin_wheel = counted
        return lambda: next(counter)


def timed(call, *args):
    """Nanoseconds of one call, with the cyclic collector paused."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        result = call(*args)
        elapsed = time.perf_counter_ns() - start
    finally:
        if enabled:
            gc.enable()
    return elapsed, result


def count_spins(m, wheel, fn, config, sessions):
    """Spins and "yes" answers of `sessions` sessions of fn on the wheel from its start."""
    spins = wheel.reset_counting()
    yes = m.floor.drive(fn, config, sessions)
    return spins(), yes


def measure_row(m, wheel, config, args, fresh_only=False):
    """Per-repetition figures of one configuration and wheel: ns/spin and the percentage's time.
    The Python wheel costs some twenty times the C one a spin: its blocks are a fifth as long and
    twice as many, so that a burst of load elsewhere spoils fewer pairs."""
    block_spins, reps = args.block_spins, args.reps
    if wheel.kind == "Python":
        block_spins, reps = block_spins // 5, reps * 2
    th = m.Tall_Heron
    sim = th.Tall_Heron_Simulator
    spins_10k, yes_10k = count_spins(m, wheel, sim, config, REPETITION)
    per_session = spins_10k / REPETITION
    sessions = max(1, round(block_spins / per_session))
    spins, yes = count_spins(m, wheel, sim, config, sessions)
    row = {"spins_per_percentage": spins_10k, "sessions": sessions, "spins": spins}

    if fresh_only:
        blocks = {
            "fresh": lambda: m.floor.drive(sim, config, sessions),
            "floor": lambda: m.floor.naive_floor(vars(th), "Percentages", "spin_wheel", spins),
        }
    else:
        # The peers take the wheel as their first argument: the host's module, on which every spin
        # looks spin_wheel up afresh, as a global lookup would find it.
        peer_args = (m.Percentages, *config)
        for peer in ("python", "cython"):
            session = getattr(m, peer).simulator_session
            counted = count_spins(m, wheel, session, peer_args, sessions)
            if counted != (spins, yes):
                sys.exit(
                    f"bench: {peer} played {counted}, ours {(spins, yes)}: not the same session"
                )
        blocks = {
            "ours": lambda: m.floor.drive(sim, config, sessions),
            "floor": lambda: m.floor.naive_floor(vars(th), "Percentages", "spin_wheel", spins),
            "bare": lambda: m.floor.bare_call(m.Percentages.spin_wheel, spins),
            "python": lambda: m.floor.drive(m.python.simulator_session, peer_args, sessions),
            "cython": lambda: m.floor.drive(m.cython.simulator_session, peer_args, sessions),
        }
    times = {name: [] for name in blocks}
    order = list(blocks)
    for rep in range(reps):
        for name in order[rep % len(order) :] + order[: rep % len(order)]:
            wheel.reset()
            times[name].append(timed(blocks[name])[0])
    row["ns"] = {name: [t / spins for t in ts] for name, ts in times.items()}

    if not fresh_only:
        pct, direct = [], []
        pairs, started = args.pct_reps, time.perf_counter()
        rep = 0
        while rep < pairs:
            pair = [
                ("pct", lambda: th.Tall_Heron_Percentage(*config, "bench", True)),
                ("direct", lambda: m.floor.drive(sim, config, REPETITION)),
            ]
            for name, block in pair if rep % 2 == 0 else pair[::-1]:
                wheel.reset()
                elapsed, result = timed(block)
                if name == "pct":
                    pct.append(elapsed)
                    if result != yes_10k * 100 / REPETITION:
                        sys.exit(f"bench: percentage {result}, direct sessions {yes_10k} yes")
                else:
                    direct.append(elapsed)
            rep += 1
            if rep == 1:  # as many more pairs as the time allows, within bounds
                budget = args.pct_seconds / (time.perf_counter() - started)
                pairs = max(args.pct_reps, min(MAX_PCT_PAIRS, int(budget)))
        row["pct_ns"], row["direct_ns"] = pct, direct
    return row


def ratios(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def quartiles(a, b):
    """The first and third quartiles of the per-repetition ratios: how far the run scattered."""
    each = [x / y for x, y in zip(a, b)]
    if len(each) < 2:
        return each[0], each[0]
    q = statistics.quantiles(each, n=4)
    return q[0], q[2]


# ---------------------------------------------------------------------------------------------
# Memory: peak RSS of this process


def peak_rss_kib():
    if sys.platform == "win32":
        import ctypes
        from ctypes import wintypes

        class Counters(ctypes.Structure):
            _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
                (name, ctypes.c_size_t)
                for name in (
                    "PeakWorkingSetSize",
                    "WorkingSetSize",
                    "QuotaPeakPagedPoolUsage",
                    "QuotaPagedPoolUsage",
                    "QuotaPeakNonPagedPoolUsage",
                    "QuotaNonPagedPoolUsage",
                    "PagefileUsage",
                    "PeakPagefileUsage",
                )
            ]

        counters = Counters()
        counters.cb = ctypes.sizeof(counters)
        process = ctypes.windll.kernel32.GetCurrentProcess()
        ctypes.windll.psapi.GetProcessMemoryInfo(process, ctypes.byref(counters), counters.cb)
        return counters.PeakWorkingSetSize // 1024
    import resource

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak // 1024 if sys.platform == "darwin" else peak  # bytes there, KiB elsewhere


def memory_figures(m, percentages):
    name, config = CONFIGS[0]
    th = m.Tall_Heron
    figures = {"config": name}
    for kind in WHEELS:
        wheel = Wheel(kind, m.Percentages)
        spins, _ = count_spins(m, wheel, th.Tall_Heron_Simulator, config, 1000)
        sessions = round(1_000_000 / (spins / 1000))
        wheel.reset()
        m.floor.drive(th.Tall_Heron_Simulator, config, 1)
        first = peak_rss_kib()
        m.floor.drive(th.Tall_Heron_Simulator, config, sessions)
        figures[f"{kind} wheel: after the first session"] = first
        figures[f"{kind} wheel: after a million spins"] = peak_rss_kib()
    wheel = Wheel("C", m.Percentages)
    wheel.reset()
    th.Tall_Heron_Percentage(*config, "bench", True)
    figures["C wheel: after the first percentage"] = peak_rss_kib()
    for _ in range(percentages - 1):
        th.Tall_Heron_Percentage(*config, "bench", True)
    figures[f"C wheel: after {percentages} percentages"] = peak_rss_kib()
    return figures


# ---------------------------------------------------------------------------------------------
# The run


def child(flag, args):
    """This script in a fresh interpreter with one internal part; returns what it printed."""
    command = [
        sys.executable,
        __file__,
        flag,
        "--reps",
        str(args.reps),
        "--block-spins",
        str(args.block_spins),
        "--percentages",
        str(args.percentages),
    ]
    done = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(done.stdout)


def fmt(x, digits=1):
    return f"{x:.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=21, help="repetitions of every block")
    parser.add_argument(
        "--pct-reps",
        type=int,
        default=11,
        help="pairs of a percentage and its direct sessions, at least",
    )
    parser.add_argument(
        "--pct-seconds",
        type=float,
        default=5.0,
        help="time for more such pairs, per configuration and wheel",
    )
    parser.add_argument("--block-spins", type=int, default=200_000, help="spins in one block")
    parser.add_argument(
        "--percentages", type=int, default=1000, help="percentages of the memory figures"
    )
    parser.add_argument("--quick", action="store_true", help="a short run, to see that it works")
    parser.add_argument("--fresh-lookups", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--memory", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick:
        args.reps, args.pct_reps, args.block_spins, args.percentages = 3, 1, 20_000, 20
        args.pct_seconds = 0.0

    if args.fresh_lookups:
        sys.path.insert(0, str(BUILD))
        import _bench_floor

        _bench_floor.take_all_dict_watchers()  # before Tall_Heron's first session
        m = import_everything()
        rows = [
            measure_row(m, Wheel(kind, m.Percentages), config, args, fresh_only=True)
            for _, config in CONFIGS
            for kind in WHEELS
        ]
        print(json.dumps(rows))
        return
    if args.memory:
        m = import_everything()
        print(json.dumps(memory_figures(m, args.percentages)))
        return

    build_helpers()
    m = import_everything()
    print(
        f"Python {sys.version.split()[0]} on {sys.platform}, {os.cpu_count()} CPUs; "
        f"{args.reps} repetitions of {args.block_spins} spins a block with the C wheel "
        f"(twice as many, a fifth as long, with the Python wheel), at least {args.pct_reps} "
        f"pairs of percentages",
        flush=True,
    )
    rows = []
    for name, config in CONFIGS:
        for kind in WHEELS:
            row = measure_row(m, Wheel(kind, m.Percentages), config, args)
            row.update(name=name, config=config, wheel=kind)
            rows.append(row)
            print(f"  measured {name} amounts {config}, {kind} wheel", file=sys.stderr, flush=True)
    fresh = child("--fresh-lookups", args)
    print("  measured the fresh lookups", file=sys.stderr, flush=True)
    memory = child("--memory", args)

    report(rows, fresh, memory)


# (label, column, text, (limit with the Python wheel, limit with the C wheel), at most?)
TARGETS = [
    ("T1", "o/fl", "ours / naive floor", T1, True),
    (
        "T1 fresh",
        "fr/fl",
        "the same with no dict watcher free (fresh lookups) / naive floor",
        T1,
        True,
    ),
    ("T2", "o/fl", "ours / naive floor, the lookups kept under the dict watcher", T2, True),
    ("T3 python", "py/o", "plain Python / ours", T3_PYTHON, False),
    ("T3 cython", "cy/o", "Cython / ours", T3_CYTHON, False),
    ("T4", "pct", "a percentage / 10000 direct simulator calls", T4, True),
]


def report(rows, fresh, memory):
    columns = ["o/fl", "fr/fl", "py/o", "cy/o", "pct"]
    head = (
        f"{'config':<6} {'wheel':<6} {'ours':>7} {'fresh':>7} {'floor':>7} {'bare':>7} "
        f"{'python':>7} {'cython':>7} |"
        + "".join(f" {c:>6}" for c in columns)
        + f" | {'spins/pct':>9}"
    )
    print()
    print("ns per spin (medians of the repetitions); ratios: medians of the per-repetition ratios")
    print(head)
    print("-" * len(head))
    outcome = {label: [] for label, *_ in TARGETS}
    for row, fr in zip(rows, fresh):
        w = WHEELS.index(row["wheel"])
        ns = row["ns"]
        value = {
            "o/fl": ratios(ns["ours"], ns["floor"]),
            "fr/fl": ratios(fr["ns"]["fresh"], fr["ns"]["floor"]),
            "py/o": ratios(ns["python"], ns["ours"]),
            "cy/o": ratios(ns["cython"], ns["ours"]),
            "pct": ratios(row["pct_ns"], row["direct_ns"]),
        }
        ceiling = {
            "py/o": ratios(ns["python"], ns["bare"]),
            "cy/o": ratios(ns["cython"], ns["bare"]),
        }
        pairs = {
            "o/fl": (ns["ours"], ns["floor"]),
            "fr/fl": (fr["ns"]["fresh"], fr["ns"]["floor"]),
            "py/o": (ns["python"], ns["ours"]),
            "cy/o": (ns["cython"], ns["ours"]),
            "pct": (row["pct_ns"], row["direct_ns"]),
        }
        missed = set()
        for label, column, _, limits, at_most in TARGETS:
            limit = limits[w]
            if limit is None:
                continue
            v = value[column]
            met = v <= limit if at_most else v >= limit
            if not met:
                missed.add(column)
            low, high = quartiles(*pairs[column])
            note = f" (quartiles {fmt(low, 3)} to {fmt(high, 3)}"
            if column in ceiling:
                note += f"; the bare call alone: {fmt(ceiling[column], 3)}"
            note += ")"
            outcome[label].append((f"{row['name']}/{row['wheel']}", v, met, note))
        med = {k: statistics.median(v) for k, v in ns.items()}
        cells = "".join(f" {fmt(value[c], 2) + ('!' if c in missed else ''):>6}" for c in columns)
        print(
            f"{row['name']:<6} {row['wheel']:<6} {fmt(med['ours']):>7} "
            f"{fmt(statistics.median(fr['ns']['fresh'])):>7} {fmt(med['floor']):>7} "
            f"{fmt(med['bare']):>7} {fmt(med['python']):>7} {fmt(med['cython']):>7} |"
            f"{cells} | {row['spins_per_percentage']:>9}"
        )
    print()
    print("configurations: " + "; ".join(f"{n} {c}" for n, c in CONFIGS))
    print(
        "ours: Tall_Heron_Simulator; fresh: the same in a process whose dict watchers are all "
        "taken; floor: the naive floor; bare: the wheel's call alone; python, cython: "
        "model/offline.py as it is and compiled by Cython; ! marks a missed target"
    )
    print()
    print("targets, limits with the Python wheel / the C wheel:")
    all_met = True
    for label, _, text, limits, at_most in TARGETS:
        shown = " / ".join("-" if x is None else str(x) for x in limits)
        misses = [f"{where} {fmt(v, 3)}{note}" for where, v, met, note in outcome[label] if not met]
        all_met &= not misses
        sense = "at most" if at_most else "at least"
        print(
            f"  {label:<9} {text}, {sense} {shown}: "
            + ("met" if not misses else "MISSED: " + "; ".join(misses))
        )

    print()
    print(f"memory, peak RSS in KiB ({memory.pop('config')} amounts):")
    baseline, growths = None, []
    for label, kib in memory.items():
        print(f"  {label:<45} {kib:>9}")
        if label.endswith(("after the first session", "after the first percentage")):
            baseline = kib
        else:
            growths.append((label, kib - baseline))
    flat = all(g <= MEMORY_SLACK_KIB for _, g in growths)
    all_met &= flat
    print(
        f"  T5        peak RSS flat (at most {MEMORY_SLACK_KIB} KiB above the first): "
        + ("met" if flat else "MISSED")
        + "; "
        + "; ".join(f"{label} +{g} KiB" for label, g in growths)
    )
    print()
    print("every target met" if all_met else "some targets missed")


if __name__ == "__main__":
    main()
