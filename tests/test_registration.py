"""Add_strategy_Tall_Heron: the insertion of the "Tall Heron" option into the host's page at import,
the messages it prints, add_code_after_line called directly, and rewrites that lose nothing (the
page's text, mode, owner and links), never insert twice and leave none of their own files behind.
Every import runs in a fresh interpreter, because the module does its work once per process;
direct calls use one import here whose own page is missing."""

import builtins
import contextlib
import errno
import importlib.util
import inspect
import itertools
import json
import locale
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types
from pathlib import Path
from unittest import mock

import pytest
from support import (
    CAN_DROP_POWERS,
    HARD_KILL_SELF,
    HARD_KILLED,
    OVERRIDE_POWERS,
    LeakCheck,
    entries,
    make_symlink,
    permission_bits_bind,
    read_only_files_bind,
    run_again_without_override_powers,
    runs_again_for_root,
    vectorcall,
    without_override_powers,
)
from support import SILVER_LANTERN as TARGET
from support import TALL_HERON as OPTION

MODULE = "Add_strategy_Tall_Heron"
CODE1 = "\n" + OPTION + "\n"
NOT_FOUND = "Target line '{}' not found in file. Code not added.\n"
OTHER = '<option value="Red Fox">Red Fox</option> '
ENCODING = locale.getpreferredencoding(False)  # open's default, here and in a fresh interpreter


def on_disk(text):
    """The bytes that text mode writes for `text`."""
    return text.replace("\n", os.linesep).encode(ENCODING)


@pytest.fixture
def folder(tmp_path):
    """The host's folder of unpacked files, which holds the page and nothing else."""
    path = tmp_path / "host"
    path.mkdir()
    return path


@pytest.fixture
def page(folder):
    """Writes the page's bytes and returns its path."""

    def write(content):
        path = folder / "index.html"
        path.write_bytes(content if isinstance(content, bytes) else on_disk(content))
        return path

    return write


@pytest.fixture
def run_import(run_python, tmp_path):
    """Imports the module in a fresh interpreter with sys._MEIPASS set to `meipass` (unset for
    None), after the lines `before`; the lines `after` may fill `report`. Returns the process and
    the report; the process's stdout is what the module printed."""

    def run(meipass, before=(), after=()):
        report_file = tmp_path / "report.json"
        report_file.unlink(missing_ok=True)
        lines = ["import io, json, sys", "report = {}", *before]
        if meipass is not None:
            lines.append(f"sys._MEIPASS = {str(meipass)!r}")
        lines += [
            f"import {MODULE} as module",
            "report['base_path'] = module.base_path",
            "report['file_path_html'] = module.file_path_html",
            "report['test'] = module.__test__",
            *after,
            f"with io.open({str(report_file)!r}, 'w') as f: json.dump(report, f)",
        ]
        proc = run_python("\n".join(lines))
        report = json.loads(report_file.read_text()) if report_file.exists() else None
        return proc, report

    return run


# --- the import on the host's page -----------------------------------------------------------

INSERTIONS = {
    "after the target line, all else kept": (
        f'<select id="strategy">\n    {TARGET}\n    {OTHER}\n</select>\n',
        f'<select id="strategy">\n    {TARGET}{CODE1}    {OTHER}\n</select>\n',
    ),
    "more text after the target on its line": (
        f"<p>\n{TARGET}<!-- the host's -->\n</p>\n",
        f"<p>\n{TARGET}<!-- the host's -->{CODE1}</p>\n",
    ),
    "only the first of two matching lines": (
        f"{TARGET}\n{OTHER}\n  {TARGET}\n",
        f"{TARGET}{CODE1}{OTHER}\n  {TARGET}\n",
    ),
    "target on the last line without a newline": (f"<ul>\n{TARGET}", f"<ul>\n{TARGET}\n{OPTION}\n"),
    "a Tall Heron option elsewhere is not ours": (
        f"{OPTION}\n<b>Héron — été</b>\n{TARGET}\n{OPTION}x\n",
        f"{OPTION}\n<b>Héron — été</b>\n{TARGET}{CODE1}{OPTION}x\n",
    ),
    "CRLF line ends read as newlines": (
        f"<ul>\r\n{TARGET}\r\n</ul>\r\n".encode(ENCODING),
        f"<ul>\n{TARGET}{CODE1}</ul>\n",
    ),
}


@pytest.mark.parametrize("before, after", INSERTIONS.values(), ids=INSERTIONS.keys())
def test_import_inserts_the_option_after_the_first_target_line(
    run_import, folder, page, before, after
):
    path = page(before)
    proc, report = run_import(folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert path.read_bytes() == on_disk(after)
    assert report == {"base_path": str(folder), "file_path_html": str(path), "test": {}}
    assert sorted(os.listdir(folder)) == ["index.html"]


LEFT_ALONE = {
    "no space after the closing tag": (
        f"<ul>\n{TARGET.rstrip()}\n</ul>\n",
        NOT_FOUND.format(TARGET),
    ),
    "no target at all": ("<ul>\n</ul>\n", NOT_FOUND.format(TARGET)),
    "empty page": ("", NOT_FOUND.format(TARGET)),
    "already patched": (f"<ul>\n    {TARGET}{CODE1}</ul>\n", ""),
    "already patched, CRLF": (f"<ul>\r\n{TARGET}\r\n{OPTION}\r\n</ul>\r\n".encode(ENCODING), ""),
    "already patched at the end": (f"<ul>\n{TARGET}{CODE1}", ""),
}


@pytest.mark.parametrize("content, printed", LEFT_ALONE.values(), ids=LEFT_ALONE.keys())
def test_import_leaves_a_page_without_a_new_place_for_the_option_unwritten(
    run_import, folder, page, content, printed
):
    path = page(content)
    before = path.read_bytes(), os.stat(path)
    proc, report = run_import(folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == printed
    after = os.stat(path)
    assert path.read_bytes() == before[0]
    assert (after.st_ino, after.st_mtime_ns) == (before[1].st_ino, before[1].st_mtime_ns)
    assert report["test"] == {}
    assert sorted(os.listdir(folder)) == ["index.html"]


def test_successive_processes_patch_a_lasting_page_once(run_import, folder, page):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    run_import(folder)
    patched = path.read_bytes(), os.stat(path).st_ino
    proc, _ = run_import(folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert (path.read_bytes(), os.stat(path).st_ino) == patched
    assert patched[0] == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")


def test_a_missing_page_is_reported_and_the_import_succeeds(run_import, folder):
    proc, report = run_import(folder)
    path = os.path.join(str(folder), "index.html")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"An error occurred: [Errno 2] No such file or directory: {path!r}\n"
    assert report == {"base_path": str(folder), "file_path_html": path, "test": {}}


def test_an_undecodable_page_is_reported_and_left_alone(run_import, folder, page):
    content = b"<ul>\n\xff\xfe\xfd\n" + TARGET.encode() + b"\n"
    try:
        content.decode(ENCODING)
    except UnicodeDecodeError as e:
        message = str(e).split(" in position")[0]
    else:
        pytest.skip(f"{ENCODING} decodes every byte")
    path = page(content)
    proc, report = run_import(folder)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(f"An error occurred: {message}"), proc.stdout
    assert path.read_bytes() == content
    assert report["test"] == {}


def test_without_meipass_the_page_is_looked_for_beside_the_module(run_import, tmp_path):
    # The module's own folder is the venv's: a copy of it in a folder of its own stands in.
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    shutil.copy(importlib.util.find_spec(MODULE).origin, bundle)
    (bundle / "index.html").write_text(f"{TARGET}\n", encoding=ENCODING)
    proc, report = run_import(
        None,
        before=[f"sys.path.insert(0, {str(bundle)!r})"],
        after=["report['file'] = module.__file__"],
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""
    assert Path(report["file"]).parent == bundle
    assert report["base_path"] == str(bundle)
    assert (bundle / "index.html").read_bytes() == on_disk(TARGET + CODE1)


def test_the_folder_fallback_is_computed_also_when_meipass_is_set(run_import, folder):
    proc, report = run_import(
        folder,
        before=[
            "import os.path",
            "abspath, seen = os.path.abspath, []",
            "os.path.abspath = lambda p: seen.append(p) or abspath(p)",
        ],
        after=["report['seen'] = seen", "report['file'] = module.__file__"],
    )
    assert proc.returncode == 0, proc.stderr
    assert report["seen"] == [report["file"]]
    assert report["base_path"] == str(folder)


def test_repeat_imports_in_one_process_run_the_load_time_code_once(run_import, folder):
    proc, report = run_import(
        folder,
        after=[
            "import importlib",
            "module.code1 = 'rebound by the host'",
            f"del sys.modules[{MODULE!r}]",
            f"import {MODULE} as again",
            "report['same'] = again is module is importlib.reload(again)",
            "report['code1'] = again.code1",
        ],
    )
    assert proc.returncode == 0, proc.stderr
    assert report["same"] is True
    assert report["code1"] == "rebound by the host"
    # The page is missing, so each run of the load-time code prints one line.
    assert proc.stdout.count("An error occurred:") == 1


# A failure that is no Exception, or one raised while the error is printed, fails the import;
# the next import runs the whole sequence again.
ESCAPES = {
    "print fails": (
        [
            "class Closed:",
            "    def write(self, text): raise RuntimeError('stdout gone')",
            "saved, sys.stdout = sys.stdout, Closed()",
        ],
        "RuntimeError",
        "stdout gone",
        "FileNotFoundError",
    ),
    "read interrupted": (
        [
            "import builtins",
            "saved, real_open = sys.stdout, builtins.open",
            "def interrupted(*args, **kwargs): raise KeyboardInterrupt('stop')",
            "builtins.open = interrupted",
        ],
        "KeyboardInterrupt",
        "stop",
        None,
    ),
}


@pytest.mark.parametrize("setup, error, message, context", ESCAPES.values(), ids=ESCAPES.keys())
def test_an_escaping_failure_fails_the_import_and_leaves_nothing(
    run_import, folder, page, tmp_path, setup, error, message, context
):
    path = page(f"{TARGET}\n")
    proc, report = run_import(
        None,
        before=[
            "import traceback",
            f"sys._MEIPASS = {str(tmp_path)!r}",
            *setup,
            "try:",
            f"    import {MODULE}",
            f"except {error} as e:",
            "    report['message'] = str(e)",
            "    report['context'] = type(e.__context__).__name__ if e.__context__ else None",
            "    report['entries'] = [f.name for f in traceback.extract_tb(e.__traceback__)]",
            f"report['left'] = {MODULE!r} in sys.modules",
            "sys.stdout = saved",
            "import builtins, io",
            "builtins.open = io.open",
            f"sys._MEIPASS = {str(folder)!r}",
        ],
    )
    assert proc.returncode == 0, proc.stderr
    assert report["message"] == message
    assert report["context"] == context
    names = report["entries"]
    at = names.index(f"init {MODULE}")
    assert names[at + 1] == f"{MODULE}.add_code_after_line", names
    assert report["left"] is False
    assert report["test"] == {}
    assert path.read_bytes() == on_disk(TARGET + CODE1)


# --- what the host sees of the module ----------------------------------------------------------


def test_namespace_and_function(registration):
    names = [n for n in vars(registration) if not n.startswith("__") or n == "__test__"]
    assert names == [
        "os",
        "sys",
        "add_code_after_line",
        "code1",
        "base_path",
        "file_path_html",
        "__test__",
    ]
    assert registration.os is os and registration.sys is sys
    assert registration.__builtins__ is builtins
    assert registration.code1 == CODE1
    assert len(registration.code1) == 1 + 48 + 46 + 1  # newline, indent, option, newline
    fn = registration.add_code_after_line
    assert isinstance(fn, types.BuiltinFunctionType)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (
        "add_code_after_line",
        "add_code_after_line",
        MODULE,
    )
    assert fn.__doc__ is None
    assert list(inspect.signature(fn).parameters) == ["file_path", "code_to_add", "target_line"]


# --- add_code_after_line called directly --------------------------------------------------------


class Named:
    def __str__(self):
        return "named by str"


CALLS = {
    "other code and target": (
        "alpha\nbeta\ngamma\n",
        "<X>\n",
        "beta",
        "alpha\nbeta<X>\ngamma\n",
        "",
    ),
    "code without a newline joins the lines": ("a\nb\n", "+", "a", "a+b\n", ""),
    "target absent": ("alpha\n", "x", "omega", None, NOT_FOUND.format("omega")),
    "target shown as str shows it": ("", "x", Named(), None, NOT_FOUND.format("named by str")),
    "target not a str": (
        "alpha\n",
        "x",
        5,
        None,
        "An error occurred: 'in <string>' requires string as left operand, not int\n",
    ),
    "code not a str": (
        "alpha\n",
        7,
        "alpha",
        None,
        "An error occurred: write() argument must be str, not int\n",
    ),
    "code already there": ("alpha\n<X>\n", "\n<X>\n", "alpha", None, ""),
}


@pytest.mark.parametrize("content, code, target, after, printed", CALLS.values(), ids=CALLS.keys())
def test_direct_calls(registration, page, folder, capsys, content, code, target, after, printed):
    path = page(content)
    assert registration.add_code_after_line(str(path), code, target) is None
    assert capsys.readouterr().out == printed
    assert path.read_bytes() == on_disk(after if after is not None else content)
    assert sorted(os.listdir(folder)) == ["index.html"]


def test_parameters_by_keyword_in_any_order(registration, page):
    path = page("alpha\n")
    registration.add_code_after_line(target_line="alpha", code_to_add="\nbeta\n", file_path=path)
    assert path.read_bytes() == on_disk("alpha\nbeta\n")


@pytest.mark.parametrize(
    "args, kw, message",
    [
        ((), {}, "takes exactly 3 positional arguments (0 given)"),
        (("p", "c"), {}, "takes exactly 3 positional arguments (2 given)"),
        (("p", "c", "t", "x"), {}, "takes exactly 3 positional arguments (4 given)"),
        (("p",), {"target_line": "t"}, "takes exactly 3 positional arguments (1 given)"),
        (
            ("p", "c", "t"),
            {"file_path": "p"},
            "got multiple values for keyword argument 'file_path'",
        ),
        (("p", "c", "t"), {"path": "p"}, "got an unexpected keyword argument 'path'"),
    ],
)
def test_argument_errors(registration, capsys, args, kw, message):
    with pytest.raises(TypeError) as excinfo:
        registration.add_code_after_line(*args, **kw)
    assert str(excinfo.value) == "add_code_after_line() " + message
    assert entries(excinfo.tb)[-1] == f"{MODULE}.add_code_after_line"
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(**{1: 5}),
        lambda f: f("p", "c", **{1: 5}),
        lambda f: f(target_line="t", **{1: 5}),
        lambda f: vectorcall(f, ("p", "c", "t"), (7,)),
    ],
    ids=["f(**d)", "f(*a, **d)", "f(k=v, **d)", "vectorcall"],
)
def test_a_keyword_that_is_not_a_string(registration, call):
    with pytest.raises(TypeError) as excinfo:
        call(registration.add_code_after_line)
    assert str(excinfo.value) == "add_code_after_line() keywords must be strings"
    assert entries(excinfo.tb)[-1] == f"{MODULE}.add_code_after_line"


# --- rewrites that lose nothing ------------------------------------------------------------------


@pytest.mark.parametrize("mode", [0o640, 0o6750], ids=["plain mode", "set-id bits"])
@pytest.mark.parametrize("kind", ["str", "bytes", "path-like", "symbolic link"])
def test_the_page_is_replaced_whole_keeping_its_mode_and_links(
    registration, page, folder, tmp_path, capsys, kind, mode
):
    path = page(f"{TARGET}\n")
    os.chmod(path, mode)
    mode = stat.S_IMODE(os.stat(path).st_mode)  # on Windows only the write bit is kept
    inode = os.stat(path).st_ino
    file_path = {"str": str(path), "bytes": os.fsencode(path), "path-like": path}.get(kind)
    if kind == "symbolic link":
        elsewhere = tmp_path / "elsewhere"
        elsewhere.mkdir()
        file_path = elsewhere / "index.html"
        if not make_symlink(file_path, path):
            pytest.skip("no symbolic links here")
    registration.add_code_after_line(file_path, CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(TARGET + CODE1)
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    assert os.stat(path).st_ino != inode
    assert sorted(os.listdir(folder)) == ["index.html"]
    if kind == "symbolic link":
        assert file_path.is_symlink() and file_path.resolve() == path.resolve()
        assert os.listdir(file_path.parent) == ["index.html"]


def resolution_fails(monkeypatch, folder):
    """os.path.realpath fails, as wine's does for a path of 300 characters or more."""

    def fails(path, *args, **kwargs):
        raise OSError(234, "More data available", path)

    monkeypatch.setattr(os.path, "realpath", fails)
    return folder / "index.html"


def a_long_path(monkeypatch, folder):
    deep = folder.joinpath(*(letter * 100 for letter in "def"))
    deep.mkdir(parents=True)
    return deep / "index.html"


def a_name_without_a_folder(monkeypatch, folder):
    monkeypatch.chdir(folder)
    return Path("index.html")


UNRESOLVED = {
    "a resolution that fails": resolution_fails,
    "a path of over 300 characters": a_long_path,
    "a name without a folder": a_name_without_a_folder,
}


@pytest.mark.parametrize("name", UNRESOLVED.values(), ids=UNRESOLVED.keys())
def test_a_page_named_as_the_plain_way_opens_it_is_replaced_whole(
    registration, folder, capsys, monkeypatch, name
):
    # Where the page's name cannot be resolved, it is patched as named, as open() names it.
    file_path = name(monkeypatch, folder)
    path = folder / file_path if not file_path.is_absolute() else file_path
    path.write_bytes(on_disk(f"{TARGET}\n"))
    inode = os.stat(path).st_ino
    registration.add_code_after_line(str(file_path), CODE1, TARGET)
    monkeypatch.undo()
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(TARGET + CODE1)
    assert os.stat(path).st_ino != inode
    assert os.listdir(path.parent) == ["index.html"]


class BecomesDirectory(os.PathLike):
    """The page's path, which the host turns into a folder after the page has been read (while the
    patch syncs what it writes)."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return str(self.path)


def fails_replacing(monkeypatch, path):
    def replace(*args, **kwargs):
        raise OSError(errno.EIO, "no room for the page")

    monkeypatch.setattr(os, "replace", replace)
    return path, CODE1, f"[Errno {errno.EIO}] no room for the page"


def fails_syncing(monkeypatch, path):
    def fsync(fd):
        raise OSError(errno.EIO, "the disk went away")

    monkeypatch.setattr(os, "fsync", fsync)
    return path, CODE1, f"[Errno {errno.EIO}] the disk went away"


def fails_encoding(monkeypatch, path):
    code = "\n\udc80\n"
    try:
        code.encode(ENCODING)
    except UnicodeEncodeError as e:
        return path, code, str(e).split(" in position")[0]
    pytest.skip(f"{ENCODING} encodes every code point")


def fails_as_a_directory(monkeypatch, path):
    # The folder is not the file read, so nothing is written over it.
    if os.name == "nt":
        pytest.skip("a page that the patch holds open cannot be removed there")
    real_fsync = os.fsync

    def fsync(fd):
        if path.is_file():
            os.remove(path)
            os.mkdir(path)
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    # Patched again as it is now, a folder, which open(path, "r") refuses.
    return BecomesDirectory(path), CODE1, f"[Errno {errno.EISDIR}] {os.strerror(errno.EISDIR)}"


def skip_unless_permissions_hold():
    if not permission_bits_bind():
        pytest.skip("this user writes whatever the permission bits say")


def fails_on_a_read_only_page(monkeypatch, path):
    if not read_only_files_bind():
        pytest.skip("this user writes whatever the permission bits say")
    os.chmod(path, 0o444)
    return path, CODE1, f"[Errno {errno.EACCES}] {os.strerror(errno.EACCES)}: {str(path)!r}"


def fails_with_code_not_a_str(monkeypatch, path):
    return path, 7, "write() argument must be str, not int"


def fails_setting_the_mode(monkeypatch, path):
    if not hasattr(os, "fchmod"):
        pytest.skip("no permission bits to give a new file here")

    def fchmod(fd, mode):
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    monkeypatch.setattr(os, "fchmod", fchmod)
    return path, CODE1, f"[Errno {errno.EIO}] {os.strerror(errno.EIO)}"


@pytest.mark.parametrize(
    "failure",
    [
        fails_replacing,
        fails_syncing,
        fails_setting_the_mode,
        fails_encoding,
        fails_as_a_directory,
        fails_on_a_read_only_page,
    ],
)
def test_a_failed_rewrite_leaves_the_page_as_it_was(
    registration, page, folder, capsys, monkeypatch, failure
):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    file_path, code, message = failure(monkeypatch, path)
    was = path.read_bytes() if path.is_file() else None
    try:
        registration.add_code_after_line(file_path, code, TARGET)
    finally:
        os.chmod(path, 0o644)
    out = capsys.readouterr().out
    assert out.startswith(f"An error occurred: {message}") and out.endswith("\n"), out
    assert sorted(os.listdir(folder)) == ["index.html"]
    if isinstance(file_path, BecomesDirectory):
        assert path.is_dir() and os.listdir(path) == []
    else:
        assert path.read_bytes() == was


def os_error(error, filename, filename2):
    failure = OSError(error, os.strerror(error), filename)
    failure.filename2 = filename2  # set apart: Windows takes a fourth argument as its own code
    return failure


def raises_naming_its_files(error):
    """An os function that fails as the real one would, naming the files it was given."""

    def fail(*args, **kwargs):
        names = [a for a in args if isinstance(a, (str, bytes, os.PathLike))] + [None, None]
        raise os_error(error, *names[:2])

    return fail


def refusing_new_files(error):
    """os.open failing as the real one would for every file it is to create."""
    real_open = os.open

    def fake_open(path, flags, *args, **kwargs):
        if flags & os.O_CREAT:
            raise OSError(error, os.strerror(error), path)
        return real_open(path, flags, *args, **kwargs)

    return fake_open


# Failures while the new file is made, each of which Python reports naming that file.
NEW_FILE_FAILURES = {
    "creating it": (os, "open", refusing_new_files(errno.EIO), errno.EIO),
    "replacing the page": (os, "replace", raises_naming_its_files(errno.EIO), errno.EIO),
}


@pytest.mark.parametrize("kind", ["str", "bytes"])
@pytest.mark.parametrize(
    "owner, name, fake, error", NEW_FILE_FAILURES.values(), ids=NEW_FILE_FAILURES.keys()
)
def test_a_failure_names_the_page_never_a_file_of_ours(
    registration, page, folder, capsys, monkeypatch, kind, owner, name, fake, error
):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    file_path = str(path) if kind == "str" else os.fsencode(path)
    monkeypatch.setattr(owner, name, fake)
    registration.add_code_after_line(file_path, CODE1, TARGET)
    monkeypatch.undo()
    assert capsys.readouterr().out == (
        f"An error occurred: [Errno {error}] {os.strerror(error)}: {file_path!r}\n"
    )
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}\n</ul>\n")
    assert sorted(os.listdir(folder)) == ["index.html"]


# --- in place, where a new file could not keep what the page has ---------------------------------


def with_a_second_link(monkeypatch, path):
    link = path.parent.parent / "second-link.html"
    os.link(path, link)
    return link


def in_a_read_only_folder(monkeypatch, path):
    skip_unless_permissions_hold()
    os.chmod(path.parent, 0o555)


def with_replace_refused(error):
    def refuse(monkeypatch, path):
        monkeypatch.setattr(os, "replace", raises_naming_its_files(error))

    return refuse


IN_PLACE = {
    "second link": with_a_second_link,
    "read_only folder": in_a_read_only_folder,
    "replace refused: another device": with_replace_refused(errno.EXDEV),
    "replace refused: busy": with_replace_refused(errno.EBUSY),
    "replace refused: not permitted": with_replace_refused(errno.EPERM),
    "replace refused: disk full": with_replace_refused(errno.ENOSPC),
    "new file refused: disk full": lambda monkeypatch, path: monkeypatch.setattr(
        os, "open", refusing_new_files(errno.ENOSPC)
    ),
}


@pytest.mark.parametrize("setup", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_a_page_that_a_new_file_cannot_replace_is_rewritten_in_place(
    registration, page, folder, capsys, monkeypatch, setup
):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    os.chmod(path, 0o640)
    mode = stat.S_IMODE(os.stat(path).st_mode)  # on Windows only the write bit is kept
    inode = os.stat(path).st_ino
    try:
        link = setup(monkeypatch, path)
        registration.add_code_after_line(path, CODE1, TARGET)
    finally:
        os.chmod(folder, 0o755)
    assert capsys.readouterr().out == ""
    patched = on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert path.read_bytes() == patched
    status = os.stat(path)
    assert (status.st_ino, stat.S_IMODE(status.st_mode)) == (inode, mode)
    assert sorted(os.listdir(folder)) == ["index.html"]
    if link:
        assert link.read_bytes() == patched


def opened_by_the_host(path):
    """The page as the host's Python opens it to read: shared for reading and writing, not for
    deleting, on Windows."""
    return contextlib.closing(open(path, "rb"))


def opened_sharing_reads_only(path):
    """The page opened by a program that lets others read it, not write it (Windows' own)."""
    import _winapi

    handle = _winapi.CreateFile(
        str(path), _winapi.GENERIC_READ, 1, 0, _winapi.OPEN_EXISTING, 0, 0
    )  # 1: FILE_SHARE_READ
    return contextlib.closing(types.SimpleNamespace(close=lambda: _winapi.CloseHandle(handle)))


# How the page is held open while it is patched -> how the patch ends.
HELD_OPEN = {
    # Windows replaces no file that a handle is open on: the page is rewritten in place there.
    "by the host, to read": (opened_by_the_host, "in place" if os.name == "nt" else "replaced"),
    "sharing reads only": pytest.param(
        opened_sharing_reads_only,
        "refused",
        marks=pytest.mark.skipif(os.name != "nt", reason="no share modes on POSIX systems"),
    ),
}


@pytest.mark.parametrize("hold, outcome", HELD_OPEN.values(), ids=HELD_OPEN.keys())
def test_a_page_held_open_is_patched_where_it_can_be_and_never_lost(
    registration, page, folder, capsys, hold, outcome
):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    inode = os.stat(path).st_ino
    with hold(path):
        registration.add_code_after_line(str(path), CODE1, TARGET)
    printed = capsys.readouterr().out
    if outcome == "refused":  # as open(file_path, "w") is refused
        denied = f"[Errno {errno.EACCES}] {os.strerror(errno.EACCES)}: {str(path)!r}"
        assert printed == f"An error occurred: {denied}\n"
        assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}\n</ul>\n")
    else:
        assert printed == ""
        assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
        assert (os.stat(path).st_ino == inode) == (outcome == "in place")
    assert sorted(os.listdir(folder)) == ["index.html"]


@pytest.mark.parametrize(
    "failure", [fails_encoding, fails_with_code_not_a_str, fails_on_a_read_only_page]
)
@pytest.mark.parametrize(
    "setup", [with_a_second_link, in_a_read_only_folder], ids=["second link", "read_only folder"]
)
def test_a_failed_rewrite_in_place_leaves_the_page_as_it_was(
    registration, page, folder, capsys, monkeypatch, setup, failure
):
    # Nothing written ever fails part way for these: the page is never half written.
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    try:
        file_path, code, message = failure(monkeypatch, path)
        link = setup(monkeypatch, path)
        registration.add_code_after_line(file_path, code, TARGET)
    finally:
        os.chmod(folder, 0o755)
        os.chmod(path, 0o644)
    out = capsys.readouterr().out
    assert out.startswith(f"An error occurred: {message}") and out.endswith("\n"), out
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}\n</ul>\n")
    assert sorted(os.listdir(folder)) == ["index.html"]
    if link:
        assert link.read_bytes() == path.read_bytes()


NOBODY = 65534

# Root's powers in the patching process: (bounding set changes, the page's mode) -> how it ends.
OWNER_CASES = {
    "all powers, private": ("", 0o600, "replaced"),
    "all powers, shared": ("", 0o666, "replaced"),
    "no overrides, private": (OVERRIDE_POWERS, 0o600, "unreadable"),
    "no overrides, shared": (OVERRIDE_POWERS, 0o666, "replaced"),
    "no chown, private": ("-chown", 0o600, "in place"),
    "no chown, shared": ("-chown", 0o666, "in place"),
}


@pytest.mark.skipif(
    not CAN_DROP_POWERS,
    reason="only root gives a page to another user",
)
@pytest.mark.parametrize("dropped, mode, outcome", OWNER_CASES.values(), ids=OWNER_CASES.keys())
def test_a_page_of_another_user_keeps_its_owner_whatever_roots_powers(
    folder, page, dropped, mode, outcome
):
    path = page(f"{TARGET}\n")
    os.chmod(path, mode)
    os.chown(path, NOBODY, NOBODY)
    inode = os.stat(path).st_ino
    prefix = ["setpriv", "--bounding-set", dropped] if dropped else []
    printed = import_registration(folder, prefix=prefix)
    status = os.stat(path)
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (NOBODY, NOBODY, mode)
    assert sorted(os.listdir(folder)) == ["index.html"]
    if outcome == "unreadable":
        assert printed == (
            f"An error occurred: [Errno {errno.EACCES}] "
            f"{os.strerror(errno.EACCES)}: {str(path)!r}\n"
        )
        assert path.read_bytes() == on_disk(f"{TARGET}\n")
    else:
        assert printed == ""
        assert path.read_bytes() == on_disk(TARGET + CODE1)
        assert (status.st_ino == inode) == (outcome == "in place")


# --- files that a killed patch leaves behind ---------------------------------------------------


def start_patch(folder, at_sync):
    """A process that imports the module on the page in `folder` and runs `at_sync` (a line
    where `fd` is the new page's file) when it syncs the new page: it prints "syncing" first."""
    code = textwrap.dedent(f"""
        import os, signal, sys
        sync = os.fsync
        def fsync(fd):
            print("syncing", flush=True)
            {at_sync}
            sync(fd)
        os.fsync = fsync
        sys._MEIPASS = {str(folder)!r}
        import {MODULE}
    """)
    proc = subprocess.Popen(
        [sys.executable, "-c", code],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert proc.stdout.readline() == "syncing\n", proc.communicate()
    return proc


def ours(folder):
    return sorted(n for n in os.listdir(folder) if n != "index.html")


@pytest.mark.parametrize(
    "setup", [lambda monkeypatch, path: None, with_a_second_link], ids=["replaced", "in_place"]
)
def test_a_killed_patch_leaves_nothing_past_the_next_patch(
    registration, page, folder, capsys, monkeypatch, setup
):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    proc = start_patch(folder, HARD_KILL_SELF)
    proc.communicate(timeout=60)
    assert proc.returncode == HARD_KILLED
    left = ours(folder)
    assert left == [f".index.html.{proc.pid}.0.tmp"]
    assert os.path.getsize(folder / left[0]) == len(on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n"))
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}\n</ul>\n")
    setup(monkeypatch, path)
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert ours(folder) == []


# How the page is set up, and whether the waiting patch names it by its other link: either name
# holds off the other patch.
WAITS = {
    "replaced": (lambda monkeypatch, path: None, False),
    "in_place": (with_a_second_link, False),
    "in_place, named by its other link": (with_a_second_link, True),
}


@pytest.mark.parametrize("setup, by_link", WAITS.values(), ids=WAITS.keys())
def test_a_patch_waits_for_the_running_one_and_patches_once(
    registration, page, folder, capsys, monkeypatch, setup, by_link
):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    link = setup(monkeypatch, path)
    proc = start_patch(folder, "sys.stdin.readline()")
    waiting = threading.Thread(
        target=registration.add_code_after_line,
        args=(str(link if by_link else path), CODE1, TARGET),
    )
    try:
        left = ours(folder)
        assert left and all(name.startswith(f".index.html.{proc.pid}.") for name in left)
        waiting.start()
        waiting.join(0.5)
        assert waiting.is_alive()  # held off by the running patch, which keeps its files
        assert ours(folder) == left
        assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}\n</ul>\n")
    finally:
        out, err = proc.communicate("go on\n", timeout=60)
        waiting.join(60)
    assert proc.returncode == 0 and set(out.split()) <= {"syncing"}, err  # the page's own sync
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert ours(folder) == []


@pytest.mark.parametrize(
    "setup", [lambda monkeypatch, path: None, with_a_second_link], ids=["replaced", "in_place"]
)
def test_a_patch_waiting_for_one_that_is_killed_goes_on(
    registration, page, folder, capsys, monkeypatch, setup
):
    # The lock of a patch killed while another waits for it passes to the waiting one (on Windows
    # an abandoned mutex), which removes what the killed one left and patches the page.
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    setup(monkeypatch, path)
    proc = start_patch(folder, f"sys.stdin.readline(); {HARD_KILL_SELF}")
    waiting = threading.Thread(
        target=registration.add_code_after_line, args=(str(path), CODE1, TARGET)
    )
    # The patch names the page with os.fspath right before it waits for the lock.
    about_to_wait = threading.Event()
    fspath = os.fspath

    def noting_fspath(named):
        if threading.current_thread() is waiting:
            about_to_wait.set()
        return fspath(named)

    monkeypatch.setattr(os, "fspath", noting_fspath)
    try:
        assert ours(folder)
        waiting.start()
        assert about_to_wait.wait(60)
        waiting.join(0.5)
        assert waiting.is_alive()  # held off by the running patch
        proc.communicate("die\n", timeout=60)
    finally:
        if proc.returncode is None:
            proc.kill()
        waiting.join(60)
    assert proc.returncode == HARD_KILLED
    assert not waiting.is_alive() and capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert ours(folder) == []


def test_only_files_left_behind_by_patches_of_the_page_are_removed(
    registration, page, folder, tmp_path, capsys
):
    path = page(f"{TARGET}\n")
    for name in [".index.html.123.0.tmp", ".index.html.4.17.tmp"]:
        (folder / name).write_text("left behind by a killed patch")
    kept_files = [
        ".other.html.1.0.tmp",
        ".index.html.1.0.tmp.bak",
        ".index.html.x.0.tmp",
        ".index.html.1.tmp",
        "index.html.1.0.tmp",
        ".index.html.1.0.0.tmp",
        ".index.html..0.tmp",
    ]
    for name in kept_files:
        (folder / name).write_text("the host's")
    (folder / ".index.html.5.0.tmp").mkdir()
    elsewhere = tmp_path / "elsewhere.html"
    elsewhere.write_text("the host's")
    links = (
        [".index.html.6.0.tmp"] if make_symlink(folder / ".index.html.6.0.tmp", elsewhere) else []
    )
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(TARGET + CODE1)
    assert ours(folder) == sorted(kept_files + [".index.html.5.0.tmp"] + links)
    assert all((folder / name).read_text() == "the host's" for name in kept_files)
    assert elsewhere.read_text() == "the host's"


@runs_again_for_root
def test_the_rewrites_run_again_for_root_without_its_override_powers():
    run_again_without_override_powers(
        __file__,
        "(rewrite or replaced or in_place or names_the_page or left_behind or killed or full_disk "
        "or extended) and not run_again",
    )


def test_an_interrupted_rewrite_leaves_with_the_interrupt_and_the_page_whole(
    registration, page, folder, capsys, monkeypatch
):
    path = page(f"{TARGET}\n")

    def replace(*args, **kwargs):
        raise KeyboardInterrupt("host stopped")

    monkeypatch.setattr(os, "replace", replace)
    with pytest.raises(KeyboardInterrupt) as excinfo:
        registration.add_code_after_line(path, CODE1, TARGET)
    assert entries(excinfo.tb)[-2:] == [f"{MODULE}.add_code_after_line", "replace"]
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"{TARGET}\n")
    assert sorted(os.listdir(folder)) == ["index.html"]


def refused_replace(*args, **kwargs):
    raise OSError(errno.EIO, "refused")


LEAK_OUTCOMES = {
    "patched": ("alpha\n", "alpha", None),
    "already there": ("alpha\n<X>\n", "alpha", None),
    "not found": ("alpha\n", "omega", None),
    "error reading": (None, "alpha", None),
    "failed replace": ("alpha\n", "alpha", refused_replace),
    "failure naming the files": ("alpha\n", "alpha", raises_naming_its_files(errno.EIO)),
    "in place": ("alpha\n", "alpha", raises_naming_its_files(errno.EXDEV)),
}


@pytest.mark.parametrize(
    "content, target, replace", LEAK_OUTCOMES.values(), ids=LEAK_OUTCOMES.keys()
)
def test_calls_keep_no_reference_to_their_arguments(
    registration, folder, capsys, monkeypatch, content, target, replace
):
    # Built at run time, so neither interned nor immortal.
    path = os.path.join(str(folder), "index.html")
    code = "".join(["\n", "<X>", "\n"])
    target = "".join([target])
    if replace:
        monkeypatch.setattr(os, "replace", replace)

    def call():
        if content is not None:
            Path(path).write_text(content, encoding=ENCODING)
        registration.add_code_after_line(path, code, target)

    call()
    with LeakCheck(path, code, target, live=False):
        for _ in range(50):
            call()
    capsys.readouterr()


# --- the import under faults ----------------------------------------------------------------------
# A read-only folder, a page that vanishes during the rewrite, a disk that fills part way: the page
# stays whole and the import succeeds.


def host_page(lines=2000):
    """A page of some size (a rewrite takes more than one write), with the target in its middle."""
    filler = [f'<p class="row">filler line {i}</p>\n' for i in range(lines)]
    before = "".join(filler[: lines // 2]) + f"    {TARGET}\n"
    after = "".join(filler[lines // 2 :])
    return before + after, before + OPTION + "\n" + after


def import_registration(folder, before="", prefix=()):
    """Imports the registration module in a fresh interpreter whose host folder is `folder`,
    after the code `before`. Returns what the module printed and whether the import succeeded."""
    code = (
        textwrap.dedent(f"""
        import os, sys
        folder = {str(folder)!r}
        page = os.path.join(folder, "index.html")
    """)
        + textwrap.dedent(before)
        + textwrap.dedent("""
        sys._MEIPASS = folder
        import Add_strategy_Tall_Heron as module
        print("--- imported", module.file_path_html == page,
              "Add_strategy_Tall_Heron" in sys.modules)
    """)
    )
    proc = subprocess.run(
        [*prefix, sys.executable, "-c", code], capture_output=True, text=True, timeout=300
    )
    assert proc.returncode == 0, proc.stderr
    printed, _, last = proc.stdout.rpartition("--- imported ")
    assert last == "True True\n", proc.stdout
    return printed


# The page is opened (and read) first; the next "open" events of the page's files are the
# rewrite's, named in the page's folder or relative to it. The page vanishes at the first or the
# second of them.
VANISHING = """
    import os, sys
    opens = []
    def vanish(event, args):
        if event != "open" or not isinstance(args[0], (str, bytes)):
            return
        name = os.path.basename(os.fsdecode(args[0]))
        if name != "index.html" and not name.startswith(".index.html."):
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
    "disk full part way through the rewrite": pytest.param(
        None,
        FULL_DISK,
        marks=pytest.mark.skipif(os.name == "nt", reason="no file size limit to set there"),
    ),
}


@pytest.mark.parametrize(
    "mode, before", REGISTRATION_FAULTS.values(), ids=REGISTRATION_FAULTS.keys()
)
def test_registration_under_faults_keeps_the_page_whole(folder, mode, before):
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
    if mode == "read-only":
        assert now == patched  # the page itself is writable: it is rewritten in place
    if "RLIMIT" in before:
        assert now == original  # nothing could be written: the page stays as it was


# --- other users, other patches, kills and full disks --------------------------------------------


def shared_place():
    """A folder that another user can reach (pytest's own are root's alone)."""
    base = Path(tempfile.mkdtemp(prefix="registration-"))
    base.chmod(0o711)
    return base


# A Python that another user can run: the test's own may sit in root's home.
OTHER_USERS_PYTHON = shutil.which("python3", path="/usr/local/bin:/usr/bin:/bin")

# The other user's loops end by themselves after this long, so that a test that failed, or a
# worker that was killed, leaves none of them spinning behind it.
SWAPPER_SECONDS = 120


def stop_swapper(swapper):
    """Ends the other user's loop whatever the test's outcome: it may never see its stop file."""
    if swapper is not None and swapper.poll() is None:
        swapper.kill()
        swapper.wait(10)
    if swapper is not None and swapper.stdout:
        swapper.stdout.close()


@pytest.mark.skipif(
    not CAN_DROP_POWERS or not OTHER_USERS_PYTHON,
    reason="only root patches in another user's folder, whose user needs a Python of the system",
)
def test_a_swapped_new_file_reaches_no_other_file(tmp_path):
    # Root patches a page in a folder of another user, who swaps every new file beside the page for
    # a link to a file of root's alone as soon as it shows. Nothing may reach that file.
    base = shared_place()
    swapper = None
    try:
        victim = base / "victim"
        victim.write_text("root's alone")
        victim.chmod(0o600)
        folder = base / "host"
        folder.mkdir()
        os.chown(folder, NOBODY, NOBODY)
        stop = base / "stop"
        swapper = subprocess.Popen(
            [
                "setpriv",
                f"--reuid={NOBODY}",
                f"--regid={NOBODY}",
                "--clear-groups",
                OTHER_USERS_PYTHON,
                "-c",
                textwrap.dedent(f"""
                    import os, time
                    folder, victim, stop = {str(folder)!r}, {str(victim)!r}, {str(stop)!r}
                    print("ready", flush=True)
                    deadline = time.monotonic() + {SWAPPER_SECONDS}
                    while not os.path.exists(stop) and time.monotonic() < deadline:
                        for name in os.listdir(folder):
                            if name.endswith(".tmp"):
                                path = os.path.join(folder, name)
                                try:
                                    os.rename(path, path + ".moved")
                                    os.symlink(victim, path)
                                except OSError:
                                    pass
                """),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert swapper.stdout.readline() == "ready\n"
        tries = 300
        patcher = subprocess.run(
            [
                sys.executable,
                "-c",
                textwrap.dedent(f"""
                    import json, os, shutil, sys, io, contextlib
                    sys._MEIPASS = {str(base / "none")!r}
                    import Add_strategy_Tall_Heron as module
                    folder, victim = {str(folder)!r}, {str(victim)!r}
                    page = os.path.join(folder, "index.html")
                    seen = []
                    for _ in range({tries}):
                        for name in os.listdir(folder):
                            try:
                                os.remove(os.path.join(folder, name))
                            except FileNotFoundError:
                                pass  # moved by the other user meanwhile
                        with open(page, "w") as f:
                            f.write({TARGET + chr(10)!r})
                        os.chown(page, {NOBODY}, {NOBODY})
                        out = io.StringIO()
                        with contextlib.redirect_stdout(out):
                            module.add_code_after_line(page, module.code1, {TARGET!r})
                        status = os.lstat(page)
                        text = open(page).read() if os.path.isfile(page) else None
                        v = os.lstat(victim)
                        seen.append([out.getvalue(), os.path.islink(page), text,
                                     status.st_uid, oct(status.st_mode),
                                     [v.st_uid, v.st_gid, oct(v.st_mode), v.st_nlink]])
                    print(json.dumps(seen))
                """),
            ],
            capture_output=True,
            text=True,
            timeout=300,
        )
        stop.touch()
        swapper.wait(60)
        swapper.stdout.close()
        assert patcher.returncode == 0, patcher.stderr
        seen = json.loads(patcher.stdout.splitlines()[-1])  # after the import's own line
        assert len(seen) == tries
        patched = TARGET + CODE1
        for printed, is_link, text, uid, mode, victim_now in seen:
            assert victim_now == [0, 0, oct(0o100600), 1]
            if printed == "":
                assert (is_link, text, uid, mode) == (False, patched, NOBODY, oct(0o100644))
            else:
                assert printed.startswith("An error occurred: ") and printed.count("\n") == 1
        assert victim.read_text() == "root's alone"
        assert stat.S_IMODE(victim.stat().st_mode) == 0o600 and victim.stat().st_uid == 0
    finally:
        stop_swapper(swapper)
        shutil.rmtree(base)


def can_exchange_names():
    import ctypes

    return hasattr(ctypes.CDLL(None), "renameat2")


# The other user's swapper: exchanges the page's name and a link's to root's file, atomically and
# over and over, in the folder that the file `current` names.
SWAPPER = """
    import ctypes, os, time
    libc = ctypes.CDLL(None, use_errno=True)
    current, stop = {current!r}, {stop!r}
    print("ready", flush=True)
    folder = None
    deadline = time.monotonic() + {seconds}
    while not os.path.exists(stop) and time.monotonic() < deadline:
        try:
            with open(current) as f:
                folder = f.read()
        except OSError:
            pass
        if not folder:
            continue
        page = os.path.join(folder, "index.html").encode()
        link = os.path.join(folder, "link.html").encode()
        for _ in range(200):
            libc.renameat2(-100, page, -100, link, 2)  # AT_FDCWD, RENAME_EXCHANGE
"""


@pytest.mark.skipif(
    not CAN_DROP_POWERS or not OTHER_USERS_PYTHON or not can_exchange_names(),
    reason="only root patches in another user's folder, whose user needs a Python of the system",
)
@pytest.mark.parametrize("route", ["whole", "linked"])
def test_a_page_swapped_for_a_link_while_patched_reaches_no_other_file(registration, capsys, route):
    # Root patches a page in a folder of another user, who keeps swapping the page's name with a
    # link to a file of root's alone. Whatever the patch finds under the name when it starts is the
    # page; nothing of the page may ever reach root's file.
    base = shared_place()
    swapper = None
    try:
        victim = base / "victim"
        victim.write_text("root's alone\n")
        victim.chmod(0o600)
        current, stop = base / "current", base / "stop"
        swapper = subprocess.Popen(
            [
                "setpriv",
                f"--reuid={NOBODY}",
                f"--regid={NOBODY}",
                "--clear-groups",
                OTHER_USERS_PYTHON,
                "-c",
                textwrap.dedent(
                    SWAPPER.format(current=str(current), stop=str(stop), seconds=SWAPPER_SECONDS)
                ),
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        assert swapper.stdout.readline() == "ready\n"
        original, _ = host_page(500)
        outcomes = []
        deadline = time.monotonic() + 4
        for i in range(300):
            if time.monotonic() > deadline:
                break
            folder = base / f"try{i}"
            folder.mkdir()
            page = folder / "index.html"
            page.write_text(original)
            os.symlink(victim, folder / "link.html")
            if route == "linked":  # rewritten in place
                os.link(page, folder / "other.html")
            for entry in [folder, page, folder / "link.html"]:
                os.chown(entry, NOBODY, NOBODY, follow_symlinks=False)
            (base / "current.new").write_text(str(folder))
            os.replace(base / "current.new", current)
            registration.add_code_after_line(str(page), CODE1, TARGET)
            outcomes.append(capsys.readouterr().out)
            assert victim.read_text() == "root's alone\n"
        stop.touch()
        swapper.wait(60)
        swapper.stdout.close()
        status = victim.stat()
        assert (status.st_uid, stat.S_IMODE(status.st_mode), status.st_nlink) == (0, 0o600, 1)
        assert len(outcomes) >= 100
        assert outcomes.count("") > 0  # some patches ran whole
        for printed in outcomes:
            assert printed in ("", NOT_FOUND.format(TARGET)) or (
                printed.startswith("An error occurred: ") and printed.count("\n") == 1
            ), printed
    finally:
        stop_swapper(swapper)
        shutil.rmtree(base)


def page_of_megabytes(lines=120_000):
    """A page of several megabytes, its target in the middle, and the same page patched."""
    return host_page(lines)


def start_importer(folder, before="", prefix=()):
    """A process that imports the module on the page in `folder` once it reads a line."""
    code = (
        textwrap.dedent(f"""
        import os, signal, sys
        sys._MEIPASS = {str(folder)!r}
    """)
        + textwrap.dedent(before)
        + textwrap.dedent(f"""
        sys.stdin.readline()
        import {MODULE}
    """)
    )
    return subprocess.Popen(
        [*prefix, sys.executable, "-c", code],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


@pytest.mark.parametrize(
    "setup", [lambda monkeypatch, path: None, with_a_second_link], ids=["replaced", "in_place"]
)
def test_concurrent_patches_leave_the_page_whole_with_one_option(page, folder, monkeypatch, setup):
    original, patched = page_of_megabytes()
    path = page(original)
    link = setup(monkeypatch, path)
    procs = [start_importer(folder) for _ in range(16)]
    for proc in procs:
        proc.stdin.write("go\n")
        proc.stdin.flush()
    results = [proc.communicate(timeout=120) for proc in procs]
    for proc, (out, err) in zip(procs, results):
        assert proc.returncode == 0 and out == "", (out, err)
    assert path.read_bytes() == on_disk(patched)
    assert path.read_text(encoding=ENCODING).count(OPTION) == 1
    assert sorted(os.listdir(folder)) == ["index.html"]
    if link:
        assert os.path.samefile(link, path)


# A patch killed at one step of its rewrite: at the n-th write of a file (every write takes at most
# 64 KiB here, so that a rewrite takes many) or at the n-th sync.
KILLED_AT = """
    import os, signal
    calls = {{"write": 0, "fsync": 0}}
    write, fsync = os.write, os.fsync
    def killing(name, real, limit):
        def step(fd, *args):
            calls[name] += 1
            if calls[name] == limit:
                {hard_kill_self}
            if name == "write":
                return real(fd, args[0][: 1 << 16])
            return real(fd)
        return step
    os.write = killing("write", write, {write})
    os.fsync = killing("fsync", fsync, {fsync})
"""

# A page of about a megabyte takes 17 writes; the copy that an in-place rewrite keeps first, its
# old and new text, takes 33 more.
KILLS = [(n, 0) for n in (1, 2, 9, 17, 18, 33, 34, 35, 42, 50, 51)] + [(0, 1), (0, 2)]


@pytest.mark.parametrize("write, fsync", KILLS, ids=[f"write {w}, sync {f}" for w, f in KILLS])
@pytest.mark.parametrize(
    "setup", [lambda monkeypatch, path: None, with_a_second_link], ids=["replaced", "in_place"]
)
def test_a_killed_rewrite_is_whole_or_finished_by_the_next_patch(
    registration, page, folder, capsys, monkeypatch, setup, write, fsync
):
    original, patched = host_page(30_000)  # about a megabyte: 17 writes of 64 KiB
    path = page(original)
    link = setup(monkeypatch, path)
    killed_at = KILLED_AT.format(write=write, fsync=fsync, hard_kill_self=HARD_KILL_SELF)
    proc = start_importer(folder, killed_at)
    out, err = proc.communicate("go\n", timeout=60)
    now = path.read_bytes()
    if proc.returncode == 0:  # the kill came after the last step of this route
        assert now == on_disk(patched) and out == "", err
    else:
        assert proc.returncode == HARD_KILLED, err
        left = ours(folder)
        # Whole, or cut where the whole new text waits beside it.
        assert now in (on_disk(original), on_disk(patched)) or any(
            name.endswith(".copy") for name in left
        ), left
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(patched)
    assert ours(folder) == []
    if link:
        assert os.path.samefile(link, path)


@pytest.fixture
def small_disk(tmp_path):
    """A file system of its own, 256 KiB and 64 files, mounted in a temporary folder."""
    mount = tmp_path / "disk"
    mount.mkdir()
    try:
        subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=256k,nr_inodes=64,mode=0755", "tmpfs", str(mount)],
            check=True,
            capture_output=True,
        )
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"no file system of our own can be mounted here: {e}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def fill_blocks(disk):
    fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as e:
        assert e.errno == errno.ENOSPC
    finally:
        os.close(fd)


def fill_inodes(disk):
    for i in itertools.count():
        try:
            (disk / f"entry{i}").touch()
        except OSError as e:
            assert e.errno == errno.ENOSPC
            return


# (the page's length beyond the target line, what fills the disk, a second link): whether it fits.
FULL_DISKS = {
    "no block free, the option fits the page's last block": (900, fill_blocks, False, True),
    "no block free, hard-linked page": (900, fill_blocks, True, True),
    "no file free": (900, fill_inodes, False, True),
    "no block free, the page grows past its last block": (4090, fill_blocks, False, False),
    "no block free, hard-linked page grows past its last block": (4090, fill_blocks, True, False),
}


@pytest.mark.parametrize("size, fill, linked, fits", FULL_DISKS.values(), ids=FULL_DISKS.keys())
def test_a_full_disk_leaves_the_page_as_it_was_or_patched(
    registration, small_disk, capsys, size, fill, linked, fits
):
    folder = small_disk / "host"
    folder.mkdir()
    path = folder / "index.html"
    head = f"{TARGET}\n"
    original = head + "x" * (size - len(head) - 1) + "\n"
    path.write_text(original, encoding=ENCODING)
    if linked:
        os.link(path, small_disk / "second-link.html")
    fill(small_disk)
    registration.add_code_after_line(str(path), CODE1, TARGET)
    printed = capsys.readouterr().out
    if fits:
        assert printed == ""
        assert path.read_bytes() == on_disk(head.rstrip("\n") + CODE1 + original[len(head) :])
    else:
        full = f"[Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}"
        assert printed == f"An error occurred: {full}: {str(path)!r}\n"
        assert path.read_bytes() == on_disk(original)
    assert sorted(os.listdir(folder)) == ["index.html"]


def acl(*entries):
    """A POSIX access ACL as the kernel keeps it in system.posix_acl_access: (tag, perm, id)."""
    import struct

    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


USER_OBJ, USER, GROUP_OBJ, MASK, OTHER, NO_ID = 0x01, 0x02, 0x04, 0x10, 0x20, 0xFFFFFFFF
# Mode 0640 with one more reader: nobody.
NOBODY_READS = acl(
    (USER_OBJ, 6, NO_ID),
    (USER, 4, NOBODY),
    (GROUP_OBJ, 4, NO_ID),
    (MASK, 4, NO_ID),
    (OTHER, 0, NO_ID),
)


def attributes(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


@pytest.mark.skipif(not hasattr(os, "setxattr"), reason="no extended attributes here")
@pytest.mark.parametrize(
    "refused", [None, errno.EPERM, errno.ENOTSUP], ids=["copied", "refused", "not supported"]
)
def test_the_page_keeps_its_extended_attributes_and_acl(
    registration, page, folder, capsys, monkeypatch, refused
):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    os.chmod(path, 0o640)
    try:
        os.setxattr(path, "user.origin", b"the host's")
        os.setxattr(path, "system.posix_acl_access", NOBODY_READS)
    except OSError as e:
        pytest.skip(f"this file system keeps no such attributes: {e}")
    had, inode = attributes(path), os.stat(path).st_ino
    if refused:
        monkeypatch.setattr(os, "setxattr", raises_naming_its_files(refused))
    registration.add_code_after_line(str(path), CODE1, TARGET)
    monkeypatch.undo()
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert attributes(path) == had
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert (os.stat(path).st_ino == inode) == bool(refused)  # in place where they cannot be copied
    assert sorted(os.listdir(folder)) == ["index.html"]


@pytest.mark.skipif(not hasattr(os, "setxattr"), reason="no extended attributes here")
def test_a_new_file_drops_what_the_folder_gives_it_and_the_page_lacks(
    registration, page, folder, capsys
):
    path = page(f"{TARGET}\n")
    try:
        os.setxattr(folder, "system.posix_acl_default", NOBODY_READS)
    except OSError as e:
        pytest.skip(f"this file system keeps no ACLs: {e}")
    assert "system.posix_acl_access" not in os.listxattr(path)
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(TARGET + CODE1)
    assert "system.posix_acl_access" not in os.listxattr(path)


class SecurityDescriptors:
    """A file's owner and DACL on Windows, as the text form of its security descriptor, read and
    set by name through advapi32."""

    OWNER, DACL, PROTECTED_DACL = 0x1, 0x4, 0x80000000
    FILE_OBJECT = 1

    def __init__(self):
        import ctypes
        from ctypes import wintypes

        self.ctypes = ctypes
        self.advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
        pointer = ctypes.POINTER(ctypes.c_void_p)
        for name, argtypes in {
            "GetNamedSecurityInfoW": [wintypes.LPCWSTR, ctypes.c_int, wintypes.DWORD,
                                      pointer, pointer, pointer, pointer, pointer],
            "SetNamedSecurityInfoW": [wintypes.LPCWSTR, ctypes.c_int, wintypes.DWORD,
                                      ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                      ctypes.c_void_p],
            "ConvertSecurityDescriptorToStringSecurityDescriptorW": [
                ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD,
                ctypes.POINTER(wintypes.LPWSTR), ctypes.c_void_p],
            "ConvertStringSecurityDescriptorToSecurityDescriptorW": [
                wintypes.LPCWSTR, wintypes.DWORD, pointer, ctypes.c_void_p],
            "GetSecurityDescriptorDacl": [ctypes.c_void_p, ctypes.POINTER(wintypes.BOOL),
                                          pointer, ctypes.POINTER(wintypes.BOOL)],
        }.items():  # fmt: skip
            getattr(self.advapi32, name).argtypes = argtypes
        self.LPWSTR, self.BOOL = wintypes.LPWSTR, wintypes.BOOL

    def read(self, path):
        c = self.ctypes
        descriptor, owner, dacl = c.c_void_p(), c.c_void_p(), c.c_void_p()
        which = self.OWNER | self.DACL
        error = self.advapi32.GetNamedSecurityInfoW(
            str(path), self.FILE_OBJECT, which, c.byref(owner), None, c.byref(dacl), None,
            c.byref(descriptor),
        )  # fmt: skip
        assert error == 0, c.WinError(error)
        text = self.LPWSTR()
        converted = self.advapi32.ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, 1, which, c.byref(text), None
        )
        assert converted, c.WinError(c.get_last_error())
        return text.value

    def set_dacl(self, path, text):
        c = self.ctypes
        descriptor, dacl = c.c_void_p(), c.c_void_p()
        present, defaulted = self.BOOL(), self.BOOL()
        made = self.advapi32.ConvertStringSecurityDescriptorToSecurityDescriptorW(
            text, 1, c.byref(descriptor), None
        )
        assert made, c.WinError(c.get_last_error())
        self.advapi32.GetSecurityDescriptorDacl(
            descriptor, c.byref(present), c.byref(dacl), c.byref(defaulted)
        )
        which = self.DACL | (self.PROTECTED_DACL if text.startswith("D:P") else 0)
        error = self.advapi32.SetNamedSecurityInfoW(
            str(path), self.FILE_OBJECT, which, None, None, dacl, None
        )
        assert error == 0, c.WinError(error)


# A DACL that the folder never gives a new file of ours: everyone may change the page. (Under wine
# a DACL is made from the Unix permission bits, whose "other" bits this one sets.)
EVERYONE_CHANGES = "D:P(A;;FA;;;WD)(A;;FA;;;SY)"


@pytest.mark.skipif(os.name != "nt", reason="Windows' own security descriptors")
def test_the_page_keeps_its_owner_and_dacl_on_windows(registration, page, folder, capsys):
    descriptors = SecurityDescriptors()
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    descriptors.set_dacl(path, EVERYONE_CHANGES)
    had, inode = descriptors.read(path), os.stat(path).st_ino
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert descriptors.read(path) == had
    assert os.stat(path).st_ino != inode  # replaced whole, keeping it
    assert sorted(os.listdir(folder)) == ["index.html"]


def plant_copy(path, text):
    """A file beside the page `path` that reads as the copy a killed rewrite of it keeps, whose new
    text is `text`: the page is its old text, as before the rewrite's first byte."""
    status, old = os.stat(path), path.read_bytes()
    head = f"Tall_Heron page copy\n{status.st_dev} {status.st_ino} {len(old)} {len(text)}\n"
    copy = path.parent / f".{path.name}.{status.st_ino}.copy"
    copy.write_bytes(head.encode() + old + text)
    return copy


PLANTED_COPIES = {
    "this user's alone: the page is finished from it": (lambda copy: None, True),
    "everyone may change it": (
        lambda copy: SecurityDescriptors().set_dacl(copy, EVERYONE_CHANGES),
        False,
    ),
    "a second link": (lambda copy: os.link(copy, copy.parent.parent / "elsewhere.copy"), False),
}


@pytest.mark.skipif(os.name != "nt", reason="Windows' own security descriptors")
@pytest.mark.parametrize("change, used", PLANTED_COPIES.values(), ids=PLANTED_COPIES.keys())
def test_a_copy_that_another_may_have_written_never_becomes_the_page(
    registration, page, folder, capsys, change, used
):
    # Anyone who may add a file to the page's folder could have put such a copy there: only one
    # that this user alone can have written is taken, by its owner, its DACL and its one link.
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    planted = f"<ul>\n{TARGET}\n<script>planted</script>\n</ul>\n"
    change(plant_copy(path, on_disk(planted)))
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    expected = planted if used else f"<ul>\n{TARGET}\n</ul>\n"
    assert path.read_bytes() == on_disk(expected.replace(f"{TARGET}\n", f"{TARGET}{CODE1}", 1))
    assert sorted(os.listdir(folder)) == ["index.html"]


# Attributes of a page on Windows: hidden, system.
FILE_ATTRIBUTES = {"hidden": 0x2, "hidden and system": 0x2 | 0x4}


@pytest.mark.skipif(os.name != "nt", reason="Windows' own file attributes")
@pytest.mark.parametrize("attributes", FILE_ATTRIBUTES.values(), ids=FILE_ATTRIBUTES.keys())
def test_the_page_keeps_its_file_attributes_on_windows(
    registration, page, folder, capsys, attributes
):
    import ctypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.GetFileAttributesW.argtypes = [ctypes.c_wchar_p]
    kernel32.SetFileAttributesW.argtypes = [ctypes.c_wchar_p, ctypes.c_uint32]
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    assert kernel32.SetFileAttributesW(str(path), attributes), ctypes.WinError()
    had, inode = kernel32.GetFileAttributesW(str(path)), os.stat(path).st_ino
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert kernel32.GetFileAttributesW(str(path)) == had
    assert os.stat(path).st_ino != inode  # replaced whole, keeping them
    assert sorted(os.listdir(folder)) == ["index.html"]


def test_a_host_s_own_open_is_the_one_used(registration, folder, capsys, monkeypatch):
    opened = mock.mock_open(read_data=f"<ul>\n{TARGET}\n</ul>\n")
    monkeypatch.setattr(builtins, "open", opened)
    monkeypatch.chdir(folder)
    registration.add_code_after_line("virtual.html", CODE1, TARGET)
    monkeypatch.undo()
    assert capsys.readouterr().out == ""
    assert [c.args for c in opened.call_args_list] == [("virtual.html", "r"), ("virtual.html", "w")]
    opened().writelines.assert_called_once_with(["<ul>\n", TARGET, CODE1, "</ul>\n"])
    assert os.listdir(folder) == []


def test_a_file_descriptor_gets_the_plain_answer(registration, page, capsys):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    fd = os.open(path, os.O_RDONLY)
    registration.add_code_after_line(fd, CODE1, TARGET)
    printed = capsys.readouterr().out
    # Read and closed by the read, as open(fd) does; then there is nothing to write to.
    with pytest.raises(OSError) as closed:
        open(fd, "w")
    assert printed == f"An error occurred: {closed.value}\n"
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}\n</ul>\n")


@pytest.mark.parametrize("step", ["fsync", "replace"])
def test_a_patch_that_re_enters_from_the_host_s_code_does_not_wait_for_itself(
    registration, page, folder, capsys, monkeypatch, step
):
    # The host's os function, called while the patch holds the page, patches the same page.
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    real = getattr(os, step)
    nested = []

    def reenter(*args, **kwargs):
        if not nested:
            nested.append(True)
            registration.add_code_after_line(str(path), CODE1, TARGET)
        return real(*args, **kwargs)

    monkeypatch.setattr(os, step, reenter)
    patching = threading.Thread(
        target=registration.add_code_after_line, args=(str(path), CODE1, TARGET), daemon=True
    )
    patching.start()
    patching.join(60)
    assert not patching.is_alive()
    monkeypatch.undo()
    assert nested and capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert sorted(os.listdir(folder)) == ["index.html"]


def test_ctrl_c_stops_a_call_that_waits_for_another_patch(page, folder, interrupted_python):
    # Ctrl-C comes while the call waits for the running patch: from another process on POSIX
    # systems, from a thread of the system's on Windows, as a console's Ctrl-C does.
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    running = start_patch(folder, "sys.stdin.readline()")
    try:
        proc = interrupted_python(f"""
            import contextlib, io
            sys._MEIPASS = {str(folder.parent / "no page")!r}
            with contextlib.redirect_stdout(io.StringIO()):  # its own page missing, as reported
                import {MODULE} as module
            send_sigint_soon()
            try:
                module.add_code_after_line({str(path)!r}, module.code1, {TARGET!r})
            except KeyboardInterrupt:
                print("KeyboardInterrupt")
        """)
    finally:
        out, err = running.communicate("go on\n", timeout=60)
    assert (proc.returncode, proc.stdout) == (0, "KeyboardInterrupt\n"), proc.stderr
    assert running.returncode == 0 and set(out.split()) <= {"syncing"}, err
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")  # by the running one
    assert ours(folder) == []


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name == "nt", reason="no SIGINT to send")
def test_ctrl_c_stops_a_patch_that_waits_for_another(page, folder):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    running = start_patch(folder, "sys.stdin.readline()")
    waiting = start_importer(folder, 'print("importing", flush=True)')
    try:
        waiting.stdin.write("go\n")
        waiting.stdin.flush()
        assert waiting.stdout.readline() == "importing\n"
        time.sleep(0.3)
        waiting.send_signal(signal.SIGINT)
        out, err = waiting.communicate(timeout=60)
    finally:
        running.communicate("go on\n", timeout=60)
    assert waiting.returncode == -signal.SIGINT and err.rstrip().endswith("KeyboardInterrupt"), err
    assert out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")  # by the running one
    assert ours(folder) == []


# --- a copy left behind proves itself -------------------------------------------------------------


def kill_in_place_rewrite(folder, path, at_write=44, prefix=()):
    """Kills a patch of the hard-linked page `path` while it rewrites the page in place, its copy
    kept; returns the page's text, and the same patched."""
    original, patched = host_page(30_000)
    path.write_text(original)
    if not (path.parent.parent / "second-link.html").exists():
        os.link(path, path.parent.parent / "second-link.html")
    killed_at = KILLED_AT.format(write=at_write, fsync=0, hard_kill_self=HARD_KILL_SELF)
    proc = start_importer(folder, killed_at, prefix)
    _, err = proc.communicate("go\n", timeout=60)
    assert proc.returncode == HARD_KILLED, err
    cut = path.read_bytes()
    assert cut not in (on_disk(original), on_disk(patched))
    return original, patched


def host_rewrites_in_place(path, text):
    with open(path, "r+b") as f:  # same inode, the host's own new text
        f.write(on_disk(text))
        f.truncate()


def junk_under_the_copy_s_name(path, text):
    host_rewrites_in_place(path, text)
    for name in ours(path.parent):
        (path.parent / name).write_bytes(b"half written or not ours at all")


STALE_COPIES = {
    "host rewrote the page in place": host_rewrites_in_place,
    "junk under the copy's name": junk_under_the_copy_s_name,
}


@pytest.mark.skipif(os.name == "nt", reason="a killed rewrite's copy is Windows' own there")
@pytest.mark.parametrize("change", STALE_COPIES.values(), ids=STALE_COPIES.keys())
def test_a_copy_finishes_only_the_page_a_killed_patch_left(
    registration, page, folder, capsys, change
):
    path = page("")
    kill_in_place_rewrite(folder, path)
    assert [n for n in ours(folder) if n.endswith(".copy")]
    hosts, hosts_patched = host_page(1000)
    change(path, hosts)
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(hosts_patched)  # patched as it stood
    assert ours(folder) == []


def kept_copies():
    folder = Path(os.environ["XDG_CACHE_HOME"], "Tall_Heron")
    return sorted(os.listdir(folder)) if folder.is_dir() else []


# Folders where a killed in-place rewrite's copy must still be kept: the copy proves itself, not the
# folder, and where the folder takes none, it waits in the user's own folder of copies.
UNTRUSTED_FOLDERS = {
    "the group may write it": (0o775, ()),
    "the patch may not write it": (0o555, "without powers"),
}


@pytest.mark.skipif(os.name == "nt", reason="POSIX permission bits")
@pytest.mark.parametrize("mode, prefix", UNTRUSTED_FOLDERS.values(), ids=UNTRUSTED_FOLDERS.keys())
def test_a_killed_rewrite_in_a_folder_it_cannot_trust_is_finished(
    registration, page, folder, capsys, mode, prefix
):
    path = page("")
    if prefix:
        if not CAN_DROP_POWERS and not permission_bits_bind():
            pytest.skip("this user writes whatever the permission bits say")
        prefix = without_override_powers()
    folder.chmod(mode)  # 0o775 as umask 002 makes it
    try:
        _, patched = kill_in_place_rewrite(folder, path, prefix=prefix)
        if mode == 0o555:
            assert ours(folder) == [] and len(kept_copies()) == 1
        registration.add_code_after_line(str(path), CODE1, TARGET)
    finally:
        folder.chmod(0o755)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(patched)
    assert ours(folder) == [] and kept_copies() == []


# --- a patch re-entered on its own thread ---------------------------------------------------------


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timer here")
@pytest.mark.parametrize("setup", [lambda path: None, lambda path: os.link(path, str(path) + ".2")])
def test_a_patch_re_entered_from_a_signal_handler_is_made_after_the_outer_one(
    registration, page, folder, capsys, setup
):
    original, _ = host_page(150_000)
    inner = "\n" + '<option value="Red Fox">Red Fox</option>' + "\n"

    def as_the_plain_way(text, *codes):
        for code in codes:
            lines, out, found = text.splitlines(keepends=True), [], False
            for line in lines:
                out.append(line)
                if TARGET in line and not found:
                    out[-1] = line.rstrip("\n")
                    out.append(code)
                    found = True
            text = "".join(out)
        return text

    after = as_the_plain_way(original, CODE1, inner)
    before = as_the_plain_way(original, inner, CODE1)
    path = page(original)
    setup(path)
    handler = signal.signal(
        signal.SIGALRM, lambda *_: registration.add_code_after_line(str(path), inner, TARGET)
    )
    try:
        for delay in (0.005, 0.02, 0.05, 0.1):
            path.write_bytes(on_disk(original))
            signal.setitimer(signal.ITIMER_REAL, delay)
            registration.add_code_after_line(str(path), CODE1, TARGET)
            time.sleep(max(0.0, delay - 0.001))
            signal.setitimer(signal.ITIMER_REAL, 0)
            assert capsys.readouterr().out == ""
            assert path.read_bytes() in (on_disk(after), on_disk(before)), delay
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, handler)
    assert sorted(n for n in os.listdir(folder) if not n.startswith("index.html")) == []


# --- pages that are no regular file, inode flags, attributes read from the page ----------------


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no fifos here")
def test_a_fifo_page_gets_the_opens_of_the_plain_way(run_python, folder):
    # The host writes the page into the fifo, then reads back what the patch writes.
    proc = run_python(f"""
        import os, sys, threading
        folder = {str(folder)!r}
        page = os.path.join(folder, "index.html")
        os.mkfifo(page)
        got = []
        def host():
            with open(page, "w") as f:
                f.write({f"<ul>{chr(10)}{TARGET}{chr(10)}</ul>{chr(10)}"!r})
            with open(page) as f:
                got.append(f.read())
        thread = threading.Thread(target=host, daemon=True)
        thread.start()
        opens = []
        def note(event, args):
            if threading.current_thread() is not threading.main_thread():
                return  # the host's own
            if event == "open" and args[0] in (page, os.fsencode(page)):
                opens.append(args[1])
        sys.addaudithook(note)
        sys._MEIPASS = folder
        import {MODULE}
        thread.join(30)
        print(repr(got), opens)
    """)
    # open(page, "r") and open(page, "w"), and no other open of the fifo.
    assert proc.stdout == repr([f"<ul>\n{TARGET}{CODE1}</ul>\n"]) + " ['r', 'w']\n", proc.stderr


def inode_flags(path):
    import fcntl

    fd = os.open(path, os.O_RDONLY)
    try:
        flags = bytearray(4)
        fcntl.ioctl(fd, 0x80086601, flags)  # FS_IOC_GETFLAGS
        return int.from_bytes(flags, sys.byteorder)
    finally:
        os.close(fd)


def set_inode_flags(path, flags):
    import fcntl

    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, 0x40086602, flags.to_bytes(4, sys.byteorder))  # FS_IOC_SETFLAGS
    finally:
        os.close(fd)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux's inode flags")
def test_a_replaced_page_keeps_its_inode_flags(registration, page, folder, capsys):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    wanted = 0x40 | 0x80 | 0x8  # no dump (+d), no atime (+A), synchronous (+S)
    try:
        set_inode_flags(path, inode_flags(path) | wanted)
    except OSError as e:
        pytest.skip(f"no inode flags here: {e}")
    inode = path.stat().st_ino
    registration.add_code_after_line(str(path), CODE1, TARGET)
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert path.stat().st_ino != inode  # replaced
    assert inode_flags(path) & wanted == wanted


@pytest.mark.skipif(not hasattr(os, "setxattr"), reason="no extended attributes here")
def test_a_page_swapped_while_patched_gives_no_file_another_s_attributes(
    registration, page, folder, capsys, monkeypatch, tmp_path
):
    # Another file is moved over the page's name while the new page takes the page's attributes.
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    other = tmp_path / "other.html"
    other.write_text("another file's")
    try:
        os.setxattr(path, "user.tag", b"page's")
        os.setxattr(other, "user.tag", b"other's")
    except OSError as e:
        pytest.skip(f"no user attributes here: {e}")
    real_fchmod = os.fchmod

    def fchmod(fd, mode):
        if other.exists():
            os.replace(other, path)
        return real_fchmod(fd, mode)

    monkeypatch.setattr(os, "fchmod", fchmod)
    registration.add_code_after_line(str(path), CODE1, TARGET)
    monkeypatch.undo()
    # Patched again as it is now: the other file, which lacks the target.
    assert capsys.readouterr().out == NOT_FOUND.format(TARGET)
    assert path.read_text() == "another file's" and os.getxattr(path, "user.tag") == b"other's"
    assert sorted(os.listdir(folder)) == ["index.html"]


# --- what the host binds and opens --------------------------------------------------------------


@pytest.mark.parametrize("binding", ["deleted", "rebound"])
def test_the_patch_needs_no_os_of_the_module_s_namespace(
    registration, page, capsys, monkeypatch, binding
):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    called = []
    if binding == "deleted":
        monkeypatch.delattr(registration, "os")
    else:
        monkeypatch.setattr(registration, "os", types.SimpleNamespace(__getattr__=called.append))
    registration.add_code_after_line(str(path), CODE1, TARGET)
    monkeypatch.undo()
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert called == []


def test_a_host_s_own_open_writes_as_its_files_do(registration, page, capsys, monkeypatch):
    # A page not in the default encoding, which the host's `open` reads and writes with
    # surrogateescape.
    path = page(f"<p>caf\xe9</p>\n{TARGET}\n".encode("latin-1"))
    real_open = builtins.open
    monkeypatch.setattr(
        registration,
        "open",
        lambda *a, **kw: real_open(*a, errors="surrogateescape", **kw),
        raising=False,
    )
    registration.add_code_after_line(str(path), CODE1, TARGET)
    monkeypatch.undo()
    assert capsys.readouterr().out == ""
    patched = f"<p>caf\xe9</p>\n{TARGET}{CODE1}".replace("\n", os.linesep)
    assert path.read_bytes() == patched.encode("latin-1")


# --- a lock that another program holds ------------------------------------------------------------


@pytest.mark.skipif(os.name == "nt", reason="flock is POSIX's")
def test_another_program_s_lock_delays_the_import_a_bounded_time(page, folder):
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
                import fcntl, sys
                f = open({str(path)!r})
                fcntl.flock(f, fcntl.LOCK_SH)
                print("held", flush=True)
                sys.stdin.readline()
            """),
        ],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout.readline() == "held\n"
        started = time.monotonic()
        printed = import_registration(folder)
        waited = time.monotonic() - started
    finally:
        holder.communicate("done\n", timeout=60)
    assert printed == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert waited < 60


@pytest.mark.parametrize(
    "setup", [lambda monkeypatch, path: None, with_a_second_link], ids=["replaced", "in place"]
)
def test_a_patch_that_the_host_starts_inside_one_does_not_wait_for_it_for_ever(
    registration, page, folder, capsys, monkeypatch, setup
):
    # The host's os.fsync, called while a patch holds the page, patches it on another thread and
    # waits for that thread.
    path = page(f"<ul>\n{TARGET}\n</ul>\n")
    setup(monkeypatch, path)
    real_fsync = os.fsync
    started, waited = [], []

    def fsync(fd):
        if not started:
            started.append(True)
            inner = threading.Thread(
                target=registration.add_code_after_line, args=(str(path), CODE1, TARGET)
            )
            inner.start()
            inner.join(60)
            waited.append(inner.is_alive())
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    registration.add_code_after_line(str(path), CODE1, TARGET)
    monkeypatch.undo()
    assert waited == [False]
    assert capsys.readouterr().out == ""
    assert path.read_bytes() == on_disk(f"<ul>\n{TARGET}{CODE1}</ul>\n")
    assert sorted(os.listdir(folder)) == ["index.html"]
