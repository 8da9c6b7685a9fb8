"""Fault injection at every host call. Each scenario is played once to learn the calls it makes;
then, for every k, the k-th call raises. The exception must reach the caller as it was raised,
with the callable's traceback entry; no host call may follow it; what was already clicked or saved
stays; and nothing leaks: the arguments' reference counts and the number of live objects after a
collection are what they were, and traced memory stays flat over many failed calls."""

import gc
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _figures
from leaks import assert_memory_flat
import emulated_host

CASINO, TABLE, LA_PARTAGE, INSTANT = (
    "Harbour Lights Casino", "Riverside Roulette", "Salon Rouge", "Instant Roulette")


class InjectedFault(Exception):
    pass


def entries(exc):
    """The function names of the traceback's entries, outermost first (read without linecache,
    which would fill and prune a cache of its own between the leak checks' counts)."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def call_failing(fn, *args):
    """Calls fn, which must raise; returns the exception with its traceback from this frame on."""
    try:
        fn(*args)
    except BaseException as exc:  # noqa: BLE001 - whatever it is, the test looks at it
        return exc
    raise AssertionError(f"{fn.__name__} returned although a host call failed")


def assert_arrived_unchanged(exc, raised, *callables):
    """`exc` is `raised` itself, nothing chained or noted, and the traceback goes from the caller
    through each callable's entry, in order, to the frames of the code that raised (if any).
    Then the traceback is dropped: the frames it holds would keep the arguments alive."""
    assert exc is raised
    assert exc.__context__ is None and exc.__cause__ is None
    assert not getattr(exc, "__notes__", None)
    names = entries(exc)
    ours = [f"Tall_Heron.{name}" for name in callables]
    assert names[1:1 + len(ours)] == ours, names
    assert not any(n.startswith("Tall_Heron.") for n in names[1 + len(ours):]), names
    exc.__traceback__ = None


def live_objects():
    """Objects the collector tracks, once collections no longer change it: each collection may
    untrack more tuples of untracked items (nested ones one level per collection)."""
    count = None
    while True:
        gc.collect()
        now = len(gc.get_objects())
        if now == count:
            return now
        count = now


class LeakCheck:
    """The reference counts of `objects` and the number of live objects, before and after."""

    def __init__(self, *objects):
        self.objects = objects

    def __enter__(self):
        self.live = live_objects()
        self.refs = [sys.getrefcount(o) for o in self.objects]
        return self

    def __exit__(self, exc_type, *_):
        if exc_type is not None:
            return
        live = live_objects()
        refs = [sys.getrefcount(o) for o in self.objects]
        _figures.add(_figures.LEAK_CHECKS)
        if refs != self.refs or live != self.live:
            _figures.add(_figures.LEAKS)
        assert refs == self.refs, "reference counts of the arguments changed"
        assert live == self.live, "live objects after a collection changed"


def fresh(*values):
    """Copies of strs, ints and floats made at run time, so that none is interned, and their
    reference counts can move (small ints are immortal: the scenarios use larger ones)."""
    out = []
    for v in values:
        if type(v) in (str, int, float):
            v = type(v)(str(v) if type(v) is not float else repr(v))
        out.append(v)
    return tuple(out)


# --- the registration module under faults ----------------------------------------------------------

TARGET = '<option value="Silver Lantern">Silver Lantern</option> '
OPTION_LINE = " " * 48 + '<option value="Tall Heron">Tall Heron</option>\n'


def host_page(lines=2000):
    """A page of some size (a rewrite takes more than one write), with the target in its middle."""
    filler = [f'<p class="row">filler line {i}</p>\n' for i in range(lines)]
    before = "".join(filler[:lines // 2]) + f"    {TARGET}\n"
    return before + "".join(filler[lines // 2:]), before + OPTION_LINE + "".join(filler[lines // 2:])


def without_override_powers():
    """The command prefix that makes permission bits bind: none for a user they bind already;
    for root, its capabilities to override them dropped."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    assert setpriv, "setpriv (util-linux) is needed to run the read-only case as root"
    return [setpriv, "--bounding-set", "-dac_override,-dac_read_search,-fowner"]


def import_registration(folder, before="", prefix=()):
    """Imports the registration module in a fresh interpreter whose host folder is `folder`,
    after the code `before`. Returns what the module printed and whether the import succeeded."""
    code = textwrap.dedent(f"""
        import os, sys
        folder = {str(folder)!r}
        page = os.path.join(folder, "index.html")
    """) + textwrap.dedent(before) + textwrap.dedent(f"""
        sys._MEIPASS = folder
        import Add_strategy_Tall_Heron as module
        print("--- imported", module.file_path_html == page, "Add_strategy_Tall_Heron" in sys.modules)
    """)
    proc = subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    printed, _, last = proc.stdout.rpartition("--- imported ")
    assert last == "True True\n", proc.stdout
    return printed


# The page is read first; the folder's next "open" events are the rewrite's. The page vanishes at
# the first or the second of them.
VANISHING = """
    import os, sys
    opens = []
    def vanish(event, args):
        if event != "open" or not isinstance(args[0], (str, bytes)):
            return
        if os.path.dirname(os.path.abspath(os.fsdecode(args[0]))) != folder:
            return
        opens.append(args[0])
        if len(opens) == 1 + {at} and os.path.exists(page):
            os.remove(page)
    sys.addaudithook(vanish)
"""

# A full disk: no file of this process may grow beyond a quarter of the page. A write beyond it
# fails part way with "File too large" (the interpreter ignores the signal that would kill it).
FULL_DISK = """
    import resource
    limit = os.path.getsize(page) // 4
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
"""

REGISTRATION_FAULTS = {
    "read-only folder": ("read-only", ""),
    "page vanishes at the rewrite's first open": (None, VANISHING.format(at=1)),
    "page vanishes at the rewrite's second open": (None, VANISHING.format(at=2)),
    "disk full part way through the rewrite": (None, FULL_DISK),
}


@pytest.mark.parametrize("mode, before", REGISTRATION_FAULTS.values(),
                         ids=REGISTRATION_FAULTS.keys())
def test_registration_under_faults_keeps_the_page_whole(tmp_path, mode, before):
    folder = tmp_path / "host"
    folder.mkdir()
    page = folder / "index.html"
    original, patched = host_page()
    page.write_text(original)
    prefix = ()
    if mode == "read-only":
        folder.chmod(0o555)
        prefix = without_override_powers()
    try:
        printed = import_registration(folder, before, prefix)
    finally:
        folder.chmod(0o755)
    now = page.read_text() if page.exists() else None
    # Whole: the page as it was, or patched, or (when it vanished) absent; never part of one.
    assert now in (original, patched, None)
    if now == patched:
        assert printed == ""
    else:
        assert printed.startswith("An error occurred: ") and printed.count("\n") == 1, printed
    assert sorted(os.listdir(folder)) == (["index.html"] if now is not None else [])
    if mode == "read-only" or "RLIMIT" in before:
        assert now == original  # nothing could be written: the page stays as it was
    _figures.add(_figures.INJECTION_POINTS)
