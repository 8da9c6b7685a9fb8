"""One live session of Tall_Heron_Strategy on an emulated table, kept in a session folder.

The session folder receives the emulated host's page, patched by the registration module as the
host's own page would be, then everything the host is handed: the two series and the session
record as JSON, the e-mail report as a .eml file, the balance chart as a PNG, and beside it a
screenshot of the page's strategy list as a real browser shows it. The spins are
followed from the host's side, through a watcher on the host's calls: what the table saw placed
and paid is what is shown, nothing of the strategy is computed again here.
"""

from __future__ import annotations

import contextlib
import re
import shutil
import subprocess
import sys
import time as real_time
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path

import emulated_host
from emulated_host import catalogue, storage
from emulated_host.chart import draw_balance_chart

from model import live as rules

from . import page_view
from .options import OptionError, check_configuration
from .progress import phase

PAGE_TEMPLATE = Path(emulated_host.__file__).resolve().parent / "index.html"
PAGE = "index.html"
CHART = "balance.png"
LIVE_STATS_CHART = "live_stats.png"  # the host's live statistics window, as it last showed
SPIN_LOG = "spins.txt"
SETTINGS = "settings.json"
TARGET_LINE = '<option value="Silver Lantern">Silver Lantern</option> '
OPTION_LINE = '<option value="Tall Heron">Tall Heron</option>'
REGISTRATION_MODULE = "Add_strategy_Tall_Heron"


@dataclass(frozen=True)
class PlayOptions:
    casino: str
    table: str
    currency: str
    base_unit: object
    initial_balance: object
    goal: object
    max_loss: object
    seed: int
    live_stats: bool = True
    to_addr: str = "player@example.org"
    number: object = 1
    version: str = "sandbox"
    out_dir: Path = Path("sessions")
    virtual_clock: bool = True


def check_options(options: PlayOptions) -> None:
    """Refuses, by option and value, what the emulated table could not take: the amounts as
    every command refuses them, and a recipient that would break the report's headers."""
    found = catalogue.find_table(options.casino, options.table)
    if any(c in options.to_addr for c in "\r\n"):
        # It becomes the report's To: header, where a line break would start another header.
        raise OptionError("--to-addr", options.to_addr, "an address holds no line break")
    check_configuration(
        found, options.base_unit, options.initial_balance, options.goal, options.max_loss
    )


# --- the registration, in a child process -------------------------------------------------------


@dataclass(frozen=True)
class Registration:
    page: Path
    printed: list
    error: str  # the child's error output, when it failed
    listed: bool  # the page offers "Tall Heron" right after "Silver Lantern"


def register_strategy(folder: Path) -> Registration:
    """Imports the registration module with sys._MEIPASS at the session folder. It patches only
    at its first import in a process, so the import runs in a fresh interpreter of its own."""
    page = folder / PAGE
    shutil.copyfile(PAGE_TEMPLATE, page)
    code = f"import sys; sys._MEIPASS = sys.argv[1]; import {REGISTRATION_MODULE}"
    # -P: the caller's working folder stays off the child's path.
    done = subprocess.run(
        [sys.executable, "-P", "-c", code, str(folder.resolve())],
        capture_output=True,
        text=True,
        timeout=120,
    )
    error = "" if done.returncode == 0 else (done.stderr.strip().splitlines() or ["failed"])[-1]
    return Registration(page, done.stdout.splitlines(), error, offers_strategy(page))


def offers_strategy(page: Path) -> bool:
    lines = page.read_text().splitlines()
    for i, line in enumerate(lines):
        if TARGET_LINE in line:
            return i + 1 < len(lines) and lines[i + 1].strip() == OPTION_LINE
    return False


# --- following the spins ------------------------------------------------------------------------


@dataclass(frozen=True)
class SettledSpin:
    number: int  # settled spins so far, as the session counts them
    result: int
    bet_colour: str
    chips: tuple  # chip values, in the order they were placed
    stake: object
    paid: object  # what came back: twice the stake on a win, half of it on a La Partage zero
    balance: object  # the table's ledger after the spin


@dataclass(frozen=True)
class UnbetSpin:
    """A spin of the wheel with nothing staked: the pause after a tenth win, or a betting window
    in which the table took no chip (its split of the stake held none)."""

    result: int
    balance: object
    pause: bool = True  # False: the strategy asked for chips in this round and placed none


class SpinWatcher:
    """Watches the host's calls and reports every spin of the table in play."""

    def __init__(self, casino, table, on_spin=None):
        self.casino = casino
        self.table = table
        self.on_spin = on_spin
        self.spins: list = []
        self.settled = 0
        self._chip = None
        self._placed: list = []
        self._asked = False  # chips asked for since the last spin

    def __call__(self, call) -> None:
        if call.raised is not None or call.args[:2] != (self.casino, self.table):
            return
        if call.op == "find_best_combination":
            self._asked = True
        elif call.op == "click_at_base_unit":
            self._chip = call.args[3]
        elif call.op in ("click_on_red", "click_on_black"):
            self._placed.append(self._chip)
        elif call.op == "bet_time_closed":
            self._spun()

    def _spun(self) -> None:
        state = emulated_host.table_state(self.casino, self.table)
        last = state.rounds[-1]
        if last.red or last.black:
            self.settled += 1
            spin = SettledSpin(
                self.settled,
                last.result,
                "red" if last.red else "black",
                tuple(self._placed),
                round(last.red + last.black, 2),
                last.paid,
                state.balance,
            )
        else:
            spin = UnbetSpin(last.result, state.balance, pause=not self._asked)
        self._placed = []
        self._asked = False
        self.spins.append(spin)
        if self.on_spin is not None:
            self.on_spin(spin)


# --- the session --------------------------------------------------------------------------------


@dataclass
class Session:
    folder: Path
    registration: Registration
    spins: list
    record: list  # the session record as save_data received it
    email: emulated_host.Email  # the report as send_email received it
    series: list  # the lists save_balance received: spins, then balances
    chart: Path
    ledger_balance: object  # the table's own books at the end
    files: dict = field(default_factory=dict)
    page_view: page_view.PageView | None = None  # the page as a browser showed it
    page_view_missing: str = ""  # why there is no page view, when there is none
    stop: str = ""  # why the session stopped, in a player's words
    net: object = None  # the final balance less the initial balance

    @property
    def result(self) -> str:
        return self.record[7]


# --- why it stopped -----------------------------------------------------------------------------


def spin_outcome(spin: SettledSpin, la_partage: bool) -> str:
    """ "win", "zero" (a La Partage zero's half return) or "loss", as the rules settle the spin."""
    landed = "red" if spin.result in rules.RED else "black" if spin.result in rules.BLACK else None
    if spin.bet_colour == landed:
        return "win"
    if la_partage and spin.result == 0:
        return "zero"
    return "loss"


def stop_text(options: PlayOptions, spins, final_balance) -> str:
    """Why the session stopped, from the rules: the settled spins replayed from set-up give the
    next stake, and the continuation test the condition that failed. Says so where the replay
    does not come to the session's own final balance."""
    found = catalogue.find_table(options.casino, options.table)
    outcomes = [spin_outcome(s, found.la_partage) for s in spins if isinstance(s, SettledSpin)]
    money = rules.replay_money(options.base_unit, options.initial_balance, outcomes)
    if money.balance != final_balance:
        return (
            f"not known: the table's spins replay to a balance of {money.balance!r}, "
            f"not the session's {final_balance!r}"
        )
    reason = rules.stop_explanation(
        money.balance,
        money.bet_amount,
        round(options.initial_balance, 2),
        round(options.goal, 2),
        round(options.max_loss, 2),
        found.colour_limit,
    )
    return reason or f"not known: the rules would go on with the next stake {money.bet_amount!r}"


def balance_title(options: PlayOptions, result, final_balance, spins) -> str:
    """The balance chart's title: the table, the amounts, the currency and the result."""
    settled = spins[-1] if spins else 0
    return (
        f"Tall Heron at {options.casino}, {options.table}, {options.currency}\nbase unit "
        f"{options.base_unit}, initial balance {options.initial_balance}, goal {options.goal}, "
        f"loss limit {options.max_loss}, seed {options.seed}\n{result}: final balance "
        f"{float(final_balance):.2f} {options.currency} after {settled} settled spins"
    )


def net_of(final_balance, initial_balance):
    """The session's net result, in cents as the balances keep them."""
    return round(final_balance - round(initial_balance, 2), 2)


def settings_record(options: PlayOptions, session: Session) -> dict:
    """Everything that decided the session and how it ended, for settings.json."""
    found = catalogue.find_table(options.casino, options.table)
    initial_balance = round(options.initial_balance, 2)
    goal, max_loss = round(options.goal, 2), round(options.max_loss, 2)
    return {
        "casino": options.casino,
        "table": options.table,
        "currency": options.currency,
        "la_partage": found.la_partage,
        "colour_maximum": found.colour_limit,
        "chips": sorted(found.chips),
        "base_unit": options.base_unit,
        "initial_balance": options.initial_balance,
        "goal": options.goal,
        "max_loss": options.max_loss,
        "target_balance": initial_balance + goal,
        "loss_floor": initial_balance - max_loss,
        "seed": options.seed,
        "live_stats": options.live_stats,
        "to_addr": options.to_addr,
        "virtual_clock": options.virtual_clock,
        "result": session.result,
        "final_balance": session.email.balance,
        "net": session.net,
        "settled_spins": session.series[0][-1],
        "stop_reason": session.stop,
    }


def slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def session_folder(options: PlayOptions) -> Path:
    """A new, empty session folder in options.out_dir (made when missing; its parent must be
    there)."""
    out_dir = Path(options.out_dir)
    out_dir.mkdir(exist_ok=True)
    stamp = datetime.now().strftime("%Y%m%d-%H%M%S")
    base = out_dir / f"{stamp}_{slug(options.table)}_seed{options.seed}"
    folder, n = base, 1
    while True:
        try:
            folder.mkdir()
            return folder
        except FileExistsError:
            n += 1
            folder = base.with_name(f"{base.name}_{n}")


def play(options: PlayOptions, strategy, *, spin_log, on_spin=None, on_ready=None) -> Session:
    """Plays one session of `strategy` (the Tall_Heron module); check_options first.
    spin_log(spins) is the text of the spin log; on_spin(spin) runs after every spin, and
    on_ready(folder, registration) once the page is registered, before the first call.

    A session that does not end (an error, Ctrl-C) leaves no folder behind: a folder that is
    there holds a whole session."""
    out_dir = Path(options.out_dir)
    made_out_dir = not out_dir.exists()
    folder = session_folder(options)
    try:
        return _play_in(folder, options, strategy, spin_log, on_spin, on_ready)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        if made_out_dir:
            with contextlib.suppress(OSError):
                out_dir.rmdir()
        raise


def _play_in(folder, options, strategy, spin_log, on_spin, on_ready) -> Session:
    registration = register_strategy(folder)
    if on_ready is not None:
        on_ready(folder, registration)

    initial_balance = round(options.initial_balance, 2)
    goal, max_loss = round(options.goal, 2), round(options.max_loss, 2)
    chart = folder / CHART
    emulated_host.reset(
        seed=options.seed,
        table=(options.casino, options.table, options.currency),
        initial_balance=initial_balance,
        session_dir=folder,
        goal=goal,
        max_loss=max_loss,
        chart_path=folder / LIVE_STATS_CHART if options.live_stats else None,
    )
    watcher = SpinWatcher(options.casino, options.table, on_spin)
    emulated_host.watch(watcher)
    # The window draws at its run(), after the report is sent: the session has ended.
    emulated_host.settings.chart_stop = lambda: stop_text(
        options, watcher.spins, emulated_host.saved.emails[-1].balance
    )

    clock = strategy.time
    if options.virtual_clock:
        strategy.time = emulated_host.clock  # the 7 s and 0.01 s sleeps pass in virtual time
    else:
        strategy.time = real_time
    try:
        strategy.Tall_Heron_Strategy(
            options.casino,
            options.table,
            options.currency,
            options.base_unit,
            options.initial_balance,
            options.goal,
            options.max_loss,
            options.number,
            options.to_addr,
            options.version,
            options.live_stats,
        )
    finally:
        strategy.time = clock

    saved = emulated_host.saved
    spins_series, balances_series = saved.series[-2], saved.series[-1]
    final_balance = saved.emails[-1].balance
    stop = stop_text(options, watcher.spins, final_balance)
    # The session's own chart, from the saved series, titled with what a player needs to read
    # it; the window's picture (with live statistics on) stays beside it as the host drew it.
    draw_balance_chart(
        chart,
        title=balance_title(options, saved.records[-1][7], final_balance, spins_series),
        spins=spins_series,
        balances=balances_series,
        initial_balance=initial_balance,
        target=initial_balance + goal,
        floor=initial_balance - max_loss,
        stop=stop,
    )
    storage.write_atomically(folder / SPIN_LOG, spin_log(watcher.spins).encode("utf-8"))
    with phase("page screenshot in Chromium", None):  # seconds, on a terminal
        view, missing = look_at_page(folder / PAGE)
    ledger = emulated_host.table_state(options.casino, options.table).balance
    files = {
        "page": folder / PAGE,
        "chart": chart,
        **({"live_stats": folder / LIVE_STATS_CHART} if options.live_stats else {}),
        **({"page_screenshot": view.screenshot} if view else {}),
        "spins": folder / SPIN_LOG,
        "series": folder / storage.SERIES_FILE,
        "record": folder / storage.RECORDS_FILE,
        "report": folder / f"report_{len(saved.emails):03d}.eml",
        "settings": folder / SETTINGS,
    }
    session = Session(
        folder,
        registration,
        watcher.spins,
        saved.records[-1],
        saved.emails[-1],
        [spins_series, balances_series],
        chart,
        ledger,
        files,
        view,
        missing,
        stop,
        net_of(final_balance, options.initial_balance),
    )
    storage.write_json(folder / SETTINGS, settings_record(options, session))
    return session


def look_at_page(page: Path) -> tuple[page_view.PageView | None, str]:
    """The patched page in a headless Chromium, "Tall Heron" chosen in its strategy list, and a
    screenshot of the list beside the page; or None and why no browser could show it (a session
    goes on without it)."""
    try:
        return page_view.view_strategy_list(page, page.with_name(page_view.SCREENSHOT)), ""
    except page_view.BrowserMissing as missing:
        return None, f"{missing} (./run installs them as root)"
    except page_view.PageViewUnavailable as failed:
        return None, str(failed)
