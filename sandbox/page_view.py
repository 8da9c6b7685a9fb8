"""The host's page as a person sees it: opened in a real headless Chromium, driven by Selenium.

Reads the strategy list as the browser shows it, chooses a strategy in it as a click would, and
takes a screenshot of the list opened in full. The browser and its driver are Debian's `chromium`
and `chromium-driver`, found on PATH; nothing is ever downloaded for them.
"""

from __future__ import annotations

import os
import shutil
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from .files import write_file

SCREENSHOT = "strategies.png"
BROWSER_NAMES = ("chromium", "chromium-browser")
DRIVER_NAMES = ("chromedriver",)
# As root in a container, Chromium runs only without its own sandbox, and /dev/shm may be small.
BROWSER_ARGUMENTS = (
    "--headless=new",
    "--no-sandbox",
    "--disable-dev-shm-usage",
    "--window-size=520,600",
    "--hide-scrollbars",
    "--force-device-scale-factor=2",
)
LIST = "select#strategy"


class PageViewUnavailable(RuntimeError):
    """The page could not be looked at in a browser; the text says why, in a few words."""


class BrowserMissing(PageViewUnavailable):
    """No headless Chromium with its driver on this machine; the text says what is missing."""


@dataclass(frozen=True)
class Option:
    value: str
    text: str


@dataclass(frozen=True)
class PageView:
    options: tuple  # the strategy list's options, in the order the browser offers them
    screenshot: Path  # the list opened in full, as a PNG


def find_browser() -> tuple[str, str]:
    """The paths of Chromium and of its driver, or BrowserMissing naming the missing ones."""
    browser = next(filter(None, map(shutil.which, BROWSER_NAMES)), None)
    driver = next(filter(None, map(shutil.which, DRIVER_NAMES)), None)
    missing = [
        name for name, path in (("chromium", browser), ("chromium-driver", driver)) if path is None
    ]
    if missing:
        raise BrowserMissing(f"{' and '.join(missing)} not installed")
    return browser, driver


@contextmanager
def browser():
    """A headless Chromium session, closed on leaving the block."""
    browser_path, driver_path = find_browser()
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        raise BrowserMissing("selenium not installed") from None

    options = webdriver.ChromeOptions()
    options.binary_location = browser_path
    for argument in BROWSER_ARGUMENTS:
        options.add_argument(argument)
    # The browser is not ours to check: it runs without whatever runtime our own process has
    # preloaded (the sanitizer build's, in the tests).
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    service = Service(executable_path=driver_path, env=env)
    driver = webdriver.Chrome(options=options, service=service)
    try:
        yield driver
    finally:
        driver.quit()


def open_page(driver, page: Path) -> None:
    driver.get(Path(page).resolve().as_uri())


def strategy_options(driver) -> list[Option]:
    """The options of the strategy list, in the order the browser offers them."""
    from selenium.webdriver.support.select import Select

    return [
        Option(o.get_attribute("value"), o.text)
        for o in Select(driver.find_element("css selector", LIST)).options
    ]


def choose_strategy(driver, text: str) -> None:
    """Chooses the option showing `text` in the strategy list, as the player's click would."""
    from selenium.webdriver.support.select import Select

    Select(driver.find_element("css selector", LIST)).select_by_visible_text(text)


def chosen_strategy(driver) -> str | None:
    """The strategy that the page's form carries: the form is sent, and the value is read back
    from the address it was sent to."""
    old_url = driver.current_url
    driver.find_element("css selector", "form#session").submit()
    # The page's form has no action: it is sent to the page itself, as a query.
    url = driver.current_url
    if url == old_url:
        return None
    return parse_qs(urlsplit(url).query).get("strategy", [None])[0]


def screenshot_strategy_list(driver, out: Path) -> Path:
    """Shows the open page's strategy list opened in full (every option on view, as a list box)
    and saves a PNG of the page's form to `out`."""
    driver.execute_script(
        "const list = document.querySelector(arguments[0]);list.size = list.options.length;", LIST
    )
    form = driver.find_element("css selector", "form#session")
    return write_file(out, form.screenshot_as_png)


def view_strategy_list(page: Path, out: Path, choose: str = "Tall Heron") -> PageView:
    """Opens `page` in a browser of its own, reads its strategy list, chooses `choose` in it
    when it is offered, and saves the screenshot of the list to `out`. PageViewUnavailable when
    no browser can show it."""
    try:
        from selenium.common.exceptions import WebDriverException
    except ImportError:
        raise BrowserMissing("selenium not installed") from None
    try:
        with browser() as driver:
            open_page(driver, page)
            options = tuple(strategy_options(driver))
            if any(option.text == choose for option in options):
                choose_strategy(driver, choose)
            return PageView(options, screenshot_strategy_list(driver, out))
    except WebDriverException as exc:
        reason = (exc.msg or type(exc).__name__).strip().splitlines()[0]
        raise PageViewUnavailable(f"the browser failed: {reason}") from None
