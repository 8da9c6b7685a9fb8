"""The emulated host's page, patched by Add_strategy_Tall_Heron as the host's own page is, opened
in a real headless Chromium: what a person sees in its strategy list and what its form carries.
Chromium and its driver are Debian's (the `chromium` fixture)."""

import os
import shutil
from pathlib import Path

import pytest

from sandbox import page_view

# One worker under xdist runs them all, so one browser serves them.
pytestmark = [
    pytest.mark.xdist_group("browser"),
    pytest.mark.not_on_windows("Debian's chromium and its driver"),
]

HOST_PAGE = Path(__file__).resolve().parent.parent / "host" / "emulated_host" / "index.html"
HOST_OPTIONS = ["Copper Kettle", "Silver Lantern", "Amber Meadow"]
PATCHED_OPTIONS = ["Copper Kettle", "Silver Lantern", "Tall Heron", "Amber Meadow"]


@pytest.fixture(scope="module")
def driver(chromium):
    """One headless Chromium for the module's tests."""
    with page_view.browser() as session:
        yield session


@pytest.fixture
def host_folder(tmp_path):
    """The host's folder of unpacked files, holding a fresh copy of its page."""
    folder = tmp_path / "host"
    folder.mkdir()
    shutil.copyfile(HOST_PAGE, folder / "index.html")
    return folder


@pytest.fixture
def patch_page(run_python):
    """Imports Add_strategy_Tall_Heron in a fresh interpreter with sys._MEIPASS at `folder`, as
    the host's start does, and returns the page's path."""

    def patch(folder):
        proc = run_python(
            f"import sys\nsys._MEIPASS = {str(folder)!r}\nimport Add_strategy_Tall_Heron\n"
        )
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == ""
        return folder / "index.html"

    return patch


def shown(driver, page):
    driver.get(Path(page).resolve().as_uri())
    options = page_view.strategy_options(driver)
    assert [o.value for o in options] == [o.text for o in options]  # each value is its name
    return [o.text for o in options]


def test_the_host_page_alone_offers_no_tall_heron(driver, host_folder):
    assert shown(driver, host_folder / "index.html") == HOST_OPTIONS


@pytest.mark.parametrize("runs", [1, 2], ids=["patched once", "patched by two host starts"])
def test_the_patched_page_offers_tall_heron_once_after_silver_lantern(
    driver, host_folder, patch_page, runs
):
    for _ in range(runs):
        page = patch_page(host_folder)
    assert shown(driver, page) == PATCHED_OPTIONS


@pytest.mark.parametrize("strategy", ["Tall Heron", "Amber Meadow"])
def test_a_strategy_chosen_in_the_list_is_what_the_form_carries(
    driver, host_folder, patch_page, strategy
):
    page = patch_page(host_folder)
    shown(driver, page)
    page_view.choose_strategy(driver, strategy)
    assert page_view.chosen_strategy(driver) == strategy


def test_the_screenshot_shows_the_whole_list_opened(driver, host_folder, patch_page):
    from PIL import Image

    page = patch_page(host_folder)
    view = page_view.view_strategy_list(page, host_folder / page_view.SCREENSHOT)
    assert [o.text for o in view.options] == PATCHED_OPTIONS
    assert view.screenshot == host_folder / page_view.SCREENSHOT
    assert sorted(os.listdir(host_folder)) == ["index.html", page_view.SCREENSHOT]
    with Image.open(view.screenshot) as image:
        assert image.format == "PNG"
        width, height = image.size
        colours = image.convert("RGB").getcolors(maxcolors=1 << 16)
    assert width > 200 and height > 100
    # The chosen row is drawn in the selection's colour, a blue, which only a list opened as a
    # list box shows: a closed list shows its choice in plain text.
    assert any(b > 150 and r < 100 and count > 200 for count, (r, g, b) in colours)
    # Looking at the page leaves the page as it was.
    assert shown(driver, page) == PATCHED_OPTIONS
