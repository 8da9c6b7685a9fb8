"""Where the sandbox draws a chart: a name the user gives that says another kind of file, or a
file there that is not a PNG, is refused unless --force; a name the sandbox chooses itself is
made anew, never written through a link or onto another user's file; a device is written in
place whatever its folder allows."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from support import AS_ROOT, without_override_powers

pytestmark = [
    pytest.mark.pure_python,
    pytest.mark.not_on_windows(
        "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
        "wine 8 (it calls crealf, which wine's C runtime lacks)"
    ),
]

ROOT = Path(__file__).resolve().parent.parent
GRID = ["grid", "--base-units", "1,2", "--goals", "5,10"]
DEFAULT_CHART = "sessions/grid_riverside-roulette_eur_100-50_1-2x2-95c207_5-10x2-8d05cf_at1-10.png"
PNG = b"\x89PNG\r\n\x1a\n"
TEXT = b"my notes\n"


def sandbox(folder, *args, prefix=(), env=None):
    paths = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return subprocess.run(
        [*prefix, sys.executable, "-m", "sandbox", *args],
        cwd=folder,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([str(ROOT), *paths]), **(env or {})},
        capture_output=True,
        timeout=300,
    )


def is_png(path):
    return Path(path).read_bytes().startswith(PNG)


@pytest.mark.parametrize(
    "name, there, reason",
    [
        ("notes.txt", None, "a .txt name, not a PNG's (--force writes the chart there anyway)"),
        ("notes.txt", TEXT, "a .txt name, not a PNG's"),
        ("chart.JPG", None, "a .JPG name, not a PNG's"),
        ("chart.png", TEXT, "a file that is not a PNG: the chart would replace it (--force "),
        ("chart", TEXT, "a file that is not a PNG"),
    ],
)
def test_a_chart_over_another_kind_of_file_is_refused_unless_forced(tmp_path, name, there, reason):
    path = tmp_path / name
    if there is not None:
        path.write_bytes(there)
    done = sandbox(tmp_path, *GRID, "--chart", name)
    assert done.returncode == 2 and done.stdout == b"", done.stderr
    assert done.stderr.decode() == (
        f"python -m sandbox grid: error: argument --chart: {name!r}: {reason}"
        + done.stderr.decode().split(reason, 1)[1]
    )
    assert done.stderr.count(b"\n") == 1
    assert (path.read_bytes() if path.exists() else None) == there
    assert sorted(p.name for p in tmp_path.iterdir()) == ([name] if there else [])

    forced = sandbox(tmp_path, *GRID, "--chart", name, "--force")
    assert forced.returncode == 0, forced.stderr
    assert is_png(path)


@pytest.mark.parametrize("there", [b"", None, "a chart"], ids=["empty", "missing", "a-png"])
def test_a_png_an_empty_file_or_nothing_takes_the_chart(tmp_path, there):
    path = tmp_path / "chart.png"
    if there == "a chart":
        assert sandbox(tmp_path, *GRID, "--chart", "chart.png").returncode == 0
    elif there is not None:
        path.write_bytes(there)
    done = sandbox(tmp_path, *GRID, "--chart", "chart.png")
    assert done.returncode == 0, done.stderr
    assert is_png(path)


def test_a_link_at_the_chosen_name_is_replaced_not_written_through(tmp_path):
    victim = tmp_path / "victim"
    victim.write_bytes(TEXT)
    victim.chmod(0o600)
    (tmp_path / "sessions").mkdir()
    chart = tmp_path / DEFAULT_CHART
    chart.symlink_to(victim)
    done = sandbox(tmp_path, *GRID)
    assert done.returncode == 0, done.stderr
    assert f"Chart: {DEFAULT_CHART}\n".encode() in done.stdout
    assert victim.read_bytes() == TEXT and not chart.is_symlink() and is_png(chart)
    assert sorted(p.name for p in (tmp_path / "sessions").iterdir()) == [chart.name]


def test_a_link_the_user_names_is_followed_as_before(tmp_path):
    target = tmp_path / "target.png"
    (tmp_path / "link.png").symlink_to(target)
    done = sandbox(tmp_path, *GRID, "--chart", "link.png")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "link.png").is_symlink() and is_png(target)


@pytest.mark.skipif(not AS_ROOT, reason="only root can give a file to another user")
def test_another_users_file_at_the_chosen_name_is_left_alone(tmp_path):
    (tmp_path / "sessions").mkdir()
    chart = tmp_path / DEFAULT_CHART
    chart.write_bytes(PNG + b"theirs")
    os.chown(chart, 65534, 65534)
    done = sandbox(tmp_path, *GRID)
    assert done.returncode == 2 and done.stdout == b"", done.stderr
    assert b"a file of another user, which the sandbox does not replace" in done.stderr
    assert done.stderr.count(b"\n") == 1
    assert chart.read_bytes() == PNG + b"theirs"
    assert sorted(p.name for p in (tmp_path / "sessions").iterdir()) == [chart.name]


@pytest.mark.skipif(not AS_ROOT, reason="mknod needs root")
@pytest.mark.parametrize("kind", ["null device", "fifo"])
def test_a_device_is_written_in_place_though_its_folder_is_read_only(kind):
    """A null device (made here with mknod) and a fifo in a folder the user may not write to:
    written as the shell's `>` writes them, as a user without root's powers over permission
    bits."""
    prefix = without_override_powers()
    if not shutil.which("setpriv"):
        pytest.skip("setpriv (util-linux) drops root's powers")
    with tempfile.TemporaryDirectory() as top:
        folder = Path(top) / "dev"
        folder.mkdir()
        node = folder / "null"
        if kind == "fifo":
            os.mkfifo(node, 0o666)
        else:
            os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        folder.chmod(0o555)
        reader = None
        try:
            if kind == "fifo":  # a reader that takes the chart and keeps its bytes
                reader = subprocess.Popen(["cat", str(node)], stdout=subprocess.PIPE)
            done = sandbox(top, *GRID, "--chart", str(node), prefix=prefix)
            assert done.returncode == 0, done.stderr
            if reader is not None:
                assert reader.communicate(timeout=60)[0].startswith(PNG)
            mode = node.lstat().st_mode
            assert stat.S_ISFIFO(mode) if kind == "fifo" else stat.S_ISCHR(mode)
            assert sorted(p.name for p in folder.iterdir()) == ["null"]
        finally:
            if reader is not None and reader.poll() is None:
                reader.kill()
                reader.wait()
            folder.chmod(0o755)
