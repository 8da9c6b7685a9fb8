"""The sandbox examples of README.md and docs/, run again and written back under their commands,
so that no page shows output the sandbox no longer prints.

    ./run docs            run every example; rewrite the blocks (and charts) that changed
    ./run docs --check    only say which differ; exit status 1 if any does

An example is a console block between two markers, one or more commands each followed by
its output; the output lines are this script's, the commands the page's:

    <!-- example -->
    ```console
    $ ./run play odds --table "Salon Rouge"
    (what the command prints, standard error included, as a terminal shows both)
    ```
    <!-- /example -->

The opening marker takes options, quoted as a shell quotes, that keep part of each output for a
page that must stay short, with a line "..." wherever lines are left out: `from=TEXT` keeps it
from its first line that starts with TEXT (indentation aside), `upto=TEXT` up to the first line
after that which starts with TEXT, and of those `head=N` the first N and `tail=M` the last M;
`chart=docs/NAME.png` keeps a copy of the chart that the last command names on its
"Chart: PATH" line. Every command runs as `./run play` runs it (its own function of ./run,
without the build that `./run docs` made already), in a fresh folder of its own, with a
terminal width of 100 columns. A session folder is named after the time of the run, and the
session record carries its date: the examples show one fixed day instead.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PAGES = ("README.md", "docs/*.md")
REGENERATE = "./run docs"

OPEN = re.compile(r"^<!-- example(?P<options>(?: .*)?) -->$")
OPTIONS = ("from", "upto", "head", "tail", "chart")
CLOSE = "<!-- /example -->"
PROMPT = "$ "
ELIDED = "..."
COLUMNS = "100"
TIMEOUT = 300

# ./run's own play command, with the build left out: `prepare` is what builds.
RUN_PLAY = 'source "$1"; shift; prepare() { :; }; cmd_play "$@"'

# The run's day, where the output shows it: the session folder's stamp and the record's date.
FIXED_STAMP = "20270104-093000"
FIXED_DATE = "04/01/2027"
STAMP = re.compile(r"(?<![0-9])\d{8}-\d{6}(?=_)")
DATE = re.compile(r"(?<=\[')\d{2}/\d{2}/\d{4}(?=')")

CHART_LINE = re.compile(r"^Chart: (?P<path>\S+\.png)$", re.MULTILINE)


class ExampleError(Exception):
    """An example that cannot be run as written; the text names it and says why."""


@dataclass
class Example:
    page: Path  # the Markdown file that holds it
    line: int  # the line of its opening marker, from 1
    commands: list[str]  # each without its prompt
    options: dict[str, str]
    text: str  # the block as the page has it, between the markers, fences included
    span: tuple[int, int] = field(repr=False)  # its lines in the page (start, end), markers out

    @property
    def name(self) -> str:
        page = self.page.relative_to(ROOT) if self.page.is_relative_to(ROOT) else self.page.name
        return f"{page}:{self.line}"

    @property
    def chart(self) -> Path | None:
        chart = self.options.get("chart")
        return ROOT / chart if chart else None


def pages() -> list[Path]:
    found = []
    for pattern in PAGES:
        found += sorted(ROOT.glob(pattern))
    return found


def examples(page: Path) -> list[Example]:
    """The examples of one page, in its order."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found = []
    i = 0
    while i < len(lines):
        opening = OPEN.match(lines[i])
        if not opening:
            i += 1
            continue
        start = i + 1
        try:
            end = lines.index(CLOSE, start)
        except ValueError:
            raise ExampleError(f"{page.name}:{i + 1}: an example without {CLOSE}") from None
        body = lines[start:end]
        name = f"{page.name}:{i + 1}"
        if len(body) < 2 or body[0] != "```console" or body[-1] != "```":
            raise ExampleError(f"{name}: an example is one ```console block and nothing else")
        commands = [line[len(PROMPT) :] for line in body[1:-1] if line.startswith(PROMPT)]
        if not body[1].startswith(PROMPT):
            raise ExampleError(f"{name}: an example starts with a command ({PROMPT}./run play ...)")
        try:
            options = dict(o.split("=", 1) for o in shlex.split(opening.group("options")))
        except ValueError:
            raise ExampleError(
                f"{name}: options are NAME=VALUE, quoted as a shell quotes"
            ) from None
        unknown = set(options) - set(OPTIONS)
        if unknown:
            raise ExampleError(f"{name}: unknown option {sorted(unknown)[0]!r}")
        chart = options.get("chart")
        if chart is not None and not (
            chart.endswith(".png") and (ROOT / chart).resolve().parent == (ROOT / "docs").resolve()
        ):
            raise ExampleError(f"{name}: chart= names a PNG in docs/, not {chart!r}")
        found.append(Example(page, i + 1, commands, options, "\n".join(body) + "\n", (start, end)))
        i = end + 1
    return found


def all_examples() -> list[Example]:
    return [example for page in pages() for example in examples(page)]


def sandbox_arguments(command: str) -> list[str]:
    """The sandbox's arguments of a command line `./run play ARGS`."""
    words = shlex.split(command)
    if words[:2] != ["./run", "play"]:
        raise ExampleError(f"not a sandbox command: {command!r} (examples run ./run play only)")
    return words[2:]


def run_play(arguments: list[str], folder: Path) -> subprocess.CompletedProcess:
    """`./run play ARGUMENTS` in `folder`, as ./run runs it, but without its build: standard
    output and standard error together, as a terminal shows them."""
    env = {**os.environ, "COLUMNS": COLUMNS}
    env.pop("FORCE_COLOR", None)
    return subprocess.run(
        ["bash", "-c", RUN_PLAY, "bash", str(ROOT / "run"), *arguments],
        cwd=folder,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=TIMEOUT,
    )


def shortened(lines: list[str], options: dict[str, str]) -> list[str]:
    """The lines an example's options keep: from the first that starts with `from` (its
    indentation aside) to the first after it that starts with `upto`, then of those the first
    `head` and the last `tail`; a line "..." wherever lines are left out."""

    def first(text, start=0):
        for i in range(start, len(lines)):
            if lines[i].lstrip().startswith(text):
                return i
        raise ExampleError(f"no line starts with {text!r}")

    start = first(options["from"]) if "from" in options else 0
    end = first(options["upto"], start) + 1 if "upto" in options else len(lines)
    kept = lines[start:end]
    if "head" in options or "tail" in options:
        head, tail = int(options.get("head", 0)), int(options.get("tail", 0))
        if head + tail < len(kept):
            kept = [*kept[:head], ELIDED, *(kept[len(kept) - tail :] if tail else [])]
    before = [ELIDED] if start > 0 and kept[:1] != [ELIDED] else []
    after = [ELIDED] if end < len(lines) and kept[-1:] != [ELIDED] else []
    return before + kept + after


def fixed_day(text: str) -> str:
    return DATE.sub(FIXED_DATE, STAMP.sub(FIXED_STAMP, text))


@dataclass
class Result:
    text: str  # the block as the commands print it now
    chart: Path | None  # the chart the last command drew, in its own folder (gone with it)


def run(example: Example, folder: Path) -> Result:
    """Runs the example's commands in `folder`, one after the other; what they print now,
    laid out as its block, and the chart its last command names."""
    lines = ["```console"]
    output = ""
    for command in example.commands:
        done = run_play(sandbox_arguments(command), folder)
        output = done.stdout
        if done.returncode not in (0, 2) or "Traceback (most recent call last)" in output:
            raise ExampleError(
                f"{example.name}: {command!r} ended with status {done.returncode}:\n{output}"
            )
        lines.append(PROMPT + command)
        try:
            lines += shortened(fixed_day(output).rstrip("\n").split("\n"), example.options)
        except ExampleError as error:
            raise ExampleError(f"{example.name}: {command!r}: {error}") from None
    lines.append("```")
    chart = None
    if example.chart is not None:
        named = CHART_LINE.findall(output)
        if not named:
            raise ExampleError(f"{example.name}: chart= given, but no 'Chart: PATH' line")
        chart = (folder / named[-1]).resolve()
        if not chart.is_relative_to(folder.resolve()):
            raise ExampleError(f"{example.name}: the chart {named[-1]} is not the command's own")
    return Result("\n".join(lines) + "\n", chart)


def same_picture(a: Path, b: Path) -> bool:
    """Whether two PNGs show the same pixels (their metadata aside)."""
    from PIL import Image, ImageChops

    if not (a.is_file() and b.is_file()):
        return False
    with Image.open(a) as first, Image.open(b) as second:
        if first.size != second.size:
            return False
        return (
            ImageChops.difference(first.convert("RGBA"), second.convert("RGBA")).getbbox() is None
        )


def stale(example: Example, result: Result) -> list[str]:
    """What of the example differs from what its commands print now: its text, its chart."""
    differs = []
    if example.text != result.text:
        differs.append("output")
    if example.chart is not None and not same_picture(example.chart, result.chart):
        differs.append(f"chart {example.chart.relative_to(ROOT)}")
    return differs


def rewrite(page: Path, results: dict[tuple[int, int], str]) -> None:
    """Writes the page with the blocks at the given spans replaced; a new file renamed over the
    page, so that a failure leaves the page as it was."""
    lines = page.read_text(encoding="utf-8").splitlines()
    for (start, end), text in sorted(results.items(), reverse=True):
        lines[start:end] = text.rstrip("\n").split("\n")
    replace_file(page, ("\n".join(lines) + "\n").encode("utf-8"))


def replace_file(path: Path, data: bytes) -> None:
    handle, name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
        os.chmod(name, path.stat().st_mode & 0o777 if path.exists() else 0o644)
        os.replace(name, path)
    except BaseException:
        os.unlink(name)
        raise


def plays_a_session(arguments: list[str]) -> bool:
    """Whether the sandbox's arguments play a live session (play is its default command)."""
    if "-h" in arguments or "--help" in arguments:
        return False
    return not arguments or arguments[0] == "play" or arguments[0].startswith("-")


def chromium_for_play(found: list[Example]) -> None:
    """A session shows the page as Chromium draws it: without the browser it would print another
    line, so no example is run without it."""
    if not any(plays_a_session(sandbox_arguments(c)) for e in found for c in e.commands):
        return
    sys.path.insert(0, str(ROOT))
    from sandbox import page_view

    try:
        page_view.find_browser()
    except page_view.BrowserMissing as missing:
        raise ExampleError(
            f"the sessions' examples show Chromium's view of the page, but {missing}: "
            "./run installs chromium and chromium-driver as root"
        ) from None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=REGENERATE, description=__doc__.split("\n\n", 1)[0].replace("\n", " ")
    )
    parser.add_argument(
        "--check", action="store_true", help="only say which examples differ (exit status 1)"
    )
    parser.add_argument(
        "-j", "--jobs", type=int, default=min(8, os.cpu_count() or 1), help="examples at a time"
    )
    return parser


def main(argv=None) -> int:
    args = build_parser().parse_args(argv)
    try:
        found = all_examples()
        chromium_for_play(found)
        with tempfile.TemporaryDirectory(prefix="tall-heron-docs.") as scratch:
            folders = [Path(scratch) / str(n) for n in range(len(found))]
            for folder in folders:
                folder.mkdir()
            with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
                results = list(pool.map(run, found, folders))
            changed = [(e, r, stale(e, r)) for e, r in zip(found, results)]
            changed = [(e, r, what) for e, r, what in changed if what]
            for example, _, what in changed:
                print(f"{example.name}: {' and '.join(what)} out of date", file=sys.stderr)
            if args.check:
                if changed:
                    print(
                        f"{REGENERATE} writes them as the sandbox prints them now", file=sys.stderr
                    )
                return 1 if changed else 0
            by_page: dict[Path, dict] = {}
            for example, result, _ in changed:
                by_page.setdefault(example.page, {})[example.span] = result.text
                if example.chart is not None and result.chart is not None:
                    replace_file(example.chart, result.chart.read_bytes())
            for page, blocks in by_page.items():
                rewrite(page, blocks)
    except ExampleError as error:
        print(f"docs: {error}", file=sys.stderr)
        return 1
    print(f"docs: {len(found)} examples, {len(changed)} rewritten", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
