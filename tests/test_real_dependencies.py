"""Tall_Heron with the real Pillow and the real pyautogui, on a virtual X display (Xvfb, which
`./run` installs): the live session's set-up asks the real pyautogui for the screen's size, and
every centre click lands at half of the virtual screen. The emulated host stands in for the rest
of the host, without its pyautogui stand-in."""

import json
import os
import select
import shutil
import subprocess
from pathlib import Path

import pytest

HOST_DIR = Path(__file__).resolve().parent.parent / "host"
WIDTH, HEIGHT = 1023, 767  # odd sizes: the centre is a half-pixel, as true division gives it


@pytest.fixture(scope="module")
def display():
    """A virtual X display of WIDTH x HEIGHT, for as long as the module's tests run."""
    xvfb = shutil.which("Xvfb")
    assert xvfb, "Xvfb is missing: `./run` installs it with the Debian package xvfb"
    read_end, write_end = os.pipe()
    # The server is not ours to check: it runs without whatever runtime the tests preload.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    server = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
         "-nolisten", "tcp"],
        pass_fds=(write_end,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_end)
    try:
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 60)
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                server.kill()
                raise AssertionError(f"Xvfb did not start: {server.communicate()[1].decode()}")
            number += chunk
        yield f":{int(number)}"
    finally:
        os.close(read_end)
        server.terminate()
        server.communicate()


@pytest.fixture
def host_without_pyautogui(tmp_path):
    """The emulated host's modules in a folder of their own, all but its pyautogui stand-in."""
    folder = tmp_path / "host"
    folder.mkdir()
    for entry in HOST_DIR.iterdir():
        if entry.name not in ("pyautogui.py", "__pycache__"):
            (folder / entry.name).symlink_to(entry)
    return folder


def test_a_live_session_centres_its_clicks_on_the_real_screen(run_python, display,
                                                              host_without_pyautogui, tmp_path):
    # The display admits local clients without a cookie; the X client library still wants a
    # file of cookies to read, and an empty one has none.
    cookies = tmp_path / "Xauthority"
    cookies.touch()
    proc = run_python(f"""
        import json, sys
        sys.path.insert(0, {str(host_without_pyautogui)!r})
        import emulated_host
        import PIL.Image, PIL.ImageTk, pyautogui
        import Tall_Heron

        emulated_host.reset(seed=3, screen=({WIDTH}, {HEIGHT}))
        Tall_Heron.time = emulated_host.clock
        Tall_Heron.Tall_Heron_Strategy("Harbour Lights Casino", "Riverside Roulette", "EUR", 1,
                                       100, 3, 10, 0, "player@example.com", 1, False)
        print(json.dumps({{
            "pyautogui": Tall_Heron.pyautogui.__file__,
            "same modules": [Tall_Heron.pyautogui is pyautogui, Tall_Heron.Image is PIL.Image,
                             Tall_Heron.ImageTk is PIL.ImageTk],
            "size": list(pyautogui.size()),
            "clicks": [list(c.args) for c in emulated_host.calls("click_at")],
            "asked the stand-in": len(emulated_host.calls("pyautogui.size")),
            "record": emulated_host.saved.records,
        }}))
    """, env={"DISPLAY": display, "XAUTHORITY": str(cookies)}, host_on_path=False)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.splitlines()[-1])
    assert "site-packages" in seen["pyautogui"]
    assert seen["same modules"] == [True, True, True]
    assert seen["size"] == [WIDTH, HEIGHT]
    assert seen["asked the stand-in"] == 0
    assert len(seen["clicks"]) >= 2 and len(seen["clicks"]) % 2 == 0
    assert all(click == [WIDTH / 2, HEIGHT / 2] for click in seen["clicks"])
    assert len(seen["record"]) == 1
