"""README.md and docs/ as a reader uses them: every example prints what the sandbox prints now,
every command line runs (or, where it cannot run here, names what is there), every path and
link leads somewhere, and every option of the sandbox is on its page."""

from __future__ import annotations

import importlib.util
import re
import shlex
import subprocess
import sys
import tomllib
from dataclasses import dataclass
from pathlib import Path

import pytest

pytestmark = pytest.mark.not_on_windows(
    "the pages are written on Linux: their examples and command lines run through ./run, a bash "
    "script, and the sandbox, whose numpy ends a process under wine"
)

ROOT = Path(__file__).resolve().parent.parent


def _load_examples():
    spec = importlib.util.spec_from_file_location("docs_examples", ROOT / "docs" / "examples.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


examples = _load_examples()
PAGES = examples.pages()
README_LINES = 100  # two screens

# The sandbox's commands that never load a module (see conftest.py's pure_python).
PURE_COMMANDS = ("odds", "grid")


def _pure(arguments: list[str]) -> bool:
    return (
        "--help" in arguments or "-h" in arguments or arguments[:1] in ([c] for c in PURE_COMMANDS)
    )


def _marks(argument_lists):
    return (pytest.mark.pure_python,) if all(map(_pure, argument_lists)) else ()


# --- the pages' parts -----------------------------------------------------------------------------


@dataclass(frozen=True)
class Block:
    page: Path
    line: int  # of its opening fence, from 1
    language: str
    lines: tuple[str, ...]
    in_example: bool


FENCE = re.compile(r"^```(?P<language>\S*)\s*$")
INLINE = re.compile(r"(?<!`)`([^`\n]+)`(?!`)")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def blocks(page: Path) -> list[Block]:
    found, lines = [], page.read_text(encoding="utf-8").splitlines()
    in_example, i = False, 0
    while i < len(lines):
        if examples.OPEN.match(lines[i]):
            in_example = True
        elif lines[i] == examples.CLOSE:
            in_example = False
        fence = FENCE.match(lines[i])
        if fence:
            end = next(j for j in range(i + 1, len(lines)) if lines[j].startswith("```"))
            found.append(
                Block(page, i + 1, fence["language"], tuple(lines[i + 1 : end]), in_example)
            )
            i = end
        i += 1
    return found


def prose(page: Path) -> str:
    """The page without its fenced blocks."""
    text, kept, inside = page.read_text(encoding="utf-8"), [], False
    for line in text.splitlines():
        if FENCE.match(line) or (inside and line.startswith("```")):
            inside = not inside
            continue
        if not inside:
            kept.append(line)
    return "\n".join(kept)


def inline_code(page: Path) -> list[str]:
    return INLINE.findall(prose(page))


def name(page: Path) -> str:
    return str(page.relative_to(ROOT))


# --- the examples ---------------------------------------------------------------------------------


def _example_cases():
    cases = []
    for example in examples.all_examples():
        arguments = [examples.sandbox_arguments(c) for c in example.commands]
        cases.append(pytest.param(example, marks=_marks(arguments), id=example.name))
    return cases


@pytest.mark.parametrize("example", _example_cases())
def test_an_example_shows_what_the_sandbox_prints_now(request, tmp_path, example):
    if any(examples.plays_a_session(examples.sandbox_arguments(c)) for c in example.commands):
        request.getfixturevalue("chromium")  # the session's page screenshot is in its output
    result = examples.run(example, tmp_path)
    differs = examples.stale(example, result)
    assert not differs, (
        f"{example.name} is out of date ({' and '.join(differs)}: not what "
        f"{'; '.join(example.commands)} prints now): `{examples.REGENERATE}` writes it anew"
    )


@pytest.mark.pure_python
def test_every_console_block_is_an_example_and_every_block_says_its_language():
    for page in PAGES:
        for block in blocks(page):
            where = f"{name(page)}:{block.line}"
            assert block.language in ("console", "sh", "bat", "text"), (
                f"{where}: a block is ```console (an example), ```sh or ```bat (commands to "
                f"type) or ```text"
            )
            assert (block.language == "console") == block.in_example, (
                f"{where}: console blocks are the examples, between <!-- example --> markers"
            )


# --- command lines --------------------------------------------------------------------------------


def command_lines() -> list[tuple[str, str, str]]:
    """(where, kind, command line) of every command a page tells a reader to type: the lines of
    its sh and bat blocks (comments aside) and its inline code that starts with ./run or
    python."""
    found = []
    for page in PAGES:
        for block in blocks(page):
            if block.language in ("sh", "bat"):
                for offset, line in enumerate(block.lines, start=1):
                    command = line.split("  #", 1)[0].strip()
                    if command and not command.startswith("#"):
                        found.append(
                            (f"{name(page)}:{block.line + offset}", block.language, command)
                        )
        for span in inline_code(page):
            if span.startswith(("./run ", "python ")):
                found.append((name(page), "sh", span))
    return found


def placeholder(word: str) -> bool:
    return word.startswith("[") or "<" in word or word.endswith("...") or word.isupper()


def run_commands() -> set[str]:
    usage = subprocess.run(
        ["bash", str(ROOT / "run"), "--help"], capture_output=True, text=True, timeout=60
    )
    assert usage.returncode == 0, usage.stderr
    return set(re.findall(r"^  ([a-z][a-z-]*)", usage.stdout, re.MULTILINE))


def source_defines(path: Path, option: str) -> bool:
    return re.search(rf"""["']{re.escape(option)}["']""", path.read_text()) is not None


def check_sandbox(arguments: list[str], folder: Path) -> None:
    """Runs the sandbox as ./run play runs it; a line with placeholders gets its --help."""
    if any(map(placeholder, arguments)):
        arguments = [a for a in arguments if not placeholder(a)] + ["--help"]
    done = examples.run_play(arguments, folder)
    assert done.returncode == 0, done.stdout
    assert "Traceback" not in done.stdout


def check_run(words: list[str], folder: Path) -> None:
    command, rest = (words[1], words[2:]) if len(words) > 1 else ("", [])
    assert command in run_commands(), f"./run has no command {command!r}"
    given = [w for w in rest if not placeholder(w)]
    if command == "play":
        check_sandbox(rest, folder)
    elif command == "bench":
        script = (
            ROOT / "bench" / ("bench_odds.py" if given[:1] == ["odds"] else "bench_simulator.py")
        )
        for option in (w.split("=", 1)[0] for w in given if w.startswith("--")):
            assert source_defines(script, option), f"{script.name} takes no {option}"
    elif command == "docs":
        examples.build_parser().parse_args(given)  # exits 2 on an option it does not take
    elif command == "lock":
        assert set(given) <= {"--upgrade"}, "./run lock's arguments go to uv lock"
    elif command in ("build", "format"):
        assert not given, f"./run {command} takes no arguments"
    # test and sanitize hand their arguments to pytest; wheel-windows takes a folder.


def check_script(words: list[str]) -> None:
    """A script of ours: it is there and runnable, and a command it is given is one it knows;
    pytest run by hand: the tests it is given are there."""
    if words[1:3] == ["-m", "pytest"]:
        assert words[0] in (".venv/bin/python", "python"), "the suite runs in .venv's Python"
        for word in words[3:]:
            if word.startswith("tests/"):
                assert (ROOT / word.split("::")[0]).is_file(), f"{word} is not there"
        return
    if words[0] == "python":
        script, words = ROOT / words[1], words[1:]
    else:
        script = ROOT / words[0]
        assert script.stat().st_mode & 0o111, f"{words[0]} is not executable"
    assert script.is_file(), f"{script} is not there"
    for word in words[1:]:
        if not placeholder(word) and not word.startswith("-"):
            assert source_defines(script, word), f"{words[0]} knows no command {word!r}"


def assert_modules_read(variable: str) -> None:
    """A setting a page tells the reader to make is one the modules read."""
    sources = [*(ROOT / "strategy").glob("*.?pp"), *(ROOT / "registration").glob("*.?pp")]
    assert any(f'"{variable}"' in p.read_text() for p in sources), f"the modules read no {variable}"


def check_windows(words: list[str]) -> None:
    """A Windows prompt's line, which cannot run here: the interpreter it names is the one the
    modules are built for, and a wheel it names is the one the build makes."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    if words[0] in ("set", "setx"):
        assert_modules_read(words[1].split("=", 1)[0])
        return
    assert words[:4] == ["py", "-3.12", "-m", "pip"], "the host's Python 3.12 and its pip"
    assert "3.12" in project["requires-python"]
    for word in words[4:]:
        if word.endswith(".whl"):
            wheel = word.replace("\\", "/").rsplit("/", 1)[-1]
            version = project["version"]
            assert (
                wheel == f"{project['name'].replace('-', '_')}-{version}-cp312-cp312-win_amd64.whl"
            )


def without_variables(words: list[str]) -> list[str]:
    """The command line without the variables set for it (`NAME=value ./run play`)."""
    while words and re.fullmatch(r"[A-Z_]+=\S*", words[0]):
        words = words[1:]
    return words


def _command_cases():
    cases = []
    for where, kind, line in command_lines():
        words = without_variables(shlex.split(line, posix=kind == "sh"))
        sandbox = words[:2] == ["./run", "play"]
        marks = _marks([words[2:]]) if sandbox else (pytest.mark.pure_python,)
        cases.append(pytest.param(kind, line, marks=marks, id=f"{where}: {line}"))
    return cases


@pytest.mark.parametrize("kind, line", _command_cases())
def test_a_command_line_runs(tmp_path, kind, line):
    if kind == "bat":
        check_windows(line.split())
        return
    words = shlex.split(line)
    for variable in shlex.split(line)[: len(words) - len(without_variables(words))]:
        assert_modules_read(variable.split("=", 1)[0])
    words = without_variables(words)
    if not words:
        return
    if words[0] == "./run":
        check_run(words, tmp_path)
    elif words[0] in ("python", ".venv/bin/python") or words[0].startswith(".ci/"):
        check_script(words)
    else:
        pytest.fail(f"no check for {words[0]!r}: a page names only commands the suite checks")


# --- paths and links ------------------------------------------------------------------------------

# Folders that the build, the tests' stages and the sandbox make: a path in them is made, not kept.
MADE = ("build/", "sessions/", ".venv/", "dist/", "dist\\")
# The files of ours that name what the build and the stages make, and where they make it.
MAKERS = ("run", ".ci/run", ".ci/sanitize", "windows/cross.py", "CMakeLists.txt", "bench/*.py")
PATH = re.compile(r"^\.?[\w-]+(/[\w.*-]+)+/?$")
SOURCE_NAME = re.compile(r"^[\w-]+\.(py|cpp|hpp|h|cmake|toml|lock|md)$")


def named_paths() -> list[tuple[str, str]]:
    found = []
    for page in PAGES:
        for span in inline_code(page):
            for word in span.split():
                word = word.rstrip(",.;:)")
                if "<" in word or word.startswith(("/", "~", "-")):
                    continue
                if PATH.match(word) or SOURCE_NAME.match(word):
                    found.append((name(page), word))
    return found


def _repository_files() -> list[Path]:
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard"],
        cwd=ROOT,
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    return [Path(p) for p in listed]


@pytest.mark.pure_python
def test_every_path_a_page_names_is_there():
    files = _repository_files()
    names = {p.name for p in files} | {part for p in files for part in p.parts}
    makers = "".join(p.read_text() for pattern in MAKERS for p in sorted(ROOT.glob(pattern)))
    missing = []
    for where, path in named_paths():
        if path.startswith(MADE):
            # Made by the build or a stage: each part of its name is one the makers use.
            parts = [p for p in re.split(r"[/\\]", path)[1:] if p and "*" not in p]
            if not all(part in makers or part.startswith("tall_heron-") for part in parts):
                missing.append(f"{where}: {path} (no maker names it)")
        elif "/" in path:
            if not (ROOT / path.rstrip("/")).exists() and not list(ROOT.glob(path)):
                missing.append(f"{where}: {path}")
        elif path not in names:
            missing.append(f"{where}: {path}")
    assert not missing, "paths that are not there:\n" + "\n".join(missing)


def slug(heading: str) -> str:
    """The anchor a heading gets where Markdown is rendered (GitHub's rule)."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def anchors(page: Path) -> set[str]:
    return {slug(line.lstrip("#")) for line in prose(page).splitlines() if line.startswith("#")}


@pytest.mark.pure_python
def test_every_link_leads_to_a_page_and_its_heading():
    broken = []
    for page in PAGES:
        for target in LINK.findall(prose(page)):
            if re.match(r"^[a-z]+:", target):
                continue  # another site: not this repository's to check
            file, _, anchor = target.partition("#")
            linked = (page.parent / file).resolve() if file else page
            if not linked.exists():
                broken.append(f"{name(page)}: {target}")
            elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
                broken.append(f"{name(page)}: {target} (no such heading)")
    assert not broken, "links that lead nowhere:\n" + "\n".join(broken)


# --- the pages themselves -------------------------------------------------------------------------


@pytest.mark.pure_python
def test_the_sandbox_page_names_every_option_and_only_real_ones():
    from sandbox import cli

    parser = cli.build_parser()
    taken = set()
    for action in parser._subparsers._group_actions:
        for command in action.choices.values():
            taken |= {o for o in command._option_string_actions if o.startswith("--")}
    taken.discard("--help")
    page = ROOT / "docs" / "sandbox.md"
    named = {s for p in (page, ROOT / "README.md") for s in inline_code(p) if s.startswith("--")}
    named = {s.split("=", 1)[0].split()[0] for s in named} - {"--help"}
    assert taken - named == set(), f"options {sorted(taken - named)} are not on {name(page)}"
    assert named - taken == set(), f"{sorted(named - taken)} are no options of the sandbox"


@pytest.mark.pure_python
def test_the_readme_fits_on_two_screens():
    lines = (ROOT / "README.md").read_text(encoding="utf-8").splitlines()
    assert len(lines) <= README_LINES, (
        f"README.md has {len(lines)} lines: what does not fit in {README_LINES} goes to docs/"
    )


# --- the examples script --------------------------------------------------------------------------

LINES = ["a", "  b", "c", "d", "e"]


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "options, kept",
    [
        ({}, LINES),
        ({"head": "2"}, ["a", "  b", "..."]),
        ({"tail": "2"}, ["...", "d", "e"]),
        ({"head": "1", "tail": "1"}, ["a", "...", "e"]),
        ({"head": "3", "tail": "2"}, LINES),  # nothing left out, no "..."
        ({"from": "b"}, ["...", "  b", "c", "d", "e"]),  # indentation aside
        ({"upto": "c"}, ["a", "  b", "c", "..."]),
        ({"from": "c", "upto": "c"}, ["...", "c", "..."]),
        ({"from": "b", "upto": "e", "head": "1"}, ["...", "  b", "..."]),
    ],
)
def test_an_example_keeps_the_lines_its_options_name(options, kept):
    assert examples.shortened(LINES, options) == kept


@pytest.mark.pure_python
def test_an_example_whose_line_is_gone_says_so():
    with pytest.raises(examples.ExampleError, match="no line starts with 'Stopped:'"):
        examples.shortened(LINES, {"upto": "Stopped:"})


STALE_PAGE = """# A page

<!-- example head=1 -->
```console
$ ./run play odds --help
what it printed once
```
<!-- /example -->

The text after it.
"""


@pytest.mark.pure_python
def test_the_examples_script_finds_a_stale_example_and_writes_it_anew(
    tmp_path, monkeypatch, capsys
):
    page = tmp_path / "page.md"
    page.write_text(STALE_PAGE)
    monkeypatch.setattr(examples, "pages", lambda: [page])
    assert examples.main(["--check"]) == 1
    said = capsys.readouterr().err
    assert "page.md:3: output out of date" in said and "./run docs writes them" in said
    assert page.read_text() == STALE_PAGE  # a check writes nothing

    assert examples.main([]) == 0
    text = page.read_text()
    assert text.startswith(
        "# A page\n\n<!-- example head=1 -->\n```console\n$ ./run play odds --help\nusage: "
    )
    assert text.endswith("\n...\n```\n<!-- /example -->\n\nThe text after it.\n")
    assert examples.main(["--check"]) == 0


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "chart", ["../grid.png", "docs/../README.md", "docs/notes.txt", "/tmp/x.png"]
)
def test_an_example_keeps_its_chart_in_docs_only(tmp_path, chart):
    page = tmp_path / "page.md"
    page.write_text(STALE_PAGE.replace("example head=1", f"example chart={chart}"))
    with pytest.raises(examples.ExampleError, match="chart= names a PNG in docs/"):
        examples.examples(page)
