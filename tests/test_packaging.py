"""The wheel as an index would carry it: exactly the two extension modules, a stub-only package
for each, and metadata; and the stubs as a type checker on the host's side reads them."""

import ast
import email.parser
import importlib
import inspect
import re
import struct
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path

import pytest
from support import without_sanitizers

pytestmark = pytest.mark.not_on_windows(
    "the wheel is built with this machine's pip and compiler, and ./run is bash"
)

ROOT = Path(__file__).resolve().parent.parent
MODULES = ("Tall_Heron", "Add_strategy_Tall_Heron")


# The tests of one fixture below share a worker under xdist: so the wheel is built once, and never
# by two processes at a time in the one build directory; and mypy runs once.
one_wheel = pytest.mark.xdist_group("wheel")
one_mypy_run = pytest.mark.xdist_group("mypy")


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel of this checkout, built from the build directory that `./run build` uses, so
    that nothing is compiled again."""
    out = tmp_path_factory.mktemp("wheel")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "wheel",
            "--no-build-isolation",
            "--no-deps",
            "-q",
            "-w",
            str(out),
            "-Cbuild-dir=build/release",
            "-Ccmake.define.TALL_HERON_WARNINGS_AS_ERRORS=ON",
            ".",
        ],
        cwd=ROOT,
        env=without_sanitizers(),
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert proc.returncode == 0, proc.stderr
    (path,) = out.glob("*.whl")
    return path


@one_wheel
def test_the_wheel_holds_the_two_modules_and_their_stubs(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
    suffix = ".pyd" if sys.platform == "win32" else ".so"
    extensions = sorted(n for n in names if n.endswith(suffix))
    assert [n.split(".")[0] for n in extensions] == sorted(MODULES)
    assert all("/" not in n for n in extensions)  # top-level modules, imported by name
    others = sorted(set(names) - set(extensions))
    assert others == sorted(
        [
            "Add_strategy_Tall_Heron-stubs/__init__.pyi",
            "Tall_Heron-stubs/__init__.pyi",
            "tall_heron-1.0.0.dist-info/METADATA",
            "tall_heron-1.0.0.dist-info/RECORD",
            "tall_heron-1.0.0.dist-info/WHEEL",
            "tall_heron-1.0.0.dist-info/licenses/LICENSE",
        ]
    )
    assert wheel.name.startswith("tall_heron-1.0.0-cp312-cp312-")


def elf_sections(data):
    """The section headers of an ELF file, with the byte order and the format of its dynamic
    entries; and the sections' names."""
    assert data[:4] == b"\x7fELF"
    wide = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if wide:
        (section_table,) = struct.unpack_from(order + "Q", data, 0x28)
        entry_size, count, names = struct.unpack_from(order + "HHH", data, 0x3A)
        section_format, dynamic_format = "IIQQQQIIQQ", "qQ"
    else:
        (section_table,) = struct.unpack_from(order + "I", data, 0x20)
        entry_size, count, names = struct.unpack_from(order + "HHH", data, 0x2E)
        section_format, dynamic_format = "IIIIIIIIII", "iI"
    sections = [
        struct.unpack_from(order + section_format, data, section_table + i * entry_size)
        for i in range(count)
    ]
    strings = sections[names][4]
    section_names = [
        data[strings + name : data.index(b"\0", strings + name)].decode() for name, *_ in sections
    ]
    return sections, order, dynamic_format, section_names


def elf_needed(data):
    """The NEEDED entries of an ELF shared object's dynamic section: the libraries that the
    dynamic loader must find for it."""
    sections, order, dynamic_format, _ = elf_sections(data)
    sht_dynamic, dt_null, dt_needed = 6, 0, 1
    needed = []
    for _, kind, _, _, offset, size, link, _, _, entry in sections:
        if kind != sht_dynamic:
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entry):
            tag, value = struct.unpack_from(order + dynamic_format, data, at)
            if tag == dt_null:
                break
            if tag == dt_needed:
                start = strings + value
                needed.append(data[start : data.index(b"\0", start)].decode())
    return needed


# The interpreter (where it is a shared library) and the C library: libc, its dynamic loader, the
# libm, libpthread and libdl that are parts of it on older glibc, and the unwinder libgcc_s, which
# glibc loads itself to end a thread (and which must be the one unwinder that the interpreter's
# pthread_exit meets in our frames). Nothing of libstdc++, which a host's bundle does not carry.
ALLOWED_NEEDED = re.compile(
    r"libpython3\.12\S*|(libc|libm|libpthread|libdl|librt)\.so\.\d+|ld-linux[-\w]*\.so\.\d+"
    r"|libgcc_s\.so\.1"
)


@one_wheel
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF shared objects")
@pytest.mark.parametrize("module", MODULES)
def test_a_module_needs_the_interpreter_and_the_c_library_only(wheel, module):
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.startswith(module + ".")]
        needed = elf_needed(archive.read(name))
    assert "libc.so.6" in needed
    assert [n for n in needed if not ALLOWED_NEEDED.fullmatch(n)] == [], needed


@one_wheel
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF shared objects")
@pytest.mark.parametrize("module", MODULES)
def test_a_module_ships_stripped(wheel, module):
    # No symbol table and no debug information: the dynamic symbols (PyInit_<name>) are all a
    # loader needs.
    with zipfile.ZipFile(wheel) as archive:
        (name,) = [n for n in archive.namelist() if n.startswith(module + ".")]
        sections = elf_sections(archive.read(name))[3]
    assert ".dynsym" in sections
    assert [s for s in sections if s == ".symtab" or s.startswith((".debug", ".zdebug"))] == []


@one_wheel
def test_the_wheel_metadata_is_what_an_index_shows(wheel):
    with zipfile.ZipFile(wheel) as archive:
        metadata = email.parser.Parser().parsestr(
            archive.read("tall_heron-1.0.0.dist-info/METADATA").decode()
        )
    assert metadata["Name"] == "tall-heron"
    assert metadata["Requires-Python"] == "<3.13,>=3.12"
    assert metadata["License-Expression"] == "LicenseRef-Proprietary"
    assert metadata["Description-Content-Type"] == "text/markdown"
    # The package's own short description, not the repository's README.
    with open(ROOT / "pyproject.toml", "rb") as handle:
        readme = tomllib.load(handle)["project"]["readme"]
    assert metadata.get_payload() == readme["text"]
    assert len(metadata.get_payload()) < 2000
    classifiers = metadata.get_all("Classifier")
    for classifier in (
        "Operating System :: Microsoft :: Windows",
        "Operating System :: POSIX :: Linux",
        "Programming Language :: Python :: 3.12",
        "Programming Language :: Python :: Implementation :: CPython",
        "Typing :: Typed",
    ):
        assert classifier in classifiers
    # No dependency: the host's interpreter brings what the modules import.
    assert metadata.get_all("Requires-Dist") is None


# --- the stubs against the modules they describe ---------------------------------------------


@pytest.fixture(scope="module")
def modules(registration):
    """Both modules, by name; the registration module as the `registration` fixture imports it."""
    return {module: importlib.import_module(module) for module in MODULES}


def installed_stub(module):
    """The stub file installed beside the module, parsed."""
    path = Path(module.__file__).parent / f"{module.__name__}-stubs" / "__init__.pyi"
    return ast.parse(path.read_text(), filename=str(path))


def stub_functions(tree):
    return {node.name: node.args for node in tree.body if isinstance(node, ast.FunctionDef)}


def stub_names(tree):
    names = set(stub_functions(tree))
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(alias.asname for alias in node.names if alias.asname)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names


@pytest.mark.parametrize("name", MODULES)
def test_the_stub_names_what_the_module_binds(modules, name):
    module = modules[name]
    bound = {n for n in vars(module) if not n.startswith("__")} | {"__test__"}
    assert stub_names(installed_stub(module)) == bound


def test_the_strategy_stub_has_the_parameters_the_callables_take(modules):
    # The callables carry no signature: their argument errors name their parameters.
    module = modules["Tall_Heron"]
    functions = stub_functions(installed_stub(module))
    assert [a.arg for a in functions["patterns"].posonlyargs] == ["pattern"]
    with pytest.raises(TypeError):
        module.patterns(pattern=3)
    for name, arguments in functions.items():
        if name == "patterns":
            continue
        assert not arguments.posonlyargs and not arguments.kwonlyargs and not arguments.defaults
        params = [a.arg for a in arguments.args]
        callable_ = getattr(module, name)
        for position, param in enumerate(params):
            with pytest.raises(TypeError, match=f"multiple values for keyword argument '{param}'$"):
                callable_(*[0] * (position + 1), **{param: 0})
        with pytest.raises(
            TypeError,
            match=rf"takes exactly {len(params)} positional "
            rf"arguments \({len(params) + 1} given\)$",
        ):
            callable_(*[0] * (len(params) + 1))


def test_the_registration_stub_has_the_patcher_s_signature(modules):
    module = modules["Add_strategy_Tall_Heron"]
    (arguments,) = stub_functions(installed_stub(module)).values()
    runtime = inspect.signature(module.add_code_after_line).parameters.values()
    assert [(p.name, p.kind, p.default) for p in runtime] == [
        (a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
        for a in arguments.args
    ]


# --- the stubs, read by mypy as it reads them for the host's code ----------------------------

HOST_CODE = """\
import Add_strategy_Tall_Heron
import Tall_Heron

word: str = Tall_Heron.patterns(3)
answer = Tall_Heron.Tall_Heron_Simulator(1, 100, goal=10, max_loss=50)
percentage: float = Tall_Heron.Tall_Heron_Percentage(1, 100, 10, 50, "player", False)
unit, best = Tall_Heron.Tall_Heron_Optimal_Base_Unit(
    "Harbour Lights Casino", "Riverside Roulette", "EUR", 100, 10, 50, username="player")
total: float = unit + best
Tall_Heron.Tall_Heron_Strategy(
    "Harbour Lights Casino", "Riverside Roulette", "EUR", 1, 100.0, 10, 50, 1,
    "player@example.org", "1.0", liveStats=True)
limit = Tall_Heron.Wheel_Pilot.max_bets("Harbour Lights Casino", "Riverside Roulette")
started: float = Tall_Heron.time.time()
Add_strategy_Tall_Heron.add_code_after_line(
    Add_strategy_Tall_Heron.file_path_html, Add_strategy_Tall_Heron.code1, target_line="x")
reveal_type(answer)
reveal_type(Tall_Heron.Tall_Heron_Strategy)
"""

WRONG_CALLS = {
    "a parameter missing": (
        "Tall_Heron.Tall_Heron_Simulator(1, 100, 10)",
        'Missing positional argument "max_loss" in call to "Tall_Heron_Simulator"',
    ),
    "one too many": (
        "Tall_Heron.Tall_Heron_Percentage(1, 100, 10, 50, 'player', False, 7)",
        'Too many arguments for "Tall_Heron_Percentage"',
    ),
    "a name that is no parameter": (
        "Tall_Heron.Tall_Heron_Optimal_Base_Unit('c', 't', 'EUR', 100, 10, 50, user='p')",
        'Unexpected keyword argument "user" for "Tall_Heron_Optimal_Base_Unit"',
    ),
    "patterns by keyword": (
        "Tall_Heron.patterns(pattern=3)",
        'Unexpected keyword argument "pattern" for "patterns"',
    ),
    "a parameter twice": (
        "Tall_Heron.Tall_Heron_Simulator(1, 100, 10, 50, base_unit=1)",
        '"Tall_Heron_Simulator" gets multiple values for keyword argument "base_unit"',
    ),
    "a word for an amount": (
        "Tall_Heron.Tall_Heron_Simulator('1', 100, 10, 50)",
        'Argument 1 to "Tall_Heron_Simulator" has incompatible type "str"; expected "float"',
    ),
    "the simulator's answer is a word": (
        "count: int = Tall_Heron.Tall_Heron_Simulator(1, 100, 10, 50)",
        "Incompatible types in assignment (expression has type \"Literal['yes', 'no']\", "
        'variable has type "int")',
    ),
    "the patcher's line is text": (
        "Add_strategy_Tall_Heron.add_code_after_line('index.html', 3, 'x')",
        'Argument 2 to "add_code_after_line" has incompatible type "int"; expected "str"',
    ),
    "the patcher returns nothing": (
        "done = Add_strategy_Tall_Heron.add_code_after_line('index.html', 'a', 'b')",
        '"add_code_after_line" does not return a value (it only ever returns None)',
    ),
}


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """mypy, strict, over the host's code and over each wrong call in a file of its own; returns
    its output lines by file name."""
    folder = tmp_path_factory.mktemp("host_code")
    (folder / "host_code.py").write_text(HOST_CODE)
    header = "import Add_strategy_Tall_Heron\nimport Tall_Heron\n\n"
    for number, (call, _) in enumerate(WRONG_CALLS.values()):
        (folder / f"wrong_{number}.py").write_text(header + call + "\n")
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-error-summary",
            "--hide-error-context",
            "--no-pretty",
            "--show-error-end",
            "--cache-dir",
            str(folder / ".mypy_cache"),
            *sorted(p.name for p in folder.glob("*.py")),
        ],
        cwd=folder,
        env=without_sanitizers(),
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    lines = {}
    for line in proc.stdout.splitlines():
        lines.setdefault(line.split(":", 1)[0], []).append(line)
    return lines


@one_mypy_run
def test_host_code_type_checks_against_the_installed_stubs(mypy_report):
    lines = mypy_report.get("host_code.py", [])
    assert not [line for line in lines if ": error:" in line], lines
    revealed = [line.split("Revealed type is ", 1)[1] for line in lines if "Revealed" in line]
    assert revealed == [
        "\"Literal['yes'] | Literal['no']\"",
        '"def (casino: str, table: str, currency: str, base_unit: float, initial_balance: float, '
        "goal: float, max_loss: float, number: object, to_addr: str, version: object, "
        'liveStats: object)"',
    ]


@one_mypy_run
@pytest.mark.parametrize(
    "number, expected",
    [(n, message) for n, (_, message) in enumerate(WRONG_CALLS.values())],
    ids=WRONG_CALLS.keys(),
)
def test_a_wrong_call_is_reported(mypy_report, number, expected):
    lines = mypy_report.get(f"wrong_{number}.py", [])
    errors = [line.split(": error: ", 1)[1] for line in lines if ": error: " in line]
    assert [e.rsplit("  [", 1)[0] for e in errors] == [expected], lines


# --- ./run builds only what changed -----------------------------------------------------------
# A copy of the build's inputs beside a copy of ./run, with a stand-in for .venv's python that
# records each install and writes the install record pip would: build_extensions then runs as
# every command runs it, without compiling anything.

FAKE_PYTHON = """#!/usr/bin/env bash
echo "$*" >> "$(dirname "$0")/../installs.log"
site="$(dirname "$0")/../lib/python3.12/site-packages/tall_heron-1.0.0.dist-info"
mkdir -p "$site"
echo "Tall_Heron.so,sha256=$RANDOM$RANDOM,1" > "$site/RECORD"
"""


@pytest.fixture
def build_copy(tmp_path):
    import shutil

    for folder in ("capi", "strategy", "registration", "sandbox/native", ".ci"):
        shutil.copytree(ROOT / folder, tmp_path / folder)
    for name in ("run", "CMakeLists.txt", "pyproject.toml", "uv.lock", "LICENSE", "README.md"):
        shutil.copy2(ROOT / name, tmp_path / name)
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "sandbox.md").write_text("# The sandbox\n")
    python = tmp_path / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(FAKE_PYTHON)
    python.chmod(0o755)
    return tmp_path


def build_extensions(root):
    """build_extensions of the copy's ./run: (what it said, the installs made so far)."""
    done = subprocess.run(
        ["bash", "-c", 'source "$1"; build_extensions', "bash", str(root / "run")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    log = root / ".venv" / "installs.log"
    return done.stderr, len(log.read_text().splitlines()) if log.exists() else 0


def remove_record(root):
    for record in (root / ".venv").rglob("RECORD"):
        record.unlink()


@pytest.mark.parametrize(
    "change",
    [
        lambda root: (root / "strategy" / "session.cpp").write_text("// changed\n", "utf-8"),
        lambda root: (root / "capi" / "new.hpp").write_text("#pragma once\n"),
        lambda root: (root / "sandbox" / "native" / "elimination.cpp").write_text("// changed\n"),
        lambda root: (root / "uv.lock").write_text("changed\n"),
        lambda root: (root / "CMakeLists.txt").unlink(),
        remove_record,  # the modules were uninstalled, or installed by something else
    ],
    ids=[
        "source",
        "new-header",
        "sandbox-native",
        "lock",
        "build-file-gone",
        "install-record-gone",
    ],
)
def test_run_builds_again_only_when_an_input_changed(build_copy, change):
    said, installs = build_extensions(build_copy)
    assert said == "run: building the modules into .venv...\n" and installs == 1
    assert build_extensions(build_copy) == ("", 1)  # nothing changed: nothing said, nothing done
    change(build_copy)
    said, installs = build_extensions(build_copy)
    assert said == "run: building the modules into .venv...\n" and installs == 2
    assert build_extensions(build_copy) == ("", 2)


@pytest.mark.parametrize(
    "change",
    [
        lambda root: (root / "README.md").write_text("# Tall Heron, told again\n"),
        lambda root: (root / "docs" / "sandbox.md").write_text("# The sandbox, told again\n"),
        lambda root: (root / "docs" / "windows.md").write_text("# Windows\n"),
    ],
    ids=["readme", "docs-page", "new-docs-page"],
)
def test_run_builds_nothing_again_for_a_documentation_change(build_copy, change):
    assert build_extensions(build_copy)[1] == 1
    change(build_copy)
    assert build_extensions(build_copy) == ("", 1)


def test_a_failed_build_is_tried_again(build_copy):
    python = build_copy / ".venv" / "bin" / "python"
    python.write_text("#!/usr/bin/env bash\nexit 1\n")
    failed = subprocess.run(
        ["bash", "-c", 'source "$1"; build_extensions', "bash", str(build_copy / "run")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert failed.returncode != 0
    python.write_text(FAKE_PYTHON)
    assert build_extensions(build_copy) == ("run: building the modules into .venv...\n", 1)


# --- ./run's stages -----------------------------------------------------------------------------


def sourced_run(script):
    """`script` in bash after sourcing ./run, which then only defines its commands."""
    return subprocess.run(
        ["bash", "-c", f'source "$1"; {script}', "bash", str(ROOT / "run")],
        capture_output=True,
        text=True,
        timeout=60,
    )


def test_the_usage_names_every_test_stage():
    done = sourced_run('usage; printf "%s\\n" "${TEST_STAGES[@]}" >&2')
    assert done.returncode == 0, done.stderr
    stages = [stage.removeprefix("stage_") for stage in done.stderr.split()]
    assert "windows" in stages
    test_entry = done.stdout.split("\n  test ", 1)[1].split("\n  format", 1)[0]
    assert [stage for stage in stages if stage not in test_entry] == []


@pytest.mark.parametrize(
    "body, rc",
    [("die 'clang++ is missing'", 1), ("return 3", 3), ("true", 0)],
    ids=["die", "failure", "success"],
)
def test_a_stage_says_how_long_it_took_however_it_ends(body, rc):
    done = sourced_run(
        f'stage_probe() {{ {body}; }}; rc=0; run_stage stage_probe || rc=$?; echo "after $rc" >&2'
    )
    *_, timing, after = done.stderr.splitlines()
    # Whole seconds of the shell's clock: a stage of no time at all may still cross one.
    assert re.fullmatch(r"run: probe: \d+ s", timing) and after == f"after {rc}", done.stderr


@pytest.mark.pure_python  # cmake alone: nothing is compiled, no module is loaded
@pytest.mark.parametrize("sandbox", [False, True], ids=["product", "sandbox"])
def test_only_the_sandbox_s_build_compiles_its_native_loops(tmp_path, sandbox):
    # A wheel as a user builds it (or the MSVC build) compiles the two modules alone; ./run build,
    # the clang stage and the sanitizer build turn TALL_HERON_SANDBOX on.
    tools = Path(sys.executable).parent
    option = ["-DTALL_HERON_SANDBOX=ON"] if sandbox else []
    proc = subprocess.run(
        [tools / "cmake", "-S", ROOT, "-B", tmp_path, "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}", f"-DPython_EXECUTABLE={sys.executable}",
         *option],
        env=without_sanitizers(), capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    assert proc.returncode == 0, proc.stdout + proc.stderr
    rules = (tmp_path / "build.ninja").read_text()
    assert "Tall_Heron" in rules and "Add_strategy_Tall_Heron" in rules
    assert ("sandbox_elimination" in rules) == sandbox
    assert ("sandbox_limit" in rules) == sandbox
