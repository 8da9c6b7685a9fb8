"""The one way the sandbox writes a file: charts, session files, screenshots and the emulated
host's files in a session folder all come through write_file.

A name the sandbox may replace (nothing there yet, or a regular file) gets the new contents
whole or not at all: they go to a temporary file beside it, which is then renamed over it, and
a file that was there keeps its permission bits. Anything else is not the sandbox's to replace:
a character device or a fifo is written in place, as the shell's `>` would; a symbolic link is
followed to the file it names; a folder, a socket or a block device is refused. Missing folders
on the way are made, and taken away again when the write fails. Every failure is an OSError that
names the path it was writing.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from pathlib import Path

from . import interrupts

_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
_IN_PLACE = os.O_WRONLY | getattr(os, "O_NOCTTY", 0) | getattr(os, "O_BINARY", 0)
_TEMPORARY_NAME = 40  # characters of the target's name kept in its temporary's name


class NotWritable(OSError):
    """A path the sandbox will not write to; strerror says what it is."""

    def __init__(self, path, what: str, code: int = errno.EPERM):
        super().__init__(code, what, str(path))


def write_file(path, data: bytes) -> Path:
    """Writes `data` to `path` as the module docstring says; returns `path`."""
    path = Path(path)
    try:
        target, mode = _destination(path)
        if mode is None or stat.S_ISREG(mode):
            _replace(target, data, None if mode is None else stat.S_IMODE(mode) & 0o777)
        else:
            _write_in_place(target, data)
    except OSError as exc:
        # The path asked for, never a temporary; a failed write() or close() names no file.
        exc.filename, exc.filename2 = str(path), None
        raise
    return path


def refusal(path) -> str | None:
    """Why write_file would refuse `path` whatever it writes, or None: for the checks made
    before a long computation, not after it."""
    try:
        _destination(Path(path))
    except NotWritable as exc:
        return exc.strerror
    except OSError:  # a missing folder, say: the write itself names it
        pass
    return None


def file_problem(path: Path) -> str | None:
    """Why `path` cannot be written whole (its folder made where missing), or None: for the
    checks made before a long computation, not after it."""
    refused = refusal(path)  # a folder, a socket, a block device
    if refused:
        return refused
    problem = folder_problem(path.parent)
    if problem:
        return f"folder {str(path.parent)!r}: {problem}"
    if path.exists() and not os.access(path, os.W_OK):
        return "a file the sandbox may not write to"
    return None


def folder_problem(folder: Path) -> str | None:
    """Why files cannot be written into folder (made when missing), or None."""
    if folder.exists():
        if not folder.is_dir():
            return "not a folder"
        if not os.access(folder, os.W_OK | os.X_OK):
            return "a folder the sandbox may not write to"
        return None
    parent = folder.parent
    if not parent.is_dir():
        reason = "not a folder" if parent.exists() else "no such folder"
        return f"{reason}: {str(parent)!r}"
    if not os.access(parent, os.W_OK | os.X_OK):
        return f"cannot be made in {str(parent)!r}, a folder the sandbox may not write to"
    return None


def _destination(path: Path) -> tuple[Path, int | None]:
    """Where a write to `path` lands, and the mode of what is there (None: nothing yet);
    NotWritable where that is nothing the sandbox writes."""
    target = _followed(path)
    try:
        mode = os.lstat(target).st_mode
    except FileNotFoundError:
        return target, None
    if stat.S_ISREG(mode) or stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        return target, mode
    raise NotWritable(path, _refused_kind(mode), _refused_code(mode))


def _followed(path: Path) -> Path:
    """The path that a write to `path` lands on: its symbolic links followed, as open() follows
    them. A link whose target is missing names the file to be made."""
    if not os.path.islink(path):
        return path
    target = Path(os.path.realpath(path))
    if os.path.islink(target):  # realpath stops where the links go round in a loop
        raise NotWritable(path, "a loop of symbolic links", errno.ELOOP)
    return target


def _refused_kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a folder, not a file"
    if stat.S_ISSOCK(mode):
        return "a socket, not a file"
    if stat.S_ISBLK(mode):
        return "a block device, which the sandbox never writes"
    return "not a regular file"


def _refused_code(mode: int) -> int:
    return errno.EISDIR if stat.S_ISDIR(mode) else errno.EPERM


def _replace(target: Path, data: bytes, mode: int | None) -> None:
    """Writes a temporary file beside `target` and renames it over `target`. A new file gets the
    permissions any new file gets (0666 less the umask); an existing one keeps its own bits."""
    # Ctrl-C waits until the rename is done or the temporary is gone: either way, nothing half
    # written stays behind.
    with interrupts.deferred():
        made = _folders_made_for(target)
        temporary = None
        try:
            temporary, fd = _temporary_beside(target)
            with os.fdopen(fd, "wb") as out:
                out.write(data)
            if mode is not None:
                os.chmod(temporary, mode)
            os.replace(temporary, target)
        except BaseException:
            if temporary is not None:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
            for folder in reversed(made):
                with contextlib.suppress(OSError):
                    folder.rmdir()
            raise


def _folders_made_for(target: Path) -> list[Path]:
    """Makes the folders missing on the way to `target`, the outer first, and lists them."""
    missing = []
    folder = target.parent
    while not folder.exists() and folder != folder.parent:
        missing.append(folder)
        folder = folder.parent
    made = []
    try:
        for folder in reversed(missing):
            folder.mkdir()
            made.append(folder)
    except BaseException:
        for folder in reversed(made):
            with contextlib.suppress(OSError):
                folder.rmdir()
        raise
    return made


def _temporary_beside(target: Path) -> tuple[Path, int]:
    stem = target.name[:_TEMPORARY_NAME]
    while True:
        temporary = target.with_name(f".{stem}.{secrets.token_hex(4)}.tmp")
        try:
            return temporary, os.open(temporary, _CREATE, 0o666)
        except FileExistsError:
            continue


def _write_in_place(target: Path, data: bytes) -> None:
    """Writes `data` into a device or fifo that is there, without truncating or replacing it.
    Opening a fifo waits for its reader, as the shell's `>` does."""
    fd = os.open(target, _IN_PLACE)
    try:
        kind = os.fstat(fd).st_mode
        if not (stat.S_ISCHR(kind) or stat.S_ISFIFO(kind)):
            raise NotWritable(target, "replaced by something else while it was written")
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
    finally:
        os.close(fd)
