"""Test harness: the emulated host first on sys.path and fresh for every test, the built
Tall_Heron module and the registration module imported without a page, virtual time for live
sessions, and a fresh interpreter for behaviour that belongs to a whole process (imports, guards,
other interpreters).

The mark `pure_python` says that a test runs only Python code of ours: neither the test nor any
process it starts loads Tall_Heron or Add_strategy_Tall_Heron (the sandbox's help, refusals, odds
and charts, the emulated host). The sanitize stage leaves such tests out, as its sanitizers watch
the modules and nothing else. The claim is held wherever the mark is: such a test may not take
the fixtures that load a module, an import of either module in its process fails, and so does one
in any interpreter it starts with this environment's PYTHONPATH.

The mark `not_on_windows(reason)` says that a test does not run on Windows, and why: the Windows
stage of ./run test runs every test of the modules (all that are not pure_python) under wine but
those, which it reports skipped with their reasons. As a file's pytestmark it stands for the whole
file, which is then not even imported there (the sandbox's numpy ends a process under wine).
"""

import ast
import importlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

# The suite runs many processes at a time (xdist's workers and the interpreters they start), each
# of which imports numpy: its BLAS keeps to one thread in each, rather than start and spin a thread
# per core in every one. Set before anything imports numpy, and inherited by every child process.
for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

# A shell without job control starts a background job with SIGINT ignored, and every process of
# the suite would inherit that: an interpreter started so installs no handler of its own, and the
# tests of Ctrl-C could not deliver one. The suite takes SIGINT back; what it starts then gets the
# default disposition, as from a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _running_under_wine():
    if os.name != "nt":
        return False
    import ctypes

    return hasattr(ctypes.WinDLL("ntdll"), "wine_get_version")


# Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR (1359) on a loaded machine,
# before any process exists: nothing of ours has run, so starting it again is the same test. Only
# under wine, a few times, and any other failure as it comes. Popen's constructor closes what it
# opened when the start fails, so it is the constructor that runs again, with fresh pipes.
if _running_under_wine():
    import time as _time

    _popen_init = subprocess.Popen.__init__

    def _popen_init_again_on_wines_fault(self, *args, **kwargs):
        for attempt in range(5):
            try:
                return _popen_init(self, *args, **kwargs)
            except OSError as error:
                if getattr(error, "winerror", None) != 1359 or attempt == 4:
                    raise
                _time.sleep(0.2 * (attempt + 1))

    subprocess.Popen.__init__ = _popen_init_again_on_wines_fault

ROOT = Path(__file__).resolve().parent.parent
HOST_DIR = str(ROOT / "host")
TESTS_DIR = str(ROOT / "tests")

# Before anything imports the host's modules: ours must shadow the real pyautogui. The
# repository's root follows it, for the sandbox package.
for _path in (str(ROOT), HOST_DIR):
    if _path in sys.path:
        sys.path.remove(_path)
    sys.path.insert(0, _path)

import emulated_host  # noqa: E402

# Every test starts from the same wheels, so a failure replays exactly.
TEST_SEED = 20240521


@pytest.fixture(autouse=True)
def _fresh_host():
    emulated_host.reset(seed=TEST_SEED)
    yield


MODULES = ("Tall_Heron", "Add_strategy_Tall_Heron")
MODULE_FIXTURES = ("tall_heron", "registration", "virtual_time")


def pytest_configure(config):
    # The user's cache folder, where the registration module keeps the copies of pages whose own
    # folder takes none: the run's own, for this process and every one it starts.
    cache = tempfile.mkdtemp(prefix="tall-heron-cache-")
    os.environ["XDG_CACHE_HOME"] = cache
    config.add_cleanup(lambda: shutil.rmtree(cache, ignore_errors=True))
    config.addinivalue_line(
        "markers",
        "pure_python: neither the test nor any process it starts loads Tall_Heron or "
        "Add_strategy_Tall_Heron; the sanitize stage leaves it out",
    )
    config.addinivalue_line(
        "markers",
        "not_on_windows(reason): the test does not run on Windows, for the reason given (as a "
        "file's pytestmark: the whole file, not imported there); the Windows stage reports it "
        "skipped",
    )


ON_WINDOWS = sys.platform == "win32"


def _not_on_windows_reason(mark, where):
    reason = mark.kwargs.get("reason", mark.args[0] if mark.args else None)
    if not isinstance(reason, str) or not reason.strip():
        raise pytest.UsageError(f"{where}: not_on_windows needs its reason, a string")
    return reason


def _file_not_on_windows(path):
    """The reason of a not_on_windows mark among the file's pytestmark, read from its source
    without importing it; None when there is none."""
    tree = ast.parse(path.read_bytes(), filename=str(path))
    for node in tree.body:
        if not (
            isinstance(node, ast.Assign)
            and any(isinstance(t, ast.Name) and t.id == "pytestmark" for t in node.targets)
        ):
            continue
        for call in ast.walk(node.value):
            if (
                isinstance(call, ast.Call)
                and isinstance(call.func, ast.Attribute)
                and call.func.attr == "not_on_windows"
            ):
                given = call.args[:1] or [k.value for k in call.keywords if k.arg == "reason"]
                if not (given and isinstance(given[0], ast.Constant)):
                    raise pytest.UsageError(f"{path}: not_on_windows needs its reason, a string")
                return given[0].value
    return None


class _NotOnWindowsFile(pytest.Module):
    """A test file marked not_on_windows, on Windows: never imported, it holds one item that
    stands for its tests, which its mark skips."""

    def collect(self):
        item = _NotOnWindowsTests.from_parent(self, name="not_on_windows")
        item.add_marker(pytest.mark.not_on_windows(self.reason))
        return [item]


class _NotOnWindowsTests(pytest.Item):
    def runtest(self):
        raise AssertionError("run, though its mark skips it")

    def reportinfo(self):
        return self.path, 0, f"{self.path.name}: not on Windows"


def pytest_pycollect_makemodule(module_path, parent):
    if not ON_WINDOWS or module_path.name == "conftest.py":
        return None
    reason = _file_not_on_windows(module_path)
    if reason is None:
        return None
    module = _NotOnWindowsFile.from_parent(parent, path=module_path)
    module.reason = reason
    return module


def pytest_collection_modifyitems(config, items):
    for item in items:
        for mark in item.iter_markers("not_on_windows"):
            reason = _not_on_windows_reason(mark, item.nodeid)
            if ON_WINDOWS:
                item.add_marker(pytest.mark.skip(reason=f"not on Windows: {reason}"))


class _RefuseModules:
    """A finder, first on sys.meta_path during a pure_python test: importing a module is a
    failure of the test's mark."""

    def find_spec(self, name, path=None, target=None):
        if name in MODULES:
            raise ImportError(f"{name} imported by a test marked pure_python")
        return None


@pytest.fixture(scope="session")
def _module_refusals(tmp_path_factory):
    """A folder of stand-ins for both modules, each failing its import: first on the PYTHONPATH
    of a pure_python test, so that an interpreter it starts cannot load them either."""
    folder = tmp_path_factory.mktemp("pure_python")
    for name in MODULES:
        (folder / f"{name}.py").write_text(
            f"raise ImportError({name + ' imported by a test marked pure_python'!r})\n"
        )
    return str(folder)


@pytest.fixture(autouse=True)
def _pure_python(request, monkeypatch):
    if request.node.get_closest_marker("pure_python") is None:
        yield
        return
    taken = [name for name in MODULE_FIXTURES if name in request.fixturenames]
    if taken:
        pytest.fail(f"marked pure_python, but takes {', '.join(taken)}", pytrace=False)
    refusals = request.getfixturevalue("_module_refusals")
    monkeypatch.setenv(
        "PYTHONPATH", os.pathsep.join(p for p in (refusals, os.environ.get("PYTHONPATH")) if p)
    )
    # Loaded by an earlier test of this worker, a module is put aside for this one, so that its
    # import reaches the finder too; the same object comes back after it.
    loaded = {name: sys.modules.pop(name) for name in MODULES if name in sys.modules}
    finder = _RefuseModules()
    sys.meta_path.insert(0, finder)
    try:
        yield
    finally:
        sys.meta_path.remove(finder)
        sys.modules.update(loaded)


@pytest.fixture
def host():
    """The emulated host's recorder: log, scripts, faults, tables and what was saved."""
    return emulated_host.host


@pytest.fixture
def tall_heron():
    """The built strategy module; a test using it errors if the module cannot be imported."""
    import Tall_Heron

    return Tall_Heron


@pytest.fixture(scope="session")
def registration(tmp_path_factory):
    """Add_strategy_Tall_Heron imported into this process with sys._MEIPASS naming an empty
    folder, so that its own call at load finds no page and touches nothing. The module does that
    work once per process, so one import serves the whole session."""
    name = "Add_strategy_Tall_Heron"
    if name not in sys.modules:
        sys._MEIPASS = str(tmp_path_factory.mktemp("no_page"))
        try:
            importlib.import_module(name)
        finally:
            del sys._MEIPASS
    return sys.modules[name]


@pytest.fixture
def virtual_time(tall_heron, host, monkeypatch):
    """The strategy's `time` becomes the host's virtual clock: sleeps pass at once, and are
    logged as "time.sleep" among the host calls."""
    monkeypatch.setattr(tall_heron, "time", host.clock)
    return host.clock


def _run_python(code, *, env=None, cwd=None, host_on_path=True, timeout=300):
    """Runs `code` (dedented) in a fresh interpreter and returns the completed process, with
    text stdout and stderr. With host_on_path the emulated host leads PYTHONPATH, followed by
    the repository's root and the tests' folder (for the sandbox package and the shared
    helpers), as in this process."""
    environment = dict(os.environ)
    environment.update(env or {})
    paths = [p for p in environment.get("PYTHONPATH", "").split(os.pathsep) if p]
    if host_on_path:
        ours = [HOST_DIR, str(ROOT), TESTS_DIR]
        paths = ours + [p for p in paths if p not in ours]
    if paths:
        environment["PYTHONPATH"] = os.pathsep.join(paths)
    else:
        environment.pop("PYTHONPATH", None)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=environment,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def run_python():
    return _run_python


# Run before the code of interrupted_python. Ctrl-C comes from another process, so it arrives also
# while the interpreter runs no Python code; faulthandler's watchdog (a thread that needs no GIL)
# ends a process that never sees it, so a test of a loop that ignores it fails instead of hanging.
# The watchdog's patience counts from the Ctrl-C: the start-up before it (an interpreter and its
# imports, slow on a machine loaded with the suite's other workers) has a minute of its own.
_INTERRUPT_PRELUDE = """\
import faulthandler, os, subprocess, sys
faulthandler.dump_traceback_later({start_up}, exit=True)

def send_sigint_soon():
    # SIGINT to this process a moment after the call returns, from a process of its own. Under
    # wine no process has a console to send Ctrl-C through, so on Windows the C runtime raises it
    # in a thread of the system's, as for a console's Ctrl-C: a thread that needs no GIL either.
    faulthandler.dump_traceback_later({patience}, exit=True)
    if os.name == "nt":
        import ctypes, signal
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        raise_ = ctypes.cast(ctypes.CDLL("ucrtbase")["raise"], ctypes.c_void_p)
        timer = ctypes.c_void_p()
        once = 0x8  # WT_EXECUTEONLYONCE
        if not kernel32.CreateTimerQueueTimer(
                ctypes.byref(timer), None, raise_, ctypes.c_void_p(signal.SIGINT), 200, 0, once):
            raise ctypes.WinError(ctypes.get_last_error())
        return
    subprocess.Popen(["sh", "-c", "sleep 0.2; kill -INT " + str(os.getpid())])

"""
_START_UP = 60


def _interrupted_python(code, *, patience=20):
    """Runs `code` as run_python does, with send_sigint_soon() at hand: the test's host calls it
    right before the loop that Ctrl-C must stop. A process still running `patience` seconds
    after that call (a minute more after its start, where the call never comes) is ended with
    the stacks of its threads on stderr."""
    prelude = _INTERRUPT_PRELUDE.format(start_up=_START_UP + patience, patience=patience)
    return _run_python(prelude + textwrap.dedent(code), timeout=_START_UP + patience + 60)


@pytest.fixture
def interrupted_python():
    return _interrupted_python


@pytest.fixture(scope="session")
def chromium():
    """Debian's chromium and chromium-driver, which `./run test` installs as root: the paths of
    both. A test using this is skipped only where they cannot be installed (not root, or no
    apt-get), and fails where `./run` could have installed them."""
    from sandbox import page_view

    try:
        return page_view.find_browser()
    except page_view.BrowserMissing as missing:
        can_install = getattr(os, "geteuid", lambda: -1)() == 0 and shutil.which("apt-get")
        if can_install:
            pytest.fail(
                f"{missing}: `./run test` installs the Debian packages chromium and chromium-driver"
            )
        pytest.skip(
            f"{missing}, and only root can install them here (Debian packages chromium "
            f"and chromium-driver)"
        )
