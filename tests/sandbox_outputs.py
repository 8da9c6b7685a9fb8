"""The sandbox's outputs, recorded: every command's text, its --json, the files it writes (the
session folder's records as text, every chart as a digest of its pixels) for the README's
examples and a set of configurations across the four tables. test_sandbox_outputs.py compares a
fresh run of each case with its record in tests/sandbox_outputs/, byte for byte.

A change that alters an output on purpose records the cases anew, and the diff shows what moved:

    .venv/bin/python tests/sandbox_outputs.py            # every case
    .venv/bin/python tests/sandbox_outputs.py odds-salon-rouge-0.2 play-default  # some of them

What varies from run to run is written as a placeholder: the scratch folder ("<tmp>"), the
session folder's time stamp ("<stamp>"), today's date in the session record ("<date>") and the
report's Date header. A play runs without a browser on its PATH (the page's screenshot is
Chromium's picture, not the sandbox's, and takes seconds), so its line says so.
"""

from __future__ import annotations

import datetime
import hashlib
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RECORDS = Path(__file__).resolve().parent / "sandbox_outputs"

# The commands that run the strategy module; odds, grid, help and refusals run Python code only.
STRATEGY_COMMANDS = ("play", "estimate", "optimal")

COMMANDS = ("play", "estimate", "optimal", "odds", "grid")
TABLES = {
    "riverside": "--table 'Riverside Roulette'",
    "riverside-gbp": "--table 'Riverside Roulette' --currency GBP",
    "salon-rouge": "--table 'Salon Rouge'",
    "instant": "--table 'Instant Roulette'",
    "grand": "--table 'Grand Roulette'",
}

# (table, base unit, initial balance, goal, loss limit): ints and floats, La Partage, the colour
# maximum within reach, a loss limit of the whole balance, a pause or none.
CONFIGURATIONS = [
    ("riverside", "1", "100", "10", "50"),
    ("riverside", "0.1", "100", "10", "50"),
    ("riverside", "0.5", "200", "25", "100"),
    ("riverside", "2.5", "100", "20", "90"),
    ("riverside", "10", "1000", "50", "990"),
    ("riverside-gbp", "0.2", "50", "5", "20"),
    ("salon-rouge", "0.2", "100", "20", "50"),
    ("salon-rouge", "1", "100", "10", "50"),
    ("salon-rouge", "0.4", "80", "8", "40"),
    ("salon-rouge", "5", "500", "50", "400"),
    ("salon-rouge", "1.2", "100", "30", "60"),
    ("instant", "100", "3000", "300", "3000"),
    ("instant", "1", "100", "10", "50"),
    ("instant", "0.5", "60", "6", "30"),
    ("instant", "2", "100", "15", "80"),
    ("instant", "0.1", "20", "2", "10"),
    ("grand", "1", "100", "10", "50"),
    ("grand", "5", "500", "100", "300"),
    ("grand", "25", "5000", "250", "4000"),
    ("grand", "2", "150", "30", "149"),
]


def _configuration_lines() -> dict:
    lines = {}
    for table, unit, balance, goal, loss in CONFIGURATIONS:
        amounts = f"--base-unit {unit} --initial-balance {balance} --goal {goal} --max-loss {loss}"
        for command in ("odds", "estimate", "play"):
            lines[f"{command}-{table}-{unit}-{balance}-{goal}-{loss}"] = (
                f"{command} {TABLES[table]} {amounts}"
            )
    return lines


# name -> the command line, as a shell would split it.
COMMAND_LINES = {
    # The README's examples.
    "play-default": "",
    "odds-salon-rouge-0.2": "odds --table 'Salon Rouge' --base-unit 0.2 --goal 20",
    "odds-instant-100": "odds --table 'Instant Roulette' --base-unit 100 --initial-balance 3000 "
    "--goal 300 --max-loss 3000",
    "grid-small": "grid --base-units 0.5,1,2 --goals 5,10,20",
    "estimate-0.1": "estimate --base-unit 0.1",
    "optimal-salon-rouge": "optimal --table 'Salon Rouge' --goal 20",
    "refused-chips": "odds --table 'salon rouge' --base-unit 0.05",
    "refused-goal": "play --goal -10",
    "play-quiet": "play --quiet --table 'Salon Rouge' --no-live-stats",
    "play-sessions": "play --sessions 3 --goal 5 --max-loss 20 --no-live-stats",
    "play-sessions-no-exact": "play --sessions 2 --table 'Salon Rouge' --max-states 5 --seed 9",
    # Help of every command.
    **{f"help-{c or 'sandbox'}": f"{c} --help" for c in ("", *COMMANDS)},
    # The other commands at the other tables.
    "grid-salon-rouge": "grid --table 'Salon Rouge' --base-units 0.2,1,5 --goals 5,20 "
    "--base-unit 1 --goal 20",
    "grid-grand-off-grid": "grid --table 'Grand Roulette' --base-units 1,2,5 --goals 10,50",
    "grid-instant-default-base-units": "grid --table 'Instant Roulette' --goals 5",
    "grid-riverside-default-goals": "grid --base-units 1,2",
    "optimal-riverside": "optimal",
    "optimal-instant": "optimal --table 'Instant Roulette' --goal 5 --max-loss 20",
    "optimal-grand": "optimal --table 'Grand Roulette' --initial-balance 500 --goal 50 "
    "--max-loss 400 --max-states 2000",
    "estimate-left-out": "estimate --base-unit 0.1 --goal 30 --max-states 100",
    "odds-refused-states": "odds --base-unit 0.1 --goal 30 --max-states 100",
    "odds-sessions": "odds --sessions 20 --bankroll 150",
    "odds-sessions-salon-rouge": "odds --table 'Salon Rouge' --base-unit 0.2 --goal 20 "
    "--sessions 5 --bankroll 100",
    "odds-sessions-riverside-wide": "odds --base-unit 1 --initial-balance 1000 --goal 100 "
    "--max-loss 500 --sessions 300",
    "odds-refused-bankroll": "odds --bankroll 20",
    **_configuration_lines(),
}
CASES = {name: shlex.split(line) for name, line in COMMAND_LINES.items()}


def needs_strategy(args) -> bool:
    return (args[0] if args else "play") in STRATEGY_COMMANDS and "--help" not in args


def environment(scratch: Path, args) -> dict:
    """This environment, the repository first on PYTHONPATH; a play without a browser."""
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), *paths])}
    if (args[0] if args else "play") == "play":
        empty = scratch / "bin"
        empty.mkdir(exist_ok=True)
        env["PATH"] = str(empty)
    return env


def _normalised(text: str, scratch: Path) -> str:
    text = text.replace(str(scratch.resolve()), "<tmp>").replace(str(scratch), "<tmp>")
    text = re.sub(r"(?<!\d)\d{8}-\d{6}(?!\d)", "<stamp>", text)
    today = datetime.date.today()
    for day in (today, today - datetime.timedelta(days=1)):  # a run across midnight
        text = text.replace(day.strftime("%d/%m/%Y"), "<date>")
    return re.sub(r"(?m)^Date: .*$", "Date: <date>", text)


def _pixels(path: Path) -> str:
    from PIL import Image

    with Image.open(path) as image:
        rgba = image.convert("RGBA")
        digest = hashlib.sha256(rgba.tobytes()).hexdigest()[:16]
        return f"{rgba.width}x{rgba.height} pixels {digest}"


TEXT_FILES = (".txt", ".json", ".eml")


def _files(folder: Path, scratch: Path) -> list:
    lines = []
    for path in sorted(p for p in folder.rglob("*") if p.is_file()):
        name = _normalised(str(path.relative_to(folder)), scratch)
        if path.suffix == ".png":
            lines.append(f"--- file {name}: {_pixels(path)}")
        elif path.suffix in TEXT_FILES:
            lines.append(f"--- file {name}")
            lines.append(_normalised(path.read_text(encoding="utf-8"), scratch).rstrip("\n"))
        else:
            digest = hashlib.sha256(path.read_bytes()).hexdigest()[:16]
            lines.append(f"--- file {name}: {path.stat().st_size} bytes {digest}")
    return lines


def _one_run(args, json_too: bool) -> list:
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = Path(scratch_name)
        work = scratch / "work"
        work.mkdir()
        argv = [*args, "--json"] if json_too else list(args)
        done = subprocess.run(
            [sys.executable, "-m", "sandbox", *argv],
            cwd=work,
            env=environment(scratch, args),
            capture_output=True,
            text=True,
            timeout=600,
        )
        return [
            f"$ sandbox {shlex.join(argv)}",
            f"status {done.returncode}",
            "--- stdout",
            _normalised(done.stdout, scratch).rstrip("\n"),
            "--- stderr",
            _normalised(done.stderr, scratch).rstrip("\n"),
            *_files(work, scratch),
        ]


def outputs(name: str) -> str:
    """Everything the case shows and writes: its text run, then its --json run."""
    args = CASES[name]
    lines = _one_run(args, False)
    if "--help" not in args:
        lines += ["", *_one_run(args, True)]
    return "\n".join(lines) + "\n"


def record_path(name: str) -> Path:
    return RECORDS / f"{name}.txt"


def main(names) -> int:
    names = list(names) or list(CASES)
    unknown = [n for n in names if n not in CASES]
    if unknown:
        sys.exit(f"unknown cases: {', '.join(unknown)}")
    RECORDS.mkdir(exist_ok=True)
    with ThreadPoolExecutor(max_workers=6) as pool:
        for name, text in zip(names, pool.map(outputs, names)):
            record_path(name).write_text(text, encoding="utf-8")
            print(f"recorded {name}")
    kept = {record_path(n).name for n in CASES}
    for stale in RECORDS.glob("*.txt"):
        if stale.name not in kept:
            stale.unlink()
            print(f"removed {stale.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
