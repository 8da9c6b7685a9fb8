"""The sandbox's writes: one writer that replaces only what it owns (a new name or a regular
file, whose permission bits stay), writes devices and fifos in place, follows links and refuses
folders, sockets and block devices; and a write that fails, as on a file system that fills,
ends in one line with status 2 and nothing half written. The special files are made for each
test in its own folder (as root), never the machine's own /dev."""

import errno
import json
import os
import socket
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from PIL import Image
from support import AS_ROOT

from sandbox import files
from sandbox.files import NotWritable, write_file

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)

ROOT = Path(__file__).resolve().parent.parent
DATA = b"\x89PNG whole contents\n" * 100
NULL_DEVICE = (1, 3)  # the numbers of Linux's null device: what a node made with them writes to

needs_mknod = pytest.mark.skipif(
    not (AS_ROOT and hasattr(os, "mknod")), reason="making device nodes takes root"
)
posix_only = pytest.mark.skipif(os.name == "nt", reason="POSIX special files")


def make_null_device(path):
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(*NULL_DEVICE))
    return path


def temporaries(folder):
    return [p.name for p in Path(folder).iterdir() if p.name.endswith(".tmp")]


def umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# --- the writer ---------------------------------------------------------------------------------


@pytest.mark.pure_python
def test_a_new_file_is_written_whole_with_the_modes_of_any_new_file(tmp_path):
    assert write_file(tmp_path / "chart.png", DATA) == tmp_path / "chart.png"
    assert (tmp_path / "chart.png").read_bytes() == DATA
    assert stat.S_IMODE((tmp_path / "chart.png").stat().st_mode) == 0o666 & ~umask()
    assert temporaries(tmp_path) == []


@pytest.mark.pure_python
@posix_only
@pytest.mark.parametrize("mode", [0o640, 0o604, 0o700])
def test_a_regular_file_is_replaced_and_keeps_its_permission_bits(tmp_path, mode):
    old = tmp_path / "chart.png"
    old.write_bytes(b"old")
    old.chmod(mode)
    before = old.stat().st_ino
    write_file(old, DATA)
    assert old.read_bytes() == DATA and stat.S_IMODE(old.stat().st_mode) == mode
    assert old.stat().st_ino != before  # renamed over, never rewritten in place
    assert temporaries(tmp_path) == []


@pytest.mark.pure_python
@posix_only
def test_the_setuid_bit_of_a_file_replaced_is_not_kept(tmp_path):
    old = tmp_path / "tool"
    old.write_bytes(b"old")
    old.chmod(0o4755)
    write_file(old, DATA)
    assert stat.S_IMODE(old.stat().st_mode) == 0o755


@pytest.mark.pure_python
@posix_only
@needs_mknod
def test_a_character_device_is_written_and_stays_a_device(tmp_path):
    device = make_null_device(tmp_path / "null")
    write_file(device, DATA)
    after = os.lstat(device)
    assert stat.S_ISCHR(after.st_mode) and after.st_rdev == os.makedev(*NULL_DEVICE)
    assert temporaries(tmp_path) == []


@pytest.mark.pure_python
@posix_only
def test_a_fifo_is_written_in_place_for_its_reader(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    read = []
    reader = threading.Thread(target=lambda: read.append(fifo.read_bytes()))
    reader.start()
    write_file(fifo, DATA)
    reader.join(timeout=30)
    assert read == [DATA] and stat.S_ISFIFO(os.lstat(fifo).st_mode)


@pytest.mark.pure_python
@posix_only
@pytest.mark.parametrize("target_there", [True, False])
def test_a_link_stays_a_link_and_its_target_is_written(tmp_path, target_there):
    target = tmp_path / "real.png"
    if target_there:
        target.write_bytes(b"old")
        target.chmod(0o640)
    link = tmp_path / "chart.png"
    link.symlink_to("real.png")
    write_file(link, DATA)
    assert link.is_symlink() and os.readlink(link) == "real.png"
    assert target.read_bytes() == DATA
    if target_there:
        assert stat.S_IMODE(target.stat().st_mode) == 0o640


@pytest.mark.pure_python
@posix_only
@needs_mknod
def test_a_link_to_a_device_leaves_both_in_place(tmp_path):
    device = make_null_device(tmp_path / "null")
    link = tmp_path / "chart.png"
    link.symlink_to(device)
    write_file(link, DATA)
    assert link.is_symlink() and stat.S_ISCHR(os.lstat(device).st_mode)


def _folder(path):
    path.mkdir()


def _socket(path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()  # the node stays


def _block_device(path):
    os.mknod(path, 0o600 | stat.S_IFBLK, os.makedev(7, 250))


def _loop(path):
    path.symlink_to(path.name)


@pytest.mark.pure_python
@posix_only
@pytest.mark.parametrize(
    "make, reason, code",
    [
        (_folder, "a folder, not a file", errno.EISDIR),
        (_socket, "a socket, not a file", errno.EPERM),
        pytest.param(
            _block_device,
            "a block device, which the sandbox never writes",
            errno.EPERM,
            marks=needs_mknod,
        ),
        (_loop, "a loop of symbolic links", errno.ELOOP),
    ],
)
def test_what_is_not_a_file_is_refused_and_left_as_it_was(tmp_path, make, reason, code):
    path = tmp_path / "chart.png"
    make(path)
    before = os.lstat(path)
    with pytest.raises(NotWritable) as refused:
        write_file(path, DATA)
    assert refused.value.strerror == reason and refused.value.errno == code
    assert refused.value.filename == str(path)
    assert files.refusal(path) == reason
    after = os.lstat(path)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (
        before.st_mode,
        before.st_ino,
        before.st_rdev,
    )
    assert temporaries(tmp_path) == []


@pytest.mark.pure_python
def test_missing_folders_are_made_and_go_again_when_the_write_fails(tmp_path):
    write_file(tmp_path / "charts" / "of today" / "chart.png", DATA)
    assert (tmp_path / "charts" / "of today" / "chart.png").read_bytes() == DATA

    path = tmp_path / "more" / "charts" / ("c" * 300 + ".png")
    with pytest.raises(OSError) as failed:
        write_file(path, DATA)
    assert failed.value.errno == errno.ENAMETOOLONG and failed.value.filename == str(path)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["charts"]


# --- the commands -------------------------------------------------------------------------------


def sandbox(folder, *args):
    """The sandbox run with `args` in `folder`: the repository's root first on PYTHONPATH, ahead
    of what is there (in the sanitize stage, the sanitized modules)."""
    paths = [str(ROOT), *(p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)]
    return subprocess.run(
        [sys.executable, "-m", "sandbox", *args],
        cwd=folder,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(paths)},
        capture_output=True,
        text=True,
        timeout=600,
    )


GRID = ["grid", "--base-units", "1,2", "--goals", "5,10"]


@pytest.mark.pure_python
@posix_only
@needs_mknod
@pytest.mark.parametrize("through_a_link", [False, True])
def test_a_chart_drawn_onto_a_device_leaves_the_device(tmp_path, through_a_link):
    device = make_null_device(tmp_path / "null")
    chart = device
    if through_a_link:
        chart = tmp_path / "chart.png"
        chart.symlink_to(device)
    done = sandbox(tmp_path, *GRID, "--chart", str(chart))
    assert done.returncode == 0, done.stderr
    after = os.lstat(device)
    assert stat.S_ISCHR(after.st_mode) and after.st_rdev == os.makedev(*NULL_DEVICE)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"null", chart.name})


@pytest.mark.pure_python
@posix_only
def test_a_chart_onto_a_socket_is_refused_before_the_work(tmp_path):
    _socket(tmp_path / "chart.png")
    done = sandbox(tmp_path, *GRID, "--chart", "chart.png")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == (
        "python -m sandbox grid: error: argument --chart: 'chart.png': a socket, not a file\n"
    )


@pytest.fixture
def small_file_system(tmp_path):
    """A 40 KB tmpfs mounted in the test's folder: too small for a session's chart."""
    if not AS_ROOT or not sys.platform.startswith("linux"):
        pytest.skip("mounting a tmpfs takes root on Linux")
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=40k", "tmpfs", str(mount)],
        capture_output=True,
        text=True,
    )
    if done.returncode != 0:
        pytest.skip(f"mounting a tmpfs is not allowed here: {done.stderr.strip()}")
    yield mount
    subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.parametrize("out", ["small", "small/sessions"])
def test_a_file_system_that_fills_ends_play_in_one_line(
    tmp_path, tall_heron, small_file_system, out
):
    done = sandbox(tmp_path, "play", "--goal", "1", "--out", out)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith(
        f"python -m sandbox play: error: argument --out: '{out}': cannot write "
    )
    assert done.stderr.endswith(": No space left on device\n") and done.stderr.count("\n") == 1
    assert "Result:" not in done.stdout
    assert list(small_file_system.iterdir()) == []  # no half session, not even its folder


@pytest.mark.pure_python
def test_a_file_system_that_fills_keeps_the_file_there_before(tmp_path, small_file_system):
    old = small_file_system / "chart.png"
    old.write_bytes(b"old chart")
    with pytest.raises(OSError) as failed:
        write_file(old, b"x" * 100_000)
    assert failed.value.errno == errno.ENOSPC and failed.value.filename == str(old)
    assert old.read_bytes() == b"old chart" and temporaries(small_file_system) == []


def test_a_session_folder_holds_what_play_wrote_through_the_writer(tmp_path, tall_heron):
    done = sandbox(tmp_path, "play", "--goal", "1", "--no-live-stats", "--json")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    folder = Path(report["session_folder"])
    written = {p.name: stat.S_IMODE(p.stat().st_mode) for p in folder.iterdir()}
    assert {"index.html", "balance.png", "spins.txt", "series.json", "sessions.json"} <= {*written}
    assert written == dict.fromkeys(written, 0o666 & ~umask())
    with Image.open(folder / "balance.png") as image:
        assert image.format == "PNG"
    assert temporaries(folder) == []
