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
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_TEMPORARY_NAME = 40  # characters of the target's name kept in its temporary's name


class NotWritable(OSError):
    """A path the sandbox will not write to; strerror says what it is."""

    def __init__(self, path, what: str, code: int = errno.EPERM):
        super().__init__(code, what, str(path))


def write_file(path, data: bytes) -> Path:
    """Writes `data` to `path` as the module docstring says; returns `path`."""
    path = Path(path)
    try:
        if os.fspath(path) in _CHOSEN:
            _make_anew(path, data)
            return path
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


def chosen_name(path) -> Path:
    """Marks `path` as a name the sandbox chose itself (a default, not one the user gave):
    write_file then makes the file anew in its folder, never writing through a symbolic link
    there (the link itself is replaced) nor onto a file of another user, nor onto anything but
    a regular file."""
    _CHOSEN.add(os.fspath(path))
    return Path(path)


_CHOSEN: set[str] = set()


def written_in_place(path) -> bool:
    """Whether write_file writes into what is at `path` (a device or a fifo), not beside it."""
    if os.fspath(path) in _CHOSEN:
        return False
    try:
        return stat.S_ISCHR(os.stat(path).st_mode) or stat.S_ISFIFO(os.stat(path).st_mode)
    except OSError:
        return False


def holds_other_than(path, signature: bytes) -> bool:
    """Whether `path` is a regular file, not empty, that does not begin with `signature`. What
    cannot be opened or read counts as not: the write itself says why it fails."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        head = os.read(fd, len(signature))
    except OSError:
        return False
    finally:
        os.close(fd)
    return bool(head) and head != signature


def refusal(path) -> str | None:
    """Why write_file would refuse `path` whatever it writes, or None: for the checks made
    before a long computation, not after it."""
    try:
        if os.fspath(path) in _CHOSEN:
            _chosen_problem(Path(path))
        else:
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
    if written_in_place(path):  # a device or a fifo: its folder is never written
        return None if os.access(path, os.W_OK) else "a device the sandbox may not write to"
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


def _make_anew(path: Path, data: bytes) -> None:
    """A name the sandbox chose: a new file written beside it, in the folder opened once, then
    renamed over the name, all through the folder's descriptor."""
    if not {os.open, os.replace} <= os.supports_dir_fd:  # Windows: no folder descriptors
        _chosen_problem(path)
        _replace(path, data, None)
        return
    with interrupts.deferred():
        made = _folders_made_for(path)
        temporary = None
        folder = None
        try:
            folder = _open_own_folder(path)
            _chosen_problem(path, folder)
            temporary, fd = _temporary_in(folder, path.name)
            with os.fdopen(fd, "wb") as out:
                out.write(data)
            os.replace(temporary, path.name, src_dir_fd=folder, dst_dir_fd=folder)
            temporary = None
        except BaseException:
            if temporary is not None:
                with contextlib.suppress(OSError):
                    os.unlink(temporary, dir_fd=folder)
            if folder is not None:
                os.close(folder)
                folder = None
            for made_folder in reversed(made):
                with contextlib.suppress(OSError):
                    made_folder.rmdir()
            raise
        finally:
            if folder is not None:
                os.close(folder)


def _open_own_folder(path: Path) -> int:
    """The folder of `path`, opened. A symbolic link there is followed only where it is the
    sandbox's own (its user's, as the kernel's protected links rule has it), not a link someone
    else planted."""
    parent = path.parent
    try:
        return os.open(parent, os.O_RDONLY | os.O_DIRECTORY | _NOFOLLOW)
    except OSError as exc:
        if exc.errno not in (errno.ELOOP, errno.ENOTDIR) or not os.path.islink(parent):
            raise
    if os.lstat(parent).st_uid != os.geteuid():
        raise NotWritable(
            parent, "a symbolic link of another user, which the sandbox does not follow"
        )
    return os.open(parent, os.O_RDONLY | os.O_DIRECTORY)


def _chosen_problem(path: Path, folder: int | None = None) -> None:
    """NotWritable where what is at a chosen name is not the sandbox's to replace: anything but
    a regular file of the sandbox's own user or a symbolic link (which is replaced, not
    followed)."""
    try:
        if folder is None:
            mode_of = os.lstat(path)
        else:
            mode_of = os.stat(path.name, dir_fd=folder, follow_symlinks=False)
    except FileNotFoundError:
        return
    if stat.S_ISLNK(mode_of.st_mode):
        return
    if not stat.S_ISREG(mode_of.st_mode):
        raise NotWritable(path, _refused_kind(mode_of.st_mode), _refused_code(mode_of.st_mode))
    if mode_of.st_uid != os.geteuid():
        raise NotWritable(path, "a file of another user, which the sandbox does not replace")


def _temporary_in(folder: int, name: str) -> tuple[str, int]:
    stem = name[:_TEMPORARY_NAME]
    while True:
        temporary = f".{stem}.{secrets.token_hex(4)}.tmp"
        try:
            return temporary, os.open(temporary, _CREATE | _NOFOLLOW, 0o666, dir_fd=folder)
        except FileExistsError:
            continue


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
