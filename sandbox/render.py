"""Every report of the sandbox as the user sees it: text for people, JSON for scripts.

`text(report)` and `json_text(report)` take any command's report; the play command's lines as
it goes (its opening and one line per spin) are here too, and so is the text of its spin log.
In JSON, paths are absolute, amounts the host's own numbers, exact figures floats.

Reports come finished (`reports`): this module lays them out and computes nothing. What a
configuration costs is laid out from the table of figures (figures.SHOWN): its lines, its JSON
and the grid's tables.
"""

from __future__ import annotations

import json
import math
from dataclasses import asdict
from functools import singledispatch

from .figures import AMOUNT, MONEY, PER_STAKED, PROBABILITY, SHOWN
from .reports import (
    NO_REAL_DEVICES,
    EstimateReport,
    GridReport,
    LiveCost,
    OddsReport,
    OptimalReport,
    PlayReport,
    SessionsReport,
    SettledSpin,
    Spread,
    UnbetSpin,
)

EMAIL_FIELDS = (
    "casino",
    "table",
    "to_addr",
    "result",
    "currency",
    "base_unit",
    "initial_balance",
    "balance",
    "goal",
    "total_time",
    "strategy",
    "from_addr",
)


# --- figures ------------------------------------------------------------------------------------


PLACES = 2  # decimals of a printed percentage or amount


def percent(p, digits=PLACES) -> str:
    """A probability as a percentage to `digits` decimals: 0 and 1 bare, and a figure that would
    round to either shown as short of it ("<0.01%", ">99.99%"), so that it still shows."""
    value = 100 * float(p)
    if p == 0 or p == 1:
        return f"{value:.0f}%"
    unit = 10.0**-digits
    if value < unit / 2:
        return f"<{unit:.{digits}f}%"
    if value >= 100 - unit / 2:
        return f">{100 - unit:.{digits}f}%"
    return f"{value:.{digits}f}%"


def money(value) -> str:
    return f"{float(value):.2f}"


def decimals(bound, most: int = PLACES) -> int:
    """How many decimals a figure within `bound` of its exact value can show: its last digit
    stays right to within a half unit, up to `most`."""
    if not bound:
        return most
    if not math.isfinite(bound):
        return 0
    return max(0, min(most, math.floor(-math.log10(2 * bound))))


def covering(bound, places: int) -> float:
    """The bound of a figure within `bound` of its exact value once it is printed to `places`
    decimals: the rounding's half unit added, rounded up to one significant digit, and never
    less than one unit of the last place printed."""
    unit = 10.0**-places
    total = bound + unit / 2
    if total <= unit:
        return unit
    step = 10.0 ** math.floor(math.log10(total))
    shown = math.ceil(total / step) * step
    while shown < total:  # the division's own rounding
        shown += step
    return shown


def bound_note(bound, places: int = PLACES, unit: str = "") -> str:
    """ "  (within 0.01%)": the bound of a figure printed to `places` decimals, its rounding
    included, in the figure's own unit; nothing for an exact figure (bound 0 or None)."""
    return "" if not bound else f"  (within {covering(bound, places):g}{unit})"


def percent_within(p, bound, digits=PLACES) -> str:
    """A probability as a percentage, with only the digits that its error bound allows."""
    if not bound:
        return percent(p, digits)
    return percent(p, decimals(100 * bound, digits))


def percent_note(bound, digits=PLACES) -> str:
    """The bound beside percent_within(p, bound), in points of percent."""
    if not bound:
        return ""
    return bound_note(100 * bound, decimals(100 * bound, digits), "%")


# --- what a configuration costs ------------------------------------------------------------------


def summary(cost, currency: str) -> str:
    """The one plain sentence that leads: what a session costs on average, how often it wins and
    how much, and what the rest come to; each figure with only the digits its bound allows (the
    bounds themselves are in the lines below it)."""
    what = "flat betting" if cost.flat else "this"
    if cost.spins.value == 0:
        return f"No bet is placed: {what} ends the session where it starts."
    net = float(cost.net)
    verb = "loses" if net < 0 else "gains"
    lead = f"On average {what} {verb} {_sentence_amount(cost.net, currency)} a session"
    if cost.average_win is None:
        return f"{lead}; it never reaches the goal, {_rest(cost, currency)}."
    win = (
        f"it wins {_sentence_amount(cost.average_win, currency)} "
        f"{percent_within(cost.won.value, cost.won.bound)} of the time"
    )
    if cost.average_rest is None or cost.won.value == 1:
        return f"{lead}; {win}."
    return f"{lead}; {win} and {_rest(cost, currency)} the rest."


def _rest(cost, currency: str) -> str:
    rest = cost.average_rest
    if float(rest) < 0:
        return f"loses {_sentence_amount(rest, currency)} on average"
    return f"ends {_sentence_amount(rest, currency, sign='+')} on average"


def _sentence_amount(figure, currency, sign="") -> str:
    """An amount of the plain sentence: its size (the words say which way it goes), to the
    decimals its bound allows."""
    value = float(figure) if sign else abs(float(figure))
    return f"{value:{sign},.{decimals(figure.bound)}f} {currency}"


def figure_text(figure, unit="", scale=1, most=2, sign="+") -> str:
    """A figure (cost.Figure) with only the digits its bound allows, its unit, and the bound
    beside it."""
    if figure is None:
        return "none"
    places = decimals(scale * figure.bound, most)
    value = f"{scale * float(figure.value):{sign},.{places}f}"
    bound_unit = "%" if unit == "%" else ""
    return f"{value}{unit}{bound_note(scale * figure.bound, places, bound_unit)}"


def unit_text(unit: str, currency: str) -> str:
    """What follows a figure of this unit (figures.SHOWN): its currency, or the percent sign."""
    return {
        MONEY: f" {currency}",
        PER_STAKED: f" {currency} per {currency} staked",
        PROBABILITY: "%",
    }.get(unit, "")


def unit_scale(unit: str) -> int:
    """A probability is shown in percent."""
    return 100 if unit == PROBABILITY else 1


LABEL_WIDTH = 35  # the cost lines' labels, padded so that the figures stand in one column


def cost_line(shown, cost, currency) -> str:
    """One figure of what a configuration costs, on its line: its label, its value to the digits
    its bound allows, the bound beside it."""
    label = shown.line.format(half_limit=f"{float(cost.half_limit):,.2f}", currency=currency)
    label = f"{label} " if label.endswith(":") else f"{label:<{LABEL_WIDTH}}"
    figure = cost.figures[shown.name]
    value = figure_text(
        figure,
        unit_text(shown.unit, currency),
        unit_scale(shown.unit),
        most=shown.places,
        sign=shown.sign,
    )
    return f"  {label}{value}"


def cost_lines(cost, currency) -> list:
    """What a configuration costs: its plain sentence, then one figure a line."""
    return [summary(cost, currency), *(cost_line(s, cost, currency) for s in shown_lines(cost))]


def shown_lines(cost) -> list:
    """The figures that have a line (figures.SHOWN), but an optional one that has no figure."""
    return [s for s in SHOWN if s.line and not (s.optional and cost.figures[s.name] is None)]


def baseline_lines(flat, flat_cost, stake, currency) -> list:
    """The same figures for flat betting of the base unit, or why there are none."""
    head = (
        f"Flat betting of the base unit (a stake of {stake} at every spin) under the same "
        f"goal, loss limit and table:"
    )
    if flat_cost is None:
        return [head, f"  not computed: {flat or 'no figures'}"]
    return [head, *("  " + line for line in cost_lines(flat_cost, currency))]


# --- what any way of staking can do, and the fair baselines -------------------------------------


def best_any_line(compared, live: LiveCost) -> str:
    """ "The best any system can do here: X% (bold play); Tall Heron: Y%"."""
    best = compared.limit
    if isinstance(best, str):
        head = f"The best any system can do here: not computed, {best}"
    else:
        head = (
            f"The best any system can do here: "
            f"{percent_within(best.chance, best.bounds['chance'])} ({best.policy})"
        )
    if live.cost is None:
        return f"{head}; Tall Heron: no live odds"
    return f"{head}; Tall Heron: {percent_within(live.cost.won.value, live.cost.won.bound)}"


def _money_within(value, bound, currency, sign="+") -> str:
    return f"{float(value):{sign},.{decimals(bound)}f} {currency}"


def limit_cost_line(best, currency) -> str | None:
    """What the best way of staking costs: its expected net, staked amount and spins."""
    if isinstance(best, str):
        return None
    b = best.bounds
    who = "bold play" if best.policy.startswith("bold") else "the optimal stakes"
    return (
        f"  ({who}: expected net {_money_within(best.net, b['net'], currency)} a session, "
        f"{_money_within(best.staked, b['staked'], currency, '')} staked in "
        f"{float(best.spins):.{decimals(b['spins'])}f} spins; it depends on the goal, the loss "
        f"limit and the table, not on the base unit)"
    )


def baseline_rows(compared, live: LiveCost, currency) -> list:
    """The fair baselines, one a line: its chance of reaching the goal, expected net and
    expected total staked; or why it has none."""
    one = compared.one_bet
    rows = [
        (f"flat betting of the base unit, {live.stake}", live.flat, live.flat_cost),
        (
            f"flat betting of the best flat stake, {compared.best_flat_stake}",
            compared.best_flat,
            compared.best_flat_cost,
        ),
        ("one bet of the goal" + ("" if isinstance(one, str) else f", {one.stake}"), one, None),
    ]
    if compared.best_flat_stake is None:
        rows[1] = ("flat betting of the best flat stake", compared.best_flat, None)
    width = max(len(name) for name, _, _ in rows)
    lines = [
        "Fair baselines under the same goal, loss limit and table:",
        f"  {'':<{width}} {'chance':>8}  {'net':>14}  {'staked':>14}",
    ]
    for name, figures, cost in rows:
        label = f"  {name:<{width}} "
        if isinstance(figures, str) or figures is None or (figures is not one and cost is None):
            lines.append(f"{label} not computed: {figures or 'no figures'}")
            continue
        if cost is not None:
            chance, net, staked = (
                (cost.won.value, cost.won.bound),
                (cost.net.value, cost.net.bound),
                (cost.staked.value, cost.staked.bound),
            )
        else:
            chance, net, staked = (figures.chance, 0), (figures.net, 0), (figures.staked, 0)
        lines.append(
            f"{label}{percent_within(*chance):>8}  {_money_within(*net, currency):>14}  "
            f"{_money_within(*staked, currency, ''):>14}"
        )
    return lines


def comparison_lines(compared, live: LiveCost, currency) -> list:
    """The best any system can do beside the strategy's live chance, then the baselines."""
    if compared is None:
        return []
    lines = [best_any_line(compared, live)]
    cost = limit_cost_line(compared.limit, currency)
    if cost:
        lines.append(cost)
    return [*lines, *baseline_rows(compared, live, currency)]


def limit_json(best):
    if isinstance(best, str):
        return {"refused": best}
    return {
        "chance": best.chance,
        "policy": best.policy,
        "expected_net": best.net,
        "expected_staked": best.staked,
        "expected_spins": best.spins,
        "first_stake": best.stake,
        "balances": best.states,
        "policies_evaluated": best.iterations,
        "bounds": {name: float(value) for name, value in best.bounds.items()},
    }


def one_bet_json(one):
    if isinstance(one, str):
        return {"refused": one}
    return {
        "stake": one.stake,
        "chance": float(one.chance),
        "expected_net": float(one.net),
        "expected_staked": float(one.staked),
        "spins": one.spins,
    }


def comparison_json(compared, live: LiveCost | None) -> dict:
    if compared is None:
        return {}
    flat = (None, None) if live is None else (live.flat, live.flat_cost)
    return {
        "best_any_system": limit_json(compared.limit),
        "baselines": {
            "flat_base_unit": _baseline_json(*flat),
            "flat_best_stake": {
                "stake": compared.best_flat_stake,
                **_baseline_json(compared.best_flat, compared.best_flat_cost),
            },
            "one_bet_of_the_goal": one_bet_json(compared.one_bet),
        },
    }


def _baseline_json(odds, cost) -> dict:
    if cost is None:
        return {"refused": odds if isinstance(odds, str) and odds else "no figures"}
    return {
        "chance": figure_json(cost.won),
        "expected_net": figure_json(cost.net),
        "expected_staked": figure_json(cost.staked),
        "expected_spins": figure_json(cost.spins),
    }


def figure_json(figure):
    return None if figure is None else {"value": float(figure.value), "bound": figure.bound}


def cost_json(odds, cost, currency) -> dict | None:
    """The cost of a configuration for JSON: each figure with its bound; or why there is none."""
    if isinstance(odds, str):
        return {"refused": odds}
    return cost_figures_json(cost, currency)


def cost_figures_json(cost, currency) -> dict | None:
    if cost is None:
        return None
    shown = {
        s.json: float(cost.figures[s.name])
        if s.unit == AMOUNT
        else figure_json(cost.figures[s.name])
        for s in SHOWN
        if s.json
    }
    return {**shown, "summary": summary(cost, currency)}


def table_description(table) -> str:
    kind = "La Partage, " if table.la_partage else ""
    return f"{table.casino}, {table.table} ({kind}colour maximum {table.colour_limit})"


def live_rules(table) -> str:
    """What a live session at this table plays that the offline progression does not."""
    zero = "La Partage" if table.la_partage else "a zero losing the whole stake (no La Partage)"
    return f"{zero}, the colour maximum ({table.colour_limit}) and cent rounding"


def exact_lines(exact, percentage=None, inside=None, deviation=None) -> list:
    """The offline progression's exact figures; beside an estimate (percentage), whether it lies
    inside its interval and how far from the exact figure (deviation, in standard errors)."""
    if exact.odds is None:
        return [f"Exact probability: not computed, {exact.refused}"]
    odds = exact.odds
    bound = float(odds.probability_bound)
    how = {
        "product formula": f"product formula over {odds.states} progressions",
        "dynamic programming": f"dynamic programming over {odds.states} balances and stakes",
        "bracketed progressions": f"the simulator's float balances bracketed over "
        f"{odds.states} progressions",
        "probability masses in floating point": f"every float balance followed with its "
        f"probability over {odds.states} "
        f"progressions, in floating point",
    }.get(odds.method, "no spin is played")
    exact_word = "Exact probability" if not bound else "Probability"
    lines = [
        f"{exact_word} of the same offline progression: "
        f"{percent_within(odds.probability, bound)}{percent_note(bound)} ({how})"
    ]
    interval = exact.interval
    spread = (
        f"95% of {interval.sessions}-session estimates fall within "
        f"{interval.low:.2f}% to {interval.high:.2f}%"
    )
    if percentage is not None:
        spread += f"; this one is {'inside' if inside else 'OUTSIDE'}"
        if deviation is not None and math.isfinite(deviation):
            side = "above" if deviation > 0 else "below"
            spread += f", {abs(deviation):.2f} standard errors {side}"
    lines.append(spread)
    return lines


def exact_json(exact):
    if exact is None:
        return None
    if exact.odds is None:
        return {"refused": exact.refused}
    interval = exact.interval
    return {
        "probability": float(exact.odds.probability),
        "expected_balance": float(exact.odds.expected_balance),
        "method": exact.odds.method,
        "states": exact.odds.states,
        "bounds": {
            "probability": float(exact.odds.probability_bound),
            "expected_balance": float(exact.odds.balance_bound),
        },
        "interval_95": [interval.low / 100, interval.high / 100],  # fractions, as probability
    }


def live_json(live) -> dict:
    """A live session's odds (or why there are none) for JSON."""
    if isinstance(live, str):
        return {"refused": live}
    names = [*live.probabilities, "expected_balance", "expected_spins"]
    return {
        "states": live.states,
        "probabilities": {w: float(p) for w, p in live.probabilities.items()},
        "expected_balance": float(live.expected_balance),
        "expected_net": float(live.expected_balance - live.initial_balance),
        "expected_spins": float(live.expected_spins),
        "bounds": live.bounds or {name: 0.0 for name in names},
    }


def amounts_json(amounts) -> dict:
    return {name: value for name, value in vars(amounts).items() if value is not None}


def table_json(table) -> dict:
    return {"casino": table.casino, "table": table.table, "currency": table.currency}


def live_table_json(table) -> dict:
    """The table with what its live sessions' odds depend on."""
    return {
        **table_json(table),
        "la_partage": table.la_partage,
        "colour_maximum": table.colour_limit,
    }


# --- play: the spins ----------------------------------------------------------------------------


def chips_text(chips) -> str:
    """The chips of one bet, largest first and grouped: "5 + 2 + 3 x 0.1"."""
    counts: dict = {}
    for chip in chips:
        counts[chip] = counts.get(chip, 0) + 1
    parts = [
        f"{n} x {chip}" if n > 1 else f"{chip}"
        for chip, n in sorted(counts.items(), key=lambda item: item[0], reverse=True)
    ]
    return " + ".join(parts) if parts else "no chip"


SPIN_HEADER = f"{'spin':>5}  {'result':<9}  {'bet':<30} {'stake':>9} {'balance':>10}"


def spin_line(spin) -> str:
    result = f"{spin.result:>2} {spin.colour}"
    if isinstance(spin, UnbetSpin):
        what = "(pause after a tenth win: no bet)" if spin.pause else "(the table took no chip)"
        return f"{'':>5}  {result:<9}  {what:<30} {'':>9} {spin.balance:>10.2f}"
    bet = f"{spin.bet_colour}: {chips_text(spin.chips)}"
    note = ""
    if spin.result == 0 and spin.paid:
        note = f"  La Partage: {spin.paid:.2f} back"
    return (
        f"{spin.number:>5}  {result:<9}  {bet:<30} {spin.stake:>9.2f} {spin.balance:>10.2f}{note}"
    )


def spin_log(spins) -> str:
    """The session folder's spin log: the header and one line per spin."""
    return "\n".join([SPIN_HEADER, *map(spin_line, spins)]) + "\n"


def registration_text(registration) -> str:
    if registration.listed:
        text = f'{registration.page.name} now offers "Tall Heron" right after "Silver Lantern"'
    else:
        text = f'{registration.page.name} does NOT offer "Tall Heron"'
    if registration.error:
        text += f" (the import failed: {registration.error})"
    if registration.printed:
        text += " (printed: " + " | ".join(registration.printed) + ")"
    return text


def played_text(settings) -> str:
    """The table, amounts and seed of a play: "Tall Heron at ... seed 2024, live statistics on"."""
    a = settings.amounts
    return (
        f"Tall Heron at {table_description(settings.table)} in {settings.table.currency}: "
        f"base unit {a.base_unit}, initial balance {a.initial_balance}, goal {a.goal}, loss "
        f"limit {a.max_loss}, seed {settings.seed}, live statistics "
        f"{'on' if settings.live_stats else 'off'}"
    )


def play_opening(settings, folder, registration) -> str:
    """What a play shows once its page is registered, before the first spin."""
    return "\n".join(
        [
            f"Session folder: {folder}",
            f"Registration: {registration_text(registration)}",
            f"Playing {played_text(settings)}",
            f"({'virtual' if settings.virtual_clock else 'real'} clock; {NO_REAL_DEVICES})",
            "",
            SPIN_HEADER,
        ]
    )


# --- whole reports ------------------------------------------------------------------------------


@singledispatch
def text(report) -> str:
    raise TypeError(f"no text for {type(report).__name__}")


@singledispatch
def as_json(report) -> dict:
    raise TypeError(f"no JSON for {type(report).__name__}")


def json_text(report) -> str:
    return json.dumps(as_json(report), indent=2, default=str)


@text.register
def _(report: PlayReport) -> str:
    """The end of a play, after its opening and spins where they were shown as it went."""
    session, currency = report.session, report.settings.table.currency
    email = session.email
    # Without its opening, the summary says first what was played.
    lines = (
        [""]
        if report.followed
        else [
            f"Played {played_text(report.settings)}",
            f"Registration: {registration_text(session.registration)}",
        ]
    )
    lines += [
        f"Result: {session.result}, final balance {money(email.balance)} {currency} after "
        f"{session.series[0][-1]} settled spins (table's ledger: "
        f"{money(session.ledger_balance)})",
        stop_line(session, currency),
        *money_lines(session.money, session.series[0][-1], currency, report.settings),
        "Session record, as save_data received it:",
        f"  {session.record!r}",
        "E-mail report, as send_email received it:",
    ]
    lines += [f"  {name:<16}{getattr(email, name)!r}" for name in EMAIL_FIELDS]
    lines += [
        f"Chart: {session.chart}",
        f"Page screenshot: {page_view_text(session)}",
        f"Session folder: {session.folder}",
        "  "
        + ", ".join(
            f"{path.name} ({what.replace('_', ' ')})" for what, path in session.files.items()
        ),
    ]
    return "\n".join(lines)


def stop_line(session, currency) -> str:
    return f"Stopped: {session.stop}; net {float(session.net):+.2f} {currency}"


def money_lines(figures, bets, currency, settings) -> list:
    """What one session staked, its largest drawdown and its time at the table."""
    if figures.largest_drawdown:
        fall = (
            f"{money(figures.largest_drawdown)} {currency}, from {money(figures.drawdown_from)} "
            f"down to {money(figures.drawdown_to)}"
        )
    else:
        fall = "none, the balance never fell below its highest"
    return [
        f"Staked: {money(figures.total_staked)} {currency} over {bets} {plural(bets, 'bet')}, "
        f"the largest stake {money(figures.largest_stake)} {currency}",
        f"Largest drawdown: {fall}",
        f"Time at the table: {clock_time(figures.table_seconds)} {clock_note(settings)}",
    ]


def clock_note(settings) -> str:
    if settings.virtual_clock:
        return "by the emulated host's virtual clock"
    return "by the emulated host's clock (its spins only: the strategy's sleeps took real time)"


def clock_time(seconds) -> str:
    """Whole seconds as hours, minutes and seconds, as the host's reports give a session's time:
    "00:09:20"."""
    minutes, secs = divmod(int(seconds), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours:02d}:{minutes:02d}:{secs:02d}"


def plural(n, word) -> str:
    return word if n == 1 else f"{word}s"


@as_json.register
def _(report: PlayReport) -> dict:
    settings, session = report.settings, report.session
    spins = []
    for spin in session.spins:
        entry = {"result": spin.result, "colour": spin.colour, "balance": spin.balance}
        if isinstance(spin, SettledSpin):
            entry.update(
                spin=spin.number,
                bet_colour=spin.bet_colour,
                chips=list(spin.chips),
                stake=spin.stake,
                paid=spin.paid,
            )
        else:
            entry.update(spin=None, pause=spin.pause)
        spins.append(entry)
    email = session.email
    return {
        "command": "play",
        "session_folder": str(session.folder.resolve()),
        "table": table_json(settings.table),
        "amounts": amounts_json(settings.amounts),
        "seed": settings.seed,
        "live_stats": settings.live_stats,
        "registration": {
            "page": str(session.registration.page.resolve()),
            "listed": session.registration.listed,
            "printed": session.registration.printed,
            "error": session.registration.error,
        },
        "spins": spins,
        "result": session.result,
        "stop_reason": session.stop,
        "net": session.net,
        **asdict(session.money),
        "record": session.record,
        "email": {name: getattr(email, name) for name in email.__dataclass_fields__},
        "series": session.series,
        "ledger_balance": session.ledger_balance,
        "page_view": page_view_json(session),
        "files": {what: str(path.resolve()) for what, path in session.files.items()},
    }


def page_view_text(session) -> str:
    view = session.page_view
    if view is None:
        return f"none, {session.page_view_missing}"
    offered = ", ".join(option.text for option in view.options)
    return f"{view.screenshot} (Chromium's strategy list: {offered})"


def page_view_json(session) -> dict:
    view = session.page_view
    return {
        "screenshot": None if view is None else str(view.screenshot.resolve()),
        "options": None if view is None else [option.text for option in view.options],
        "missing": session.page_view_missing or None,
    }


def shown_printed(result) -> list:
    """The module's own lines, unless they were shown as it printed them."""
    return [] if result.echoed else list(result.printed)


# --- play --sessions -----------------------------------------------------------------------------


def seeds_text(report: SessionsReport) -> str:
    first = report.settings.seed
    if report.sessions == 1:
        return f"Seed {first}: play --seed {first} plays the session again alone"
    return (
        f"Seeds {first} to {first + report.sessions - 1}: session i plays seed {first} + i - 1, "
        "and play --seed with it plays that session again alone"
    )


def errors_text(against) -> str:
    """An observed figure's distance from its exact value, in standard errors."""
    if against is None:
        return "-"
    if against.impossible:
        return "impossible"
    return f"{against.errors:+.2f}"


def where_text(outcome) -> str:
    return f"session {outcome.number}, seed {outcome.seed}"


def sessions_table(report: SessionsReport, currency: str) -> list:
    """The sessions' result words and mean net beside the exact figures."""
    rows = [f"  {'':<14}{'sessions':>9}{'observed':>12}{'exact':>12}{'std. errors':>13}"]
    for count in report.words:
        exact = "-" if count.against is None else percent(count.against.exact)
        share = count.sessions / report.sessions
        rows.append(
            f"  {count.word:<14}{count.sessions:>9}{percent(share):>12}{exact:>12}"
            f"{errors_text(count.against):>13}"
        )
    net = report.net
    exact_mean = "-" if net.exact_mean is None else f"{float(net.exact_mean):+.2f} {currency}"
    rows.append(
        f"  {'mean net':<14}{'':>9}{f'{net.mean:+.2f} {currency}':>12}{exact_mean:>12}"
        f"{errors_text(net.against):>13}"
    )
    return rows


def mean_note(report: SessionsReport, currency: str) -> str | None:
    net = report.net
    if net.against is None:
        if net.exact_mean is not None:
            return "  (one session has no spread of its own to weigh the mean net by)"
        return None
    whose = "one session's exact" if net.exact_spread else "the sessions' own"
    return (
        f"  (the mean net's standard error, {net.against.standard_error:.2f} {currency}, is "
        f"{whose} standard deviation over the root of {report.sessions})"
    )


def percentile_lines(report: SessionsReport, currency: str) -> list:
    """The sessions' percentiles of the net beside the exact distribution's, and the worst
    case."""
    if report.percentiles is None:
        if isinstance(report.distribution, str):
            return [f"Exact distribution of the net: none, {report.distribution}"]
        return []
    lines = [
        "Percentiles of the net, and the sessions at or below each exact one beside its chance:",
        f"  {'percentile':<12}{'observed':>12}{'exact':>12}{'sessions':>10}{'share':>9}"
        f"{'chance':>9}{'std. errors':>13}",
    ]
    for row in report.percentiles:
        lines.append(
            f"  {f'{row.percent}%':<12}{f'{row.observed:+.2f} {currency}':>12}"
            f"{f'{row.exact:+.2f} {currency}':>12}{row.sessions:>10}"
            f"{percent(row.against.observed):>9}{percent(row.against.exact):>9}"
            f"{errors_text(row.against):>13}"
        )
    worst = report.worst_case
    lines.append(
        f"Worst case: {worst.net:+.2f} {currency}, exact chance {percent(worst.against.exact)}; "
        f"{worst.sessions} of the sessions ended there ({percent(worst.against.observed)}), "
        f"{errors_text(worst.against)} standard errors"
    )
    return lines


def gap_line(report: SessionsReport) -> str | None:
    if report.largest_gap is None:
        return None
    what, errors = report.largest_gap
    if errors is None:
        return (
            f"Largest gap: {what} was observed where the exact figures leave no room for it: "
            "the sessions and the figures disagree"
        )
    return (
        f"Largest gap: {abs(errors):.2f} standard errors ({what}); chance alone seldom goes "
        "beyond 3"
    )


def run_files_text(report: SessionsReport) -> list:
    run = report.run
    first, last = run.outcomes[0].folder.name, run.outcomes[-1].folder.name
    inner = ", ".join(path.name for path in sorted(run.outcomes[0].folder.iterdir()))
    each = first if first == last else f"{first} to {last}"
    return [
        f"Run folder: {run.folder}",
        "  "
        + ", ".join(
            f"{path.name} ({what.replace('_', ' ')})" for what, path in report.files.items()
        ),
        f"  and a folder per session, {each}, each with {inner}",
    ]


@text.register
def _(report: SessionsReport) -> str:
    settings, currency = report.settings, report.settings.table.currency
    a = settings.amounts
    run = report.run
    lines = [
        f"Played {report.sessions} {plural(report.sessions, 'session')} of Tall Heron at "
        f"{table_description(settings.table)} in {currency}: base unit {a.base_unit}, initial "
        f"balance {a.initial_balance}, goal {a.goal}, loss limit {a.max_loss}, live statistics "
        f"{'on' if settings.live_stats else 'off'}",
        seeds_text(report),
        f"Registration: {registration_text(run.registration)}",
        f"Page screenshot: {page_view_text(run)}",
        "",
    ]
    if isinstance(report.exact, str):
        lines.append(f"Exact figures: none, {report.exact}")
    else:
        lines.append("The sessions beside the exact figures of one session, as odds computes them:")
    lines += sessions_table(report, currency)
    lines += [line for line in [mean_note(report, currency)] if line]
    lines += percentile_lines(report, currency)
    lines += [line for line in [gap_line(report)] if line]
    net = report.net
    spread = "" if net.spread is None else f", standard deviation {net.spread:.2f} {currency}"
    drawdown, staked, stake = report.drawdown, report.staked, report.stake
    spins, seconds = report.spins, report.seconds
    lines += [
        "",
        f"Net: mean {net.mean:+.2f} {currency}{spread}; worst {float(net.worst.net):+.2f} "
        f"{currency} ({where_text(net.worst)}), best {float(net.best.net):+.2f} {currency} "
        f"({where_text(net.best)})",
        f"Largest drawdown: mean {drawdown.mean:.2f} {currency}, worst "
        f"{money(drawdown.largest)} {currency} ({where_text(drawdown.at)})",
        f"Staked: mean {staked.mean:.2f} {currency} a session, most {money(staked.largest)} "
        f"{currency} ({where_text(staked.at)}); the largest stake {money(stake.largest)} "
        f"{currency} ({where_text(stake.at)})",
        f"Settled spins: mean {spins.mean:.1f} a session, most {spins.largest} "
        f"({where_text(spins.at)})",
        f"Time at the table: mean {clock_time(seconds.mean)} a session, longest "
        f"{clock_time(seconds.largest)} ({where_text(seconds.at)}), "
        f"{clock_note(settings)}",
        *run_files_text(report),
    ]
    return "\n".join(lines)


def deviation_json(against) -> dict:
    if against is None:
        return {"exact": None, "standard_error": None, "errors": None, "impossible": False}
    return {
        "exact": against.exact,
        "standard_error": against.standard_error,
        "errors": against.errors,
        "impossible": against.impossible,
    }


def largest_json(figure) -> dict:
    return {
        "mean": figure.mean,
        "largest": figure.largest,
        "session": figure.at.number,
        "seed": figure.at.seed,
    }


def outcome_json(outcome) -> dict:
    return {
        "session": outcome.number,
        "seed": outcome.seed,
        "folder": str(outcome.folder.resolve()),
        "result": outcome.result,
        "net": outcome.net,
        "settled_spins": outcome.settled_spins,
        "stop_reason": outcome.stop,
        **asdict(outcome.money),
    }


@as_json.register
def _(report: SessionsReport) -> dict:
    settings, run, net = report.settings, report.run, report.net
    exact = report.exact
    return {
        "command": "play",
        "sessions": report.sessions,
        "run_folder": str(run.folder.resolve()),
        "table": live_table_json(settings.table),
        "amounts": amounts_json(settings.amounts),
        "first_seed": settings.seed,
        "seed_rule": "session i plays seed first_seed + i - 1",
        "live_stats": settings.live_stats,
        "virtual_clock": settings.virtual_clock,
        "registration": {
            "page": str(run.registration.page.resolve()),
            "listed": run.registration.listed,
            "printed": run.registration.printed,
            "error": run.registration.error,
        },
        "exact": live_json(exact),
        "results": {
            count.word: {
                "sessions": count.sessions,
                "observed": count.sessions / report.sessions,
                **deviation_json(count.against),
            }
            for count in report.words
        },
        "net": {
            "mean": net.mean,
            "standard_deviation": net.spread,
            "worst": outcome_json(net.worst) | {"folder": None},
            "best": outcome_json(net.best) | {"folder": None},
            **deviation_json(net.against),
            "exact": None if net.exact_mean is None else float(net.exact_mean),
            "exact_bound": None if net.exact_mean is None else net.exact_mean.bound,
            "standard_error_from": None
            if net.against is None
            else ("exact" if net.exact_spread else "sessions"),
        },
        "distribution": None
        if report.distribution is None or isinstance(report.distribution, str)
        else {"states": report.distribution.states, "bound": report.distribution.bound},
        "distribution_missing": report.distribution
        if isinstance(report.distribution, str)
        else None,
        "percentiles": None
        if report.percentiles is None
        else [
            {
                "percent": row.percent,
                "observed": row.observed,
                "exact_percentile": row.exact,
                "sessions_at_or_below": row.sessions,
                "observed_share": row.against.observed,
                **deviation_json(row.against),
            }
            for row in report.percentiles
        ],
        "worst_case": None
        if report.worst_case is None
        else {
            "net": report.worst_case.net,
            "sessions": report.worst_case.sessions,
            "observed_share": report.worst_case.against.observed,
            **deviation_json(report.worst_case.against),
        },
        "largest_gap": None
        if report.largest_gap is None
        else {"figure": report.largest_gap[0], "errors": report.largest_gap[1]},
        "largest_drawdown": largest_json(report.drawdown),
        "total_staked": largest_json(report.staked),
        "largest_stake": largest_json(report.stake),
        "settled_spins": largest_json(report.spins),
        "table_seconds": largest_json(report.seconds),
        "page_view": page_view_json(run),
        "files": {what: str(path.resolve()) for what, path in report.files.items()},
        "each": [outcome_json(o) for o in run.outcomes],
    }


# --- the live chance, which leads estimate and optimal ------------------------------------------

HOST_SHOWS = "What the host shows"
ESTIMATE_HOST_SHOWS = (
    "Tall_Heron_Percentage: the module's estimate, over {} simulated sessions of its offline "
    "progression"
)
OPTIMAL_HOST_SHOWS = (
    "the success percentage of Tall_Heron_Optimal_Base_Unit: the module's estimate for its "
    "pick, over {} simulated sessions of its offline progression"
)


def live_chance_line(live: LiveCost) -> str:
    """ "Live chance of reaching the goal: X% ("Won"); Y% of sessions end at the colour maximum
    ("Table Limit")": what a live session at the table comes to, as odds computes it."""
    head = "Live chance of reaching the goal"
    cost = live.cost
    if cost is None:
        return f"{head}: not computed, {live.odds}"
    how = "exact" if live.odds.bounds is None else "each within the bound beside it"
    won, limit = cost.won, cost.table_limit
    return (
        f'{head}: {percent_within(won.value, won.bound)}{percent_note(won.bound)} ("Won"); '
        f"{percent_within(limit.value, limit.bound)}{percent_note(limit.bound)} of sessions "
        f'end at the colour maximum ("Table Limit"); {how}'
    )


def live_chance_json(live: LiveCost) -> dict:
    if live.cost is None:
        return {"refused": live.odds if isinstance(live.odds, str) else "no figures"}
    return {"won": figure_json(live.cost.won), "table_limit": figure_json(live.cost.table_limit)}


def host_shows_json(percentage, sessions, what: str) -> dict:
    return {"percentage": percentage, "sessions": sessions, "what": what}


@text.register
def _(report: EstimateReport) -> str:
    result, a = report.estimate, report.amounts
    exact = result.exact
    lines = shown_printed(result)
    lines.append(live_chance_line(report.live))
    lines.append(
        f"  (one live Tall_Heron_Strategy session at {table_description(report.table)}, "
        f"{report.table.currency}: base unit {a.base_unit}, initial balance {a.initial_balance}, "
        f"goal {a.goal}, loss limit {a.max_loss}; what it costs is below)"
    )
    lines.append(
        f"{HOST_SHOWS} (Tall_Heron_Percentage, the module's own figure): "
        f"{result.percentage:.2f}% of {result.sessions} simulated sessions of its offline "
        f"progression reach the goal (seed {report.seed})"
    )
    lines += exact_lines(exact, result.percentage, report.inside, report.deviation)
    if report.offline_net is not None:
        lines.append(f"Expected net result of one offline session: {money(report.offline_net)}")
    lines += ["", *live_cost_text(report.table, report.live)]
    compared = comparison_lines(report.comparison, report.live, report.table.currency)
    if compared:
        lines += ["", *compared]
    return "\n".join(lines)


def live_cost_text(table, live: LiveCost) -> list:
    """What one configuration costs in a live session at the table (its plain sentence, then
    its figures), flat betting of the base unit beside it; or why the live figures are left
    out."""
    head = (
        f"At the table: one live Tall_Heron_Strategy session at {table_description(table)}, "
        f"in {table.currency}, computed as the odds command computes it"
    )
    if live.cost is None:
        lines = [f"{head}: left out; {live.odds}"]
    else:
        how = "exact" if live.odds.bounds is None else "each figure within the bound beside it"
        lines = [f"{head} ({how}):", *cost_lines(live.cost, table.currency)]
    return [*lines, "", *baseline_lines(live.flat, live.flat_cost, live.stake, table.currency)]


@as_json.register
def _(report: EstimateReport) -> dict:
    result, a = report.estimate, report.amounts
    exact = result.exact
    return {
        "command": "estimate",
        "amounts": amounts_json(a),
        "seed": report.seed,
        "printed": result.printed,
        "live_chance": live_chance_json(report.live),
        "host_shows": host_shows_json(
            result.percentage, result.sessions, ESTIMATE_HOST_SHOWS.format(result.sessions)
        ),
        "percentage": result.percentage,
        "sessions": result.sessions,
        "exact": exact_json(exact),
        "inside_interval": report.inside,
        "expected_net": None if report.offline_net is None else float(report.offline_net),
        **live_cost_json(report.table, report.live),
        **comparison_json(report.comparison, report.live),
    }


def live_cost_json(table, live: LiveCost) -> dict:
    """The table, its live session's odds and cost, and flat betting's, as odds gives them."""
    return {
        "table": live_table_json(table),
        "live": live_json(live.odds),
        "cost": cost_json(live.odds, live.cost, table.currency),
        "flat": cost_json(live.flat, live.flat_cost, table.currency),
    }


@text.register
def _(report: OptimalReport) -> str:
    result, table = report.optimal, report.table
    best = result.candidates[report.chosen]
    lines = shown_printed(result)
    lines.append(
        f"Optimal base unit at {table.casino}, {table.table}: {result.base_unit} {table.currency}"
    )
    pick_live = report.live[report.chosen]
    lines.append(live_chance_line(pick_live))
    exact_note = ""
    if best.exact is not None and best.exact.odds is not None:
        exact_note = f" (exact offline {percent(best.exact.odds.probability)})"
    lines.append(
        f"{HOST_SHOWS} (the success percentage of Tall_Heron_Optimal_Base_Unit): "
        f"{result.percentage:.2f}% of {report.sessions} simulated offline sessions reach the "
        f"goal{exact_note}"
    )
    lines.append(f"(Tall_Heron_Optimal_Base_Unit's pick: {report.criterion})")
    if report.noise is not None:
        lines.append(noise_line(report))
    if report.ranking is not None:
        lines += ranking_lines(report)
    if pick_live.cost is not None:
        lines.append(f"At the table: {summary(pick_live.cost, table.currency)}")
    if report.comparison is not None:
        compared = comparison_lines(report.comparison, pick_live, table.currency)
        compared[0] += f" (the pick, base unit {result.base_unit})"
        lines += ["", *compared]
    lines.append("")
    lines.append(f"{'':>10}  {'':>9}  {'offline progression':-^44}  {'live session':-^32}")
    lines.append(
        f"{'base unit':>10}  {'estimate':>9}  {'exact':>10}  {'95% of estimates':>18}  "
        f"{'net result':>10}  {'Won':>10}  {'T.Limit':>9}  {'net result':>9}"
    )
    marks = optimal_marks(report)
    for n, (c, row, live) in enumerate(zip(result.candidates, report.rows, report.live)):
        if live.cost is None:
            live_text = f"  {live.odds}"
        else:
            limit = live.cost.table_limit
            live_text = (
                f"  {percent_within(live.cost.won.value, live.cost.won.bound):>10}  "
                f"{percent_within(limit.value, limit.bound):>9}  {row['live_net']:>+9.2f}"
            )
        if not c.affordable:
            lines.append(
                f"{c.base_unit!s:>10}  {c.percentage:>8.2f}%  {'not affordable: not simulated':<44}{
                    live_text
                }"
            )
        elif row["exact"] is None:
            lines.append(
                f"{c.base_unit!s:>10}  {c.percentage:>8.2f}%  {c.exact.refused}{live_text}"
            )
        else:
            flag = "" if report.inside[n] else "  outside the 95%"
            lines.append(
                f"{c.base_unit!s:>10}  {c.percentage:>8.2f}%  {row['exact']:>9.2f}%  "
                f"{row['low']:>7.2f}% - {row['high']:>6.2f}%  {row['net']:>+10.2f}"
                f"{live_text}{flag}"
            )
        if marks.get(n):
            lines[-1] += f"  <- {marks[n]}"
    lines.append(
        f"(offline: Tall_Heron_Simulator's progression, its probability and the "
        f"expected net result of one session; live: one Tall_Heron_Strategy session "
        f'on this table, the probability of "Won", of "Table Limit" (the colour maximum '
        f"reached) and the expected net result, with {live_rules(table)}; in {table.currency})"
    )
    lines += optimal_cost_lines(report)
    lines.append(optimal_choice_line(report))
    lines.append(f"Chart: {report.chart}")
    return "\n".join(lines)


# --- what optimal and grid choose ---------------------------------------------------------------


def noise_line(report: OptimalReport) -> str:
    """Whether the pick stands out of its estimates' noise against the runner-up."""
    noise, candidates = report.noise, report.optimal.candidates
    if noise.runner_up is None:
        return "The pick has no other simulated candidate to stand out against."
    runner = candidates[noise.runner_up]
    if noise.standard_error:
        errors = f"{noise.gap / noise.standard_error:.2f} standard errors of their difference"
    else:
        errors = "no noise at all (both at 0% or 100%)"
    gap = (
        f"the runner-up, base unit {runner.base_unit}, estimated {runner.percentage:.2f}%, "
        f"lies {noise.gap:.2f} points below the pick's, {errors}"
    )
    if noise.within:
        return (
            f"The pick is within its estimates' noise: {gap} (within {noise.errors:g}); another "
            f"seed may pick another base unit, the exact ranking below does not move."
        )
    return f"The pick stands out of its estimates' noise: {gap} (beyond {noise.errors:g})."


def noise_json(report: OptimalReport) -> dict | None:
    noise = report.noise
    if noise is None:
        return None
    runner = noise.runner_up
    return {
        "runner_up": None if runner is None else report.optimal.candidates[runner].base_unit,
        "gap": noise.gap,
        "standard_error": noise.standard_error,
        "standard_errors_apart": noise.errors,
        "within_noise": noise.within,
    }


def ranking_lines(report: OptimalReport) -> list:
    """The candidates ranked by exact figures, with no noise: by the live chance and by the
    offline progression's exact probability."""
    candidates, live = report.optimal.candidates, report.live

    def listed(order, value):
        if not order:
            return "no candidate has the figure"
        return ", ".join(f"{candidates[i].base_unit} ({value(i)})" for i in order)

    def live_value(i):
        won = live[i].cost.won
        return percent_within(won.value, won.bound)

    def offline_value(i):
        odds = candidates[i].exact.odds
        return percent_within(odds.probability, float(odds.probability_bound))

    rows = [
        ('by the live chance ("Won"):', listed(report.ranking.live, live_value)),
        ("by the offline exact probability:", listed(report.ranking.offline, offline_value)),
    ]
    width = max(len(label) for label, _ in rows)
    return [
        "Ranked by exact figures, best first (no sampling, so no seed moves them):",
        *(f"  {label:<{width}} {listed}" for label, listed in rows),
    ]


PICK_MARK, BEST_MARK, LEAST_MARK = "pick", "best live odds", "least expected loss"


def optimal_cost_lines(report: OptimalReport) -> list:
    """What every candidate's live session costs, flat betting of the same base unit beside it."""
    currency = report.table.currency
    lines = [
        "",
        f"What each candidate costs at the table, in {currency} (live session; flat betting "
        f"of the same base unit beside it):",
        f"{'base unit':>10}  {'net result':>10}  {'per staked':>10}  {'avg not Won':>11}  "
        f"{'avg Lost':>9}  {'avg T.Limit':>11}  {'> half limit':>12}  {'spins':>8}  "
        f"{'flat Won':>9}  {'flat net':>9}  {'flat > half':>11}",
    ]
    for c, live in zip(report.optimal.candidates, report.live):
        if live.cost is None:
            lines.append(f"{c.base_unit!s:>10}  {live.odds}")
            continue
        cost, flat_cost = live.cost, live.flat_cost

        def shown(figure, width, form="+.2f"):
            return f"{'-' if figure is None else format(float(figure), form):>{width}}"

        lines.append(
            f"{c.base_unit!s:>10}  {shown(cost.net, 10)}  {shown(cost.per_staked, 10, '+.4f')}  "
            f"{shown(cost.average_rest, 11)}  {shown(cost.average_lost, 9)}  "
            f"{shown(cost.average_table_limit, 11)}  {100 * float(cost.deep_loss):>11.2f}%  "
            f"{shown(cost.spins, 8, '.2f')}  "
            + (
                "  not computed"
                if flat_cost is None
                else f"{100 * float(flat_cost.won):>8.2f}%  {shown(flat_cost.net, 9)}  "
                f"{100 * float(flat_cost.deep_loss):>10.2f}%"
            )
        )
    return lines


def optimal_marks(report: OptimalReport) -> dict:
    """Per candidate position, what it is chosen for: the pick, the best live odds of reaching
    the goal, the least expected loss."""
    marks: dict = {}
    for at, mark in [
        (report.chosen, PICK_MARK),
        (report.best_live, BEST_MARK),
        (report.least_loss, LEAST_MARK),
    ]:
        if at is not None:
            marks[at] = f"{marks[at]}, {mark}" if at in marks else mark
    return marks


def choice_line(pick, best, least, *, name, won, net, currency, subject) -> str:
    """One line on how the configuration in hand (pick) differs from the one with the best live
    odds of reaching the goal (best) and the one with the least expected loss (least); name(at),
    won(at) and net(at) describe a position, subject names the pick."""
    if best is None or least is None or won(pick) is None:
        return f"{subject} has no live odds to weigh it by."

    def odds(at):
        return f"{100 * float(won(at)):.2f}% against {100 * float(won(pick)):.2f}%"

    def loss(at):
        return f"{float(net(at)):+.2f} against {float(net(pick)):+.2f} {currency} a session"

    if best == pick and least == pick:
        return (
            f"{subject} also has the best live odds of reaching the goal and the least "
            f"expected loss."
        )
    if best == least:
        return (
            f"{subject} differs: {name(best)} has both the best live odds of reaching the goal "
            f"({odds(best)}) and the least expected loss ({loss(least)})."
        )
    if best == pick:
        return (
            f"{subject} also has the best live odds of reaching the goal; {name(least)} has the "
            f"least expected loss ({loss(least)})."
        )
    if least == pick:
        return (
            f"{subject} also has the least expected loss; {name(best)} has the best live odds "
            f"of reaching the goal ({odds(best)})."
        )
    return (
        f"{subject} differs: {name(best)} has the best live odds of reaching the goal "
        f"({odds(best)}), {name(least)} the least expected loss ({loss(least)})."
    )


def optimal_choice_line(report: OptimalReport) -> str:
    candidates = report.optimal.candidates
    return choice_line(
        report.chosen,
        report.best_live,
        report.least_loss,
        name=lambda at: f"base unit {candidates[at].base_unit}",
        won=lambda at: report.live[at].won,
        net=lambda at: report.live[at].net,
        currency=report.table.currency,
        subject=f"The pick, base unit {report.optimal.base_unit},",
    )


def grid_choice_line(report: GridReport) -> str:
    if report.chosen is None:
        return "The chosen configuration is not on the grid: nothing to weigh it against."

    def cell(at):
        return report.won[at[1]][at[0]], report.net[at[1]][at[0]]

    def name(at):
        return f"base unit {report.base_units[at[0]]}, goal {report.goals[at[1]]}"

    return choice_line(
        report.chosen,
        report.best_won,
        report.least_loss,
        name=name,
        won=lambda at: cell(at)[0],
        net=lambda at: cell(at)[1],
        currency=report.table.currency,
        subject=f"The chosen configuration, {name(report.chosen)},",
    )


def _unit_at(report: GridReport, column):
    return None if column is None else report.base_units[column]


def position_json(at, base_units=None, goals=None):
    if at is None:
        return None
    if base_units is None:
        return at
    return {"base_unit": base_units[at[0]], "goal": goals[at[1]]}


@as_json.register
def _(report: OptimalReport) -> dict:
    result = report.optimal
    candidates = result.candidates
    return {
        "command": "optimal",
        "table": table_json(report.table),
        "amounts": amounts_json(report.amounts),
        "seed": report.seed,
        "printed": result.printed,
        "base_unit": result.base_unit,
        "live_chance": live_chance_json(report.live[report.chosen]),
        "host_shows": host_shows_json(
            result.percentage, report.sessions, OPTIMAL_HOST_SHOWS.format(report.sessions)
        ),
        "criterion": report.criterion,
        "noise": noise_json(report),
        "exact_ranking": None
        if report.ranking is None
        else {
            "live": [candidates[i].base_unit for i in report.ranking.live],
            "offline": [candidates[i].base_unit for i in report.ranking.offline],
        },
        "best_live_odds": None
        if report.best_live is None
        else candidates[report.best_live].base_unit,
        "least_expected_loss": None
        if report.least_loss is None
        else candidates[report.least_loss].base_unit,
        "percentage": result.percentage,
        "sessions": result.sessions,
        "candidates": [
            {
                "base_unit": c.base_unit,
                "affordable": c.affordable,
                "percentage": c.percentage,
                "exact": exact_json(c.exact),
                "expected_net": None if c.expected_net is None else float(c.expected_net),
                "live": live_json(live.odds),
                "cost": cost_json(live.odds, live.cost, report.table.currency),
                "flat": cost_json(live.flat, live.flat_cost, report.table.currency),
            }
            for c, live in zip(result.candidates, report.live)
        ],
        **comparison_json(report.comparison, report.live[report.chosen]),
        "chart": str(report.chart.resolve()),
    }


# --- the spread ---------------------------------------------------------------------------------


def signed(value) -> str:
    return f"{float(value):+,.2f}"


def percentile_text(percentiles, currency) -> str:
    return "   ".join(f"{q}%: {signed(v)}" for q, v in percentiles) + f" {currency}"


def spread_lines(spread: Spread, currency: str) -> list:
    """The spread's text: one session's distribution, then that of the sessions asked."""
    one = spread.one
    if isinstance(one, str):
        lines = [f"The spread of one session's net result: none ({one})."]
    else:
        count = len(one.outcomes)
        if one.bound:
            how = (
                f"its distribution in floating point over the {one.states} states, {count} "
                f"results, within {covering(one.bound, 12):g} in total of the exact one; "
                "no sampling"
            )
        else:
            how = (
                f"its exact distribution over the {one.states} states, {count} results; no sampling"
            )
        worst, best = one.worst, one.best
        lines = [
            f"The spread of one session's net result ({how}):",
            f"  Percentiles      {percentile_text(one.percentiles, currency)}",
            f"  Worst case       {signed(worst[0])} {currency}, "
            f"{chance_text(worst[1], one.bound)} of sessions",
            f"  Best case        {signed(best[0])} {currency}, "
            f"{chance_text(best[1], one.bound)} of sessions",
            f"  Ending ahead     {percent_within(one.ahead, one.bound)}",
        ]
    many = spread.many
    if isinstance(many, str):
        lines.append(f"Several sessions: none ({many}).")
    elif many is not None:
        n = many.sessions
        places = decimals(many.bound * max(abs(v) for _, v in many.percentiles) or 0)
        lines += [
            "",
            f"After {n} consecutive independent session{'s' if n != 1 else ''} (the sum of their "
            f"nets, by {many.method}; within {covering(many.bound, 12):g} in total of the "
            f"exact distribution):",
            f"  Expected net     {float(many.mean):+,.{max(places, 2)}f} {currency}",
            f"  Percentiles      {percentile_text(many.percentiles, currency)}",
            f"  Ending ahead     {percent_within(many.ahead, many.bound)}",
        ]
        if many.bankroll is not None:
            lines += [
                f"  With a bankroll of {amount_of(many.bankroll)} {currency} (gone once it no "
                f"longer covers a session's loss limit, {amount_of(many.covers)} {currency}; a "
                f"walk over the sessions by {many.walk}, within "
                f"{covering(many.gone_bound, 12):g}):",
                f"    gone before the {n} sessions are all played  "
                f"{percent_within(many.gone_before, many.gone_bound)}; after them "
                f"{percent_within(many.gone_after, many.gone_bound)}",
            ]
    if spread.chart is not None:
        lines.append(f"Chart: {spread.chart}")
    return lines


def chance_text(p, bound) -> str:
    """A probability as a percentage; one too small for two decimals with two significant
    digits, where its bound leaves them."""
    value = float(p)
    if 0 < value < 5e-5 and (not bound or bound < value / 20):
        return f"{100 * value:.2g}%"
    return percent_within(p, bound)


def amount_of(value) -> str:
    return f"{float(value):,.2f}"


def spread_json(spread: Spread | None) -> dict | None:
    if spread is None:
        return None
    one = spread.one
    if isinstance(one, str):
        out = {"refused": one}
    else:
        out = {
            "states": one.states,
            "method": "floating point, with a proven bound on the probabilities' total error"
            if one.bound
            else "exact rationals",
            "bound": one.bound,
            "outcomes": [{"net": float(v), "probability": float(p)} for v, p in one.outcomes],
            "expected_net": float(one.mean),
            "expected_net_bound": one.mean_bound,
            "percentiles": {str(q): float(v) for q, v in one.percentiles},
            "worst": {"net": float(one.worst[0]), "probability": float(one.worst[1])},
            "best": {"net": float(one.best[0]), "probability": float(one.best[1])},
            "probability_ahead": float(one.ahead),
        }
    many = spread.many
    if isinstance(many, str):
        out["sessions"] = {"refused": many}
    elif many is not None:
        levels = [q for q, _ in many.percentiles]
        out["sessions"] = {
            "sessions": many.sessions,
            "method": many.method,
            "bound": many.bound,
            "expected_net": many.mean,
            "percentiles": {str(q): v for q, v in many.percentiles},
            "probability_ahead": many.ahead,
            "by_sessions": [
                {
                    "sessions": n,
                    "percentiles": {str(q): v for q, v in zip(levels, nets)},
                    "probability_ahead": ahead,
                    **({} if gone is None else {"probability_bankroll_gone": gone}),
                }
                for n, nets, ahead, gone in many.by_count
            ],
            "bankroll": None
            if many.bankroll is None
            else {
                "bankroll": many.bankroll,
                "covers": many.covers,
                "probability_gone_before_the_last": many.gone_before,
                "probability_gone_after_the_last": many.gone_after,
                "bound": many.gone_bound,
            },
        }
    if spread.chart is not None:
        out["chart"] = str(spread.chart.resolve())
    return out


@text.register
def _(report: OddsReport) -> str:
    live, cost, table, a = report.live.odds, report.live.cost, report.table, report.amounts
    bounds = live.bounds or {}
    pause = (
        "; after every tenth win the pause spins the wheel three more times, unbet"
        if report.pauses
        else ""
    )
    if live.bounds is None:
        how = (
            f"Computed exactly, by dynamic programming over the {live.states} states of the "
            f"money process in which the session goes on; no sampling. Figures rounded to "
            f"{PLACES} decimals."
        )
    else:
        how = (
            f"Computed by elimination over the {live.states} states of the money process in "
            f"which the session goes on, in floating point; no sampling. Each figure is "
            f"within the bound beside it of its exact value, its rounding included (the "
            f"computation's own error is proven from the residual of every equation)."
        )
    lines = [
        f"{'Exact outcome' if live.bounds is None else 'Outcome'} of one live session at "
        f"{table_description(table)}",
        f"Base unit {a.base_unit} (stake {live.stake}), initial balance {live.initial_balance}, "
        f"goal {live.goal}, loss limit {live.max_loss}, {table.currency}, on a fair "
        f"single-zero wheel",
        how,
        "",
        summary(cost, table.currency),
        "",
    ]
    compared = comparison_lines(report.comparison, report.live, table.currency)
    if compared:
        lines += [*compared, ""]
    for word, p in live.probabilities.items():
        bound = bounds.get(word)
        lines.append(f"  {word:<13}{percent_within(p, bound):>8}{percent_note(bound)}")
    net = cost.net.value
    places = decimals(bounds.get("expected_balance"))
    lines.append(
        f"  Expected final balance  {float(live.expected_balance):.{places}f} "
        f"{table.currency} (net {float(net):+.{places}f})"
        f"{bound_note(bounds.get('expected_balance'), places, f' {table.currency}')}"
    )
    places = decimals(bounds.get("expected_spins"))
    lines.append(
        f"  Expected spins          {float(live.expected_spins):.{places}f} (one bet each"
        f"{pause}){bound_note(bounds.get('expected_spins'), places)}"
    )
    lines.append("")
    lines.append("What a session costs:")
    lines += cost_lines(cost, table.currency)[1:]
    lines.append("")
    if report.spread is not None:
        lines += [*spread_lines(report.spread, table.currency), ""]
    lines += baseline_lines(report.live.flat, report.live.flat_cost, live.stake, table.currency)
    lines.append("")
    lines.append(
        "Offline progression (Tall_Heron_Simulator: zero loses, no table limit, no "
        "rounding of the amounts):"
    )
    lines += ["  " + line for line in exact_lines(report.offline)]
    return "\n".join(lines)


@as_json.register
def _(report: OddsReport) -> dict:
    live, table = report.live.odds, report.table
    return {
        "command": "odds",
        "table": live_table_json(table),
        "amounts": amounts_json(report.amounts),
        "method": "exact dynamic programming over the states of the money process (no sampling)"
        if live.bounds is None
        else "elimination over the states of the money process in floating point, with "
        "a proven error bound on every figure (no sampling)",
        **live_json(live),
        "cost": cost_json(live, report.live.cost, table.currency),
        "flat": cost_json(report.live.flat, report.live.flat_cost, table.currency),
        **comparison_json(report.comparison, report.live),
        "spread": spread_json(report.spread),
        "offline": exact_json(report.offline),
    }


@text.register
def _(report: GridReport) -> str:
    table, a = report.table, report.amounts
    cells = [
        (report.won[i][j], report.net[i][j], unit, goal)
        for i, goal in enumerate(report.goals)
        for j, unit in enumerate(report.base_units)
        if report.won[i][j] is not None
    ]
    lines = [
        f"Live odds over {len(report.base_units)} base units by {len(report.goals)} goals at "
        f"{table_description(table)}, initial balance {a.initial_balance}, loss limit "
        f"{a.max_loss}, {table.currency}",
        f"Base units: {', '.join(map(str, report.base_units))}",
        f"Goals: {', '.join(map(str, report.goals))}",
        f"Computed as the odds command computes them, over {report.states} states in all; every "
        f"percentage below is within {covering(100 * report.bound, PLACES):g} points and every "
        f"amount within {covering(report.bound, PLACES):g} {table.currency} of its exact value.",
    ]
    missing = len(report.base_units) * len(report.goals) - len(cells)
    if missing:
        lines.append(
            f"{missing} configurations have more than the states the sandbox computes: left blank."
        )
    if report.chosen is not None:
        cell = report.costs[report.chosen[1]][report.chosen[0]]
        if cell is not None:
            lines += ["", f"Chosen: {summary(cell[0], table.currency)}"]
    lines += grid_tables(report)
    lines += grid_best_lines(report)
    lines += grid_comparison_lines(report)
    lines.append("")
    for at, what in [
        (report.best_won, "Best live odds of reaching the goal"),
        (report.least_loss, "Least expected loss"),
    ]:
        if at is not None:
            j, i = at
            lines.append(
                f"{what} under the chosen goal {report.goals[i]}: base unit "
                f'{report.base_units[j]}: "Won" {100 * report.won[i][j]:.2f}%, net '
                f"{report.net[i][j]:+.2f} {table.currency}"
            )
    if report.chosen is not None:
        j, i = report.chosen
        if report.won[i][j] is not None:
            lines.append(
                f"Chosen (marked): base unit {a.base_unit}, goal {a.goal}: "
                f'"Won" {100 * report.won[i][j]:.2f}%, net {report.net[i][j]:+.2f} '
                f"{table.currency}"
            )
        lines.append(grid_choice_line(report))
    else:
        lines.append(
            f"The chosen base unit {a.base_unit} and goal {a.goal} are not on the grid: "
            f"no cell is circled."
        )
    lines.append(f"Chart: {report.chart}")
    return "\n".join(lines)


# The grid's tables: every figure with a grid title (figures.SHOWN) of the progression, then
# flat betting's probability of "Won" and its expected net result.
FLAT_WON_TITLE = 'Flat betting of the base unit: probability of "Won", in %'
FLAT_NET_TITLE = "Flat betting of the base unit: expected net result of one session, in {currency}"


def grid_tables(report: GridReport) -> list:
    tables = [(s, s.grid, 0) for s in SHOWN if s.grid]
    tables.append((next(s for s in SHOWN if s.name == "won"), FLAT_WON_TITLE, 1))
    tables.append((next(s for s in SHOWN if s.name == "net"), FLAT_NET_TITLE, 1))
    lines = []
    for shown, title, which in tables:
        rows = []
        for row in report.costs:
            values = []
            for cell in row:
                figure = None if cell is None or cell[which] is None else cell[which]
                figure = None if figure is None else figure.figures[shown.name]
                values.append(None if figure is None else float(figure))
            rows.append(values)
        scale, form = unit_scale(shown.unit), f"{shown.sign}.{shown.places}f"
        title = title.format(currency=report.table.currency)
        lines += grid_table(report, title, rows, lambda v, s=scale, f=form: format(s * v, f))
    return lines


def grid_best_lines(report: GridReport) -> list:
    """Per goal, the base unit with the best live odds of reaching it and the one with the least
    expected loss: a chance is weighed only against chances of the same prize."""
    currency = report.table.currency
    goal_width = max(len("goal"), *(len(str(g)) for g in report.goals))
    unit_width = max(len("base unit"), *(len(str(u)) for u in report.base_units))
    lines = [
        "",
        f"Per goal, the base unit with the best live odds of reaching it (^) and the one with the "
        f"least expected loss ($), in % and {currency}:",
        f"{'goal':>{goal_width}}  {'best odds':>{unit_width}} {'Won':>7} {'net':>9}  "
        f"{'least loss':>{max(unit_width, 10)}} {'Won':>7} {'net':>9}",
    ]
    for i, goal in enumerate(report.goals):
        parts = []
        for j, width in [
            (report.best_per_goal[i], unit_width),
            (report.least_per_goal[i], max(unit_width, 10)),
        ]:
            if j is None:
                parts.append(f"{'-':>{width}} {'-':>7} {'-':>9}")
            else:
                parts.append(
                    f"{report.base_units[j]!s:>{width}} {100 * report.won[i][j]:>7.2f} "
                    f"{report.net[i][j]:>+9.2f}"
                )
        lines.append(f"{goal!s:>{goal_width}}  " + "  ".join(parts))
    return lines


def grid_comparison_lines(report: GridReport) -> list:
    """Per goal: the best any system can do with what it costs, the stake whose flat betting
    best reaches the goal, and one bet of the goal; each chance with its expected net."""
    if not report.comparisons:
        return []
    currency = report.table.currency
    goal_width = max(len("goal"), *(len(str(g)) for g in report.goals))
    lines = [
        "",
        f"The best any system can do per goal (it has no base unit), and the fair baselines "
        f"that have none either, in % and {currency}:",
        f"{'goal':>{goal_width}}  {'best any system':>15} {'net':>8} {'spins':>6}  "
        f"{'best flat stake':>15} {'Won':>7} {'net':>8}  {'one bet':>8} {'Won':>7} {'net':>7}",
    ]
    for goal, compared in zip(report.goals, report.comparisons):
        best = compared.limit
        if isinstance(best, str):
            limit_text = f"{'-':>15} {'-':>8} {'-':>6}"
        else:
            mark = "" if best.policy.startswith("bold") else "*"
            limit_text = (
                f"{100 * best.chance:>14.2f}{mark or ' '} {best.net:>+8.2f} {best.spins:>6.2f}"
            )
        cost = compared.best_flat_cost
        if cost is None:
            flat_text = f"{'-':>15} {'-':>7} {'-':>8}"
        else:
            flat_text = (
                f"{compared.best_flat_stake!s:>15} {100 * float(cost.won):>7.2f} "
                f"{float(cost.net):>+8.2f}"
            )
        one = compared.one_bet
        if isinstance(one, str):
            one_text = f"{'-':>8} {'-':>7} {'-':>7}"
        else:
            one_text = f"{one.stake!s:>8} {100 * float(one.chance):>7.2f} {float(one.net):>+7.2f}"
        lines.append(f"{goal!s:>{goal_width}}  {limit_text}  {flat_text}  {one_text}")
    lines.append(
        "(best any system: bold play, or * the optimal stakes where bold play falls short; "
        "-: not computed)"
    )
    return lines


def grid_table(report: GridReport, title: str, rows, shown) -> list:
    """One figure of every cell: a row per goal, a column per base unit; * marks the chosen, ^ the
    best live odds of its goal, $ the least expected loss of its goal."""
    texts = [[str(u) for u in report.base_units]]
    for i, row in enumerate(rows):
        marks = [
            (report.chosen, "*"),
            ((report.best_per_goal[i], i), "^"),
            ((report.least_per_goal[i], i), "$"),
        ]
        texts.append(
            [
                ("-" if v is None else shown(v)) + "".join(m for at, m in marks if at == (j, i))
                for j, v in enumerate(row)
            ]
        )
    width = max(len(t) for row in texts for t in row)
    goal_width = max(len("goal"), *(len(str(g)) for g in report.goals))
    lines = [
        "",
        f"{title} (goal down, base unit across; * chosen, ^ best odds of its goal, $ least loss "
        f"of its goal):",
    ]
    lines.append(f"{'goal':>{goal_width}} " + " ".join(f"{t:>{width}}" for t in texts[0]))
    for goal, row in zip(report.goals, texts[1:]):
        lines.append(f"{goal!s:>{goal_width}} " + " ".join(f"{t:>{width}}" for t in row))
    return lines


@as_json.register
def _(report: GridReport) -> dict:
    return {
        "command": "grid",
        "table": live_table_json(report.table),
        "amounts": amounts_json(report.amounts),
        "base_units": report.base_units,
        "goals": report.goals,
        "won": report.won,
        "expected_net": report.net,
        "bound": report.bound,
        "states": report.states,
        "cost": [
            [
                None
                if c is None
                else {
                    "progression": cost_figures_json(c[0], report.table.currency),
                    "flat": cost_figures_json(c[1], report.table.currency),
                }
                for c in row
            ]
            for row in report.costs
        ],
        "per_goal": [
            {
                "goal": goal,
                "best_live_odds": _unit_at(report, report.best_per_goal[i]),
                "least_expected_loss": _unit_at(report, report.least_per_goal[i]),
                **comparison_json(
                    None if report.comparisons is None else report.comparisons[i], None
                ),
            }
            for i, goal in enumerate(report.goals)
        ],
        "chosen": position_json(report.chosen, report.base_units, report.goals),
        "best_live_odds": position_json(report.best_won, report.base_units, report.goals),
        "least_expected_loss": position_json(report.least_loss, report.base_units, report.goals),
        "chart": str(report.chart.resolve()),
    }
