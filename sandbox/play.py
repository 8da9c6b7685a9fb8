"""One live session of Tall_Heron_Strategy on an emulated table, kept in a session folder.

The session folder receives the emulated host's page, patched by the registration module as the
host's own page would be, then everything the host is handed: the two series and the session
record as JSON, the e-mail report as a .eml file, the balance chart as a PNG, and beside it a
screenshot of the page's strategy list as a real browser shows it. The spins are
followed from the host's side, through a watcher on the host's calls: what the table saw placed
and paid is what is shown, nothing of the strategy is computed again here.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import time as real_time
from dataclasses import asdict, dataclass, field, replace
from datetime import datetime
from pathlib import Path

import emulated_host
from emulated_host import catalogue, storage
from emulated_host.chart import draw_balance_chart
from emulated_host.recorder import CLOCK_START

from model import live as rules

from . import interrupts, page_view
from .charts import load_matplotlib
from .files import write_file
from .progress import phase
from .reports import PlaySettings, SessionMoney, SessionOutcome, SettledSpin, UnbetSpin
from .stops import stop_explanation

PAGE_TEMPLATE = Path(emulated_host.__file__).resolve().parent / "index.html"
PAGE = "index.html"
CHART = "balance.png"
LIVE_STATS_CHART = "live_stats.png"  # the host's live statistics window, as it last showed
SPIN_LOG = "spins.txt"
SETTINGS = "settings.json"
TARGET_LINE = '<option value="Silver Lantern">Silver Lantern</option> '
OPTION_LINE = '<option value="Tall Heron">Tall Heron</option>'
REGISTRATION_MODULE = "Add_strategy_Tall_Heron"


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
    page = write_file(folder / PAGE, PAGE_TEMPLATE.read_bytes())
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
                colour=_colour(last.result),
            )
        else:
            spin = UnbetSpin(
                last.result, state.balance, pause=not self._asked, colour=_colour(last.result)
            )
        self._placed = []
        self._asked = False
        self.spins.append(spin)
        if self.on_spin is not None:
            self.on_spin(spin)


def _colour(result) -> str:
    return rules.colour_of(result) or "zero"


# --- the session --------------------------------------------------------------------------------


def session_money(spins, initial_balance, seconds) -> SessionMoney:
    """The figures of SessionMoney from the spins' stakes and balances after each spin, in whole
    cents as the table's ledger keeps them (float sums would gather noise)."""
    stakes = [_cents(s.stake) for s in spins if isinstance(s, SettledSpin)]
    peak = trough = high = _cents(initial_balance)
    for spin in spins:
        balance = _cents(spin.balance)
        if balance > high:
            high = balance
        elif high - balance > peak - trough:
            peak, trough = high, balance
    return SessionMoney(
        total_staked=_amount(sum(stakes)),
        largest_stake=_amount(max(stakes, default=0)),
        largest_drawdown=_amount(peak - trough),
        drawdown_from=_amount(peak),
        drawdown_to=_amount(trough),
        table_seconds=seconds,
    )


def _cents(amount) -> int:
    return round(amount * 100)


def _amount(cents: int):
    """Cents as the host's own numbers: an int where they are whole units, else a float."""
    return cents // 100 if cents % 100 == 0 else cents / 100


@dataclass
class PlayedSession:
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
    money: SessionMoney | None = None  # what was staked, the deepest fall, the time it took

    @property
    def result(self) -> str:
        return self.record[7]


@dataclass(frozen=True)
class PlayedRun:
    """Sessions played one after another in one run folder (play_sessions)."""

    folder: Path
    registration: Registration  # of the run folder's page, for all its sessions
    page_view: page_view.PageView | None
    page_view_missing: str
    outcomes: list  # per session, in order: its SessionOutcome


# --- why it stopped -----------------------------------------------------------------------------


def spin_outcome(spin: SettledSpin, la_partage: bool) -> str:
    """ "win", "zero" (a La Partage zero's half return) or "loss", as the rules settle the spin."""
    red = spin.bet_colour == "red"
    return rules.spin_outcome(spin.result, red, not red, la_partage)


def stop_text(settings: PlaySettings, spins, final_balance) -> str:
    """Why the session stopped, from the rules: the settled spins replayed from set-up give the
    next stake, and the continuation test the condition that failed. Says so where the replay
    does not come to the session's own final balance."""
    found = catalogue.find_table(settings.table.casino, settings.table.table)
    a = settings.amounts
    outcomes = [spin_outcome(s, found.la_partage) for s in spins if isinstance(s, SettledSpin)]
    money = rules.replay_money(a.base_unit, a.initial_balance, outcomes)
    if money.balance != final_balance:
        return (
            f"not known: the table's spins replay to a balance of {money.balance!r}, "
            f"not the session's {final_balance!r}"
        )
    reason = stop_explanation(
        money.balance,
        money.bet_amount,
        round(a.initial_balance, 2),
        round(a.goal, 2),
        round(a.max_loss, 2),
        found.colour_limit,
    )
    return reason or f"not known: the rules would go on with the next stake {money.bet_amount!r}"


def balance_title(settings: PlaySettings, result, final_balance, spins) -> str:
    """The balance chart's title: the table, the amounts, the currency and the result."""
    settled = spins[-1] if spins else 0
    t, a = settings.table, settings.amounts
    return (
        f"Tall Heron at {t.casino}, {t.table}, {t.currency}\nbase unit "
        f"{a.base_unit}, initial balance {a.initial_balance}, goal {a.goal}, "
        f"loss limit {a.max_loss}, seed {settings.seed}\n{result}: final balance "
        f"{float(final_balance):.2f} {t.currency} after {settled} settled spins"
    )


def net_of(final_balance, initial_balance):
    """The session's net result, in cents as the balances keep them."""
    return round(final_balance - round(initial_balance, 2), 2)


def settings_record(settings: PlaySettings, session: PlayedSession) -> dict:
    """Everything that decided the session and how it ended, for settings.json."""
    t, a = settings.table, settings.amounts
    found = catalogue.find_table(t.casino, t.table)
    initial_balance = round(a.initial_balance, 2)
    goal, max_loss = round(a.goal, 2), round(a.max_loss, 2)
    return {
        "casino": t.casino,
        "table": t.table,
        "currency": t.currency,
        "la_partage": found.la_partage,
        "colour_maximum": found.colour_limit,
        "chips": sorted(found.chips),
        "base_unit": a.base_unit,
        "initial_balance": a.initial_balance,
        "goal": a.goal,
        "max_loss": a.max_loss,
        "target_balance": initial_balance + goal,
        "loss_floor": initial_balance - max_loss,
        "seed": settings.seed,
        "live_stats": settings.live_stats,
        "to_addr": settings.to_addr,
        "virtual_clock": settings.virtual_clock,
        "result": session.result,
        "final_balance": session.email.balance,
        "net": session.net,
        "settled_spins": session.series[0][-1],
        "stop_reason": session.stop,
        **asdict(session.money),
    }


def slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def session_folder(settings: PlaySettings, made: list, suffix: str = "") -> Path:
    """A new, empty session folder in settings.out (made when missing; its parent must be
    there), its name ending in `suffix`. Each folder made is added to `made` as soon as it is
    there."""
    out_dir = Path(settings.out)
    try:
        out_dir.mkdir()
        made.append(out_dir)
    except FileExistsError:
        if not out_dir.is_dir():
            raise
    stamp = datetime.now().strftime("%Y%m%d-%H%M%S")
    base = out_dir / f"{stamp}_{slug(settings.table.table)}_seed{settings.seed}{suffix}"
    folder, n = base, 1
    while True:
        try:
            folder.mkdir()
            made.append(folder)
            return folder
        except FileExistsError:
            n += 1
            folder = base.with_name(f"{base.name}_{n}")


def play(
    settings: PlaySettings, strategy, *, spin_log, on_spin=None, on_ready=None, progress=None
) -> PlayedSession:
    """Plays one session of `strategy` (the Tall_Heron module), its settings refused first.
    spin_log(spins) is the text of the spin log; on_spin(spin) runs after every spin, and
    on_ready(folder, registration) once the page is registered, before the first call.
    progress: the seconds of the page's screenshot on standard error (None: on a terminal).

    A session that does not end (an error, Ctrl-C) leaves no folder behind: a folder that is
    there holds a whole session."""

    def whole(folder):
        registration = register_strategy(folder)
        if on_ready is not None:
            on_ready(folder, registration)
        return _session_in(folder, settings, strategy, spin_log, on_spin, registration, progress)

    return _kept_whole(settings, "", whole)


def play_sessions(
    settings: PlaySettings,
    strategy,
    sessions: int,
    *,
    spin_log,
    on_ready=None,
    on_session=None,
    finish=None,
    progress=None,
) -> PlayedRun:
    """Plays `sessions` sessions one after another in one run folder, session i (from 1) with
    the seed settings.seed + i - 1, so that `play --seed` with that seed plays it again alone.
    The page is registered once, in the run folder, and looked at once; each session's records
    go in a folder of its own there, as play() writes them for one session. on_ready(folder,
    registration, page_view, missing) runs before the first session, on_session(outcome) after
    each, and finish(run) once all are played, to write what sums them up into the folder.

    A run that does not end (an error, Ctrl-C, finish failing) leaves no folder behind."""

    def whole(folder):
        registration = register_strategy(folder)
        view, missing = _looked_at(folder / PAGE, progress)
        if on_ready is not None:
            on_ready(folder, registration, view, missing)
        width = len(str(sessions))
        outcomes = []
        for number in range(1, sessions + 1):
            seed = session_seed(settings.seed, number)
            inner = folder / f"session-{number:0{width}d}_seed{seed}"
            inner.mkdir()
            one = replace(settings, seed=seed)
            played = _session_in(
                inner, one, strategy, spin_log, None, registration, progress, (number, sessions)
            )
            outcome = SessionOutcome(
                number,
                seed,
                inner,
                played.result,
                played.net,
                played.series[0][-1],
                played.stop,
                played.money,
            )
            outcomes.append(outcome)  # the session's spins go: a run keeps its figures alone
            if on_session is not None:
                on_session(outcome)
        run = PlayedRun(folder, registration, view, missing, outcomes)
        if finish is not None:
            finish(run)
        return run

    return _kept_whole(settings, f"_{sessions}-sessions", whole)


def session_seed(first_seed: int, number: int) -> int:
    """The seed of session `number` (from 1) of a run whose first seed is `first_seed`."""
    return first_seed + number - 1


def _kept_whole(settings: PlaySettings, suffix: str, fill):
    """fill(folder) in a new folder of settings.out, which is taken away again where fill does
    not return (an error, Ctrl-C): a folder that is there holds all that fill wrote."""
    made: list = []  # the folders made, the outer first
    try:
        with interrupts.deferred():  # a folder is either made and in `made`, or not made
            folder = session_folder(settings, made, suffix)
        done = fill(folder)
        if interrupts.received():  # a Ctrl-C that a library swallowed ends the session too
            raise KeyboardInterrupt
        return done
    except BaseException:
        with interrupts.deferred():  # the clean-up is never cut short
            for made_folder in reversed(made):
                shutil.rmtree(made_folder, ignore_errors=True)
        raise


def _session_in(
    folder, settings, strategy, spin_log, on_spin, registration, progress, of_run=None
) -> PlayedSession:
    """One session in `folder`; of_run: (its number, the run's sessions) where it is one of a
    run's, whose folder holds the page (and its screenshot) for all of them."""
    t, a = settings.table, settings.amounts
    initial_balance = round(a.initial_balance, 2)
    goal, max_loss = round(a.goal, 2), round(a.max_loss, 2)
    chart = folder / CHART
    emulated_host.reset(
        seed=settings.seed,
        table=(t.casino, t.table, t.currency),
        initial_balance=initial_balance,
        session_dir=folder,
        goal=goal,
        max_loss=max_loss,
        chart_path=folder / LIVE_STATS_CHART if settings.live_stats else None,
        write_file=write_file,
    )
    watcher = SpinWatcher(t.casino, t.table, on_spin)
    emulated_host.watch(watcher)
    # The window draws at its run(), after the report is sent: the session has ended.
    emulated_host.settings.chart_stop = lambda: stop_text(
        settings, watcher.spins, emulated_host.saved.emails[-1].balance
    )

    # The window draws its chart inside the strategy, and the session's own chart comes after it:
    # matplotlib is loaded first, where a Ctrl-C cannot cut its import short (load_matplotlib).
    load_matplotlib()
    clock = strategy.time
    if settings.virtual_clock:
        strategy.time = emulated_host.clock  # the 7 s and 0.01 s sleeps pass in virtual time
    else:
        strategy.time = real_time
    try:
        strategy.Tall_Heron_Strategy(
            t.casino,
            t.table,
            t.currency,
            a.base_unit,
            a.initial_balance,
            a.goal,
            a.max_loss,
            settings.number,
            settings.to_addr,
            settings.version,
            settings.live_stats,
        )
    finally:
        strategy.time = clock

    # In hundredths: below them lies the noise of the clock's large float start.
    table_seconds = round(emulated_host.clock.now - CLOCK_START, 2)
    saved = emulated_host.saved
    spins_series, balances_series = saved.series[-2], saved.series[-1]
    final_balance = saved.emails[-1].balance
    stop = stop_text(settings, watcher.spins, final_balance)
    # The session's own chart, from the saved series, titled with what a player needs to read
    # it; the window's picture (with live statistics on) stays beside it as the host drew it.
    draw_balance_chart(
        chart,
        title=balance_title(settings, saved.records[-1][7], final_balance, spins_series),
        spins=spins_series,
        balances=balances_series,
        initial_balance=initial_balance,
        target=initial_balance + goal,
        floor=initial_balance - max_loss,
        stop=stop,
        write=write_file,
    )
    write_file(folder / SPIN_LOG, spin_log(watcher.spins).encode("utf-8"))
    view, missing = (None, "") if of_run else _looked_at(folder / PAGE, progress)
    ledger = emulated_host.table_state(t.casino, t.table).balance
    files = {
        **({} if of_run else {"page": folder / PAGE}),
        "chart": chart,
        **({"live_stats": folder / LIVE_STATS_CHART} if settings.live_stats else {}),
        **({"page_screenshot": view.screenshot} if view else {}),
        "spins": folder / SPIN_LOG,
        "series": folder / storage.SERIES_FILE,
        "record": folder / storage.RECORDS_FILE,
        "report": folder / f"report_{len(saved.emails):03d}.eml",
        "settings": folder / SETTINGS,
    }
    session = PlayedSession(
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
        net_of(final_balance, a.initial_balance),
        session_money(watcher.spins, initial_balance, table_seconds),
    )
    record = settings_record(settings, session)
    if of_run:
        record.update(session=of_run[0], sessions=of_run[1])
    storage.write_json(folder / SETTINGS, record, write=write_file)
    return session


def _looked_at(page: Path, progress) -> tuple[page_view.PageView | None, str]:
    with phase("page screenshot in Chromium", progress):  # seconds, on a terminal
        return look_at_page(page)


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
