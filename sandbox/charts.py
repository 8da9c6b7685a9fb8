"""The sandbox's charts, drawn on a bare matplotlib Figure (no window).

The optimal search's chart: for every candidate base unit (categories, evenly spaced, in the
host's order), the chance of reaching the goal, on an axis from 0: the offline progression's
exact figure with the band where an estimate of Tall_Heron_Percentage falls, the module's own
estimate and the live session's probability of "Won", the pick circled and the best live odds
boxed; below it, the expected net result of one offline and of one live session as bars from 0,
the least expected loss outlined. The grid's heat maps: the live session's probability of "Won"
(0 to 100%) and its expected loss (a one-sided scale of losses, from a cent to the loss limit)
over base units and goals, the chosen cell circled, the best live odds' cell outlined and the
least loss's a dashed square inside its cell, on both maps, in every goal's row (a chance is
weighed against chances of the same prize only); up to 12 by 12 cells, each carries its
figure. The best chance that any way of
staking has is a dashed line across the first chart, and each goal's at the right of the grid's
first map (it depends on the goal, not on the base unit). Every legend sits outside the plots,
clear of the data; every title names the table, the amounts, the currency and what came out.
"""

from __future__ import annotations

import io
import math

from . import interrupts
from .files import write_file
from .interval import SESSIONS

_OFFSETS = {"exact": -0.2, "estimate": 0.0, "live": 0.2}  # within a candidate's category


# What marks the candidates that are chosen for something, by the gid of the artist that marks
# them (the pick, the best live odds of reaching the goal, the least expected loss).
PICK, BEST_LIVE, LEAST_LOSS = "pick", "best_live_odds", "least_expected_loss"
CHOSEN = "chosen"  # the grid's chosen configuration
CELL_VALUE = "cell_value"  # a heat map cell's figure, written in the cell
BEST_ANY = "best_any_system"  # the best chance any way of staking has


def load_matplotlib() -> None:
    """Imports what draws a chart, whole, before any chart is drawn: a Ctrl-C meanwhile waits
    until the import is done. matplotlib's font module (ft2font) keeps Python objects in its C++
    static storage until its start-up has made its enums of them; a Ctrl-C that cut that start-up
    short would leave them there, to be freed at the process's exit after the interpreter is
    gone: a segfault after "sandbox: interrupted"."""
    with interrupts.deferred():
        import matplotlib.backends.backend_agg  # noqa: F401  the canvas savefig draws on
        import matplotlib.figure  # noqa: F401  and with it matplotlib and its ft2font


def success_figure(
    *,
    title,
    currency,
    candidates,
    chosen_index,
    best_live_index=None,
    least_loss_index=None,
    best_any=None,
):
    """The optimal search's figure (see draw_success_chart), not yet drawn to a file."""
    load_matplotlib()
    from matplotlib.figure import Figure
    from matplotlib.patches import Patch

    figure = Figure(figsize=(11, 7), dpi=100, layout="constrained")
    top, bottom = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    positions = list(range(len(candidates)))
    labels = [str(c["base_unit"]) for c in candidates]

    exact = [(i, c) for i, c in enumerate(candidates) if c["exact"] is not None]
    if exact:
        xs = [i + _OFFSETS["exact"] for i, _ in exact]
        values = [c["exact"] for _, c in exact]
        # The band is drawn about its own middle: the estimates take steps of 100 / SESSIONS,
        # so near 0% or 100% the exact figure may lie outside the band of its estimates.
        band = top.errorbar(
            xs,
            [(c["low"] + c["high"]) / 2 for _, c in exact],
            yerr=[(c["high"] - c["low"]) / 2 for _, c in exact],
            fmt="none",
            ecolor="tab:blue",
            elinewidth=6,
            alpha=0.8,
            capsize=0,
        )
        (points,) = top.plot(xs, values, "o", color="tab:blue", alpha=0.8)
        exact_entry = (
            (band, points),
            f"Offline progression: exact\n(bar: 95% of {SESSIONS}-session estimates)",
        )
        for x, (_, c) in zip(xs, exact):
            _label(top, x, c["high"], f"{c['exact']:.2f}%", "tab:blue")
    simulated = [(i, c) for i, c in enumerate(candidates) if c["affordable"]]
    if simulated:
        top.scatter(
            [i + _OFFSETS["estimate"] for i, _ in simulated],
            [c["percentage"] for _, c in simulated],
            color="tab:orange",
            marker="D",
            zorder=3,
            label="Module's estimate: what the host shows\n(what it picks by)",
        )
    live = [(i, c) for i, c in enumerate(candidates) if c.get("live") is not None]
    if live:
        xs = [i + _OFFSETS["live"] for i, _ in live]
        top.scatter(
            xs,
            [c["live"] for _, c in live],
            color="tab:purple",
            marker="s",
            zorder=3,
            label='Live session: "Won"',
        )
        for x, (i, c) in zip(xs, live):
            # above the square that marks the best live odds, where it is drawn round this one
            lift = 9 if i == best_live_index else 4
            _label(top, x, c["live"], f"{c['live']:.2f}%", "tab:purple", lift)
    refused = [i for i, c in enumerate(candidates) if not c["affordable"]]
    if refused:
        top.scatter(
            refused,
            [0] * len(refused),
            color="grey",
            marker="x",
            zorder=3,
            clip_on=False,
            label="Not affordable (scored 0)",
        )
    chosen = candidates[chosen_index]
    top.scatter(
        [chosen_index + _OFFSETS["estimate"]],
        [chosen["percentage"]],
        s=320,
        facecolors="none",
        edgecolors="tab:green",
        linewidths=2,
        zorder=4,
        label="The module's pick (its best estimate)",
        gid=PICK,
    )
    best = None if best_live_index is None else candidates[best_live_index]
    if best is not None and best.get("live") is not None:
        top.scatter(
            [best_live_index + _OFFSETS["live"]],
            [best["live"]],
            s=260,
            marker="s",
            facecolors="none",
            edgecolors="black",
            linewidths=2,
            zorder=4,
            label='Best live odds of reaching the goal ("Won")',
            gid=BEST_LIVE,
        )
    if best_any is not None:  # the best any way of staking can do: no base unit, one line
        top.axhline(
            best_any[0],
            color="tab:red",
            linestyle="--",
            linewidth=1.5,
            label=f"The best any system can do: {best_any[0]:.2f}% ({best_any[1]})",
            gid=BEST_ANY,
        )
    top.set_ylabel("Sessions reaching the goal (%)")
    shown = [c["percentage"] for c in candidates] + [c["high"] for _, c in exact]
    shown += [c["live"] for _, c in live]
    shown += [] if best_any is None else [best_any[0]]
    # From 0, so that differences show at their true size, with room above the highest point
    # for its label; near 100% that room lies above an axis whose ticks stop at 100%.
    limit = max(shown) * 1.12 + 1
    top.set_ylim(0, limit)
    if limit > 100:
        top.set_yticks(range(0, 101, 20))
    top.set_title(title, loc="left", fontsize="medium")
    top.grid(True, axis="y", alpha=0.3)
    handles, names = top.get_legend_handles_labels()
    if exact:
        handles.insert(0, exact_entry[0])
        names.insert(0, exact_entry[1])
    _legend_beside(top, handles, names)

    nets = []
    for i, c in enumerate(candidates):
        if c["net"] is not None:
            nets.append((i - 0.2, c["net"], "offline"))
        if c.get("live_net") is not None:
            nets.append((i + 0.2, c["live_net"], "live"))
    least_x = None if least_loss_index is None else least_loss_index + 0.2
    for kind, colour, label in [
        ("offline", "tab:blue", "Offline session"),
        ("live", "tab:purple", "Live session"),
    ]:
        mine = [(x, n) for x, n, k in nets if k == kind]
        if mine:
            bars = bottom.bar(
                [x for x, _ in mine],
                [n for _, n in mine],
                color=colour,
                width=0.38,
                alpha=0.8,
                label=label,
            )
            for bar, (x, _) in zip(bars, mine):
                if kind == "live" and x == least_x:  # the least expected loss: outlined
                    bar.set(edgecolor="black", linewidth=2.5, gid=LEAST_LOSS)
    for x, n, _ in nets:
        bottom.annotate(
            f"{n:+.2f}",
            (x, n),
            ha="center",
            va="top" if n < 0 else "bottom",
            fontsize="x-small",
            xytext=(0, -3 if n < 0 else 3),
            textcoords="offset points",
        )
    if nets:
        low = min(0.0, *(n for _, n, _ in nets))
        high = max(0.0, *(n for _, n, _ in nets))
        span = (high - low) or 1.0
        bottom.set_ylim(low - 0.15 * span, high + 0.15 * span)  # 0 and every bar's label in
        handles, names = bottom.get_legend_handles_labels()
        if any(bar.get_gid() == LEAST_LOSS for bar in bottom.patches):
            handles.append(
                Patch(facecolor="tab:purple", alpha=0.8, edgecolor="black", linewidth=2.5)
            )
            names.append("Least expected loss (live)")
        _legend_beside(bottom, handles, names)
    bottom.axhline(0, color="grey", linewidth=1)
    bottom.set_ylabel(f"Expected net result ({currency})")
    bottom.set_xlabel(f"Base unit ({currency}; the host's candidates, evenly spaced)")
    bottom.set_xticks(positions, labels)
    bottom.set_xlim(-0.6, len(candidates) - 0.4)
    bottom.grid(True, axis="y", alpha=0.3)
    return figure


def _legend_beside(axes, handles, names):
    """The legend to the right of the axes, its top at theirs: clear of the data."""
    axes.legend(
        handles,
        names,
        loc="upper left",
        bbox_to_anchor=(1.01, 1),
        fontsize="small",
        borderaxespad=0,
    )


def _label(axes, x, y, text, colour, lift=4):
    axes.annotate(
        text,
        (x, y),
        ha="center",
        va="bottom",
        xytext=(0, lift),
        textcoords="offset points",
        fontsize="x-small",
        color=colour,
    )


def draw_success_chart(path, **figure):
    """candidates: dicts with base_unit, affordable, percentage, exact (percent or None),
    low and high (the 95% band, percent), net (expected net result, or None), live (the live
    session's probability of "Won", percent, or None) and live_net; chosen_index: the pick;
    best_live_index and least_loss_index: the candidates with the best live odds of reaching the
    goal and the least expected loss of a live session (None: not marked)."""
    return _save(path, success_figure(**figure))


# The heat maps' fixed colour limits: "Won" over the whole of 0 to 100%; the expected loss on a
# log scale from a cent up to the loss limit, the most a session can lose.
WON_LIMITS = (0.0, 100.0)
SMALLEST_LOSS = 0.01
# Up to this many base units and this many goals, every cell of the heat maps carries its
# figure ("Won" in %, the net result in the currency): on the chart's 14 inches, 12 columns
# leave each cell half an inch, room for "-4999.88" in small type.
LABELLED_CELLS = 12


def grid_figure(
    *,
    title,
    currency,
    base_units,
    goals,
    won,
    net,
    chosen,
    max_loss,
    best=(),
    least=(),
    best_any=None,
):
    """The grid's figure (see draw_grid_chart), not yet drawn to a file."""
    load_matplotlib()
    from matplotlib import colormaps
    from matplotlib.colors import LogNorm
    from matplotlib.figure import Figure
    from matplotlib.patches import Rectangle
    from matplotlib.patheffects import withStroke

    figure = Figure(figsize=(14, 6.8), dpi=100, layout="constrained")
    left, right = figure.subplots(1, 2)
    losses = [[_loss(v) for v in row] for row in net]
    most = max(float(max_loss), SMALLEST_LOSS * 10)
    loss_map = colormaps["Reds"].with_extremes(bad="lightgrey")
    won_map = colormaps["viridis"].with_extremes(bad="lightgrey")
    panels = [
        (
            left,
            won,
            {"cmap": won_map, "vmin": WON_LIMITS[0], "vmax": WON_LIMITS[1]},
            'Probability of "Won" (%), 0 to 100',
        ),
        (
            right,
            losses,
            {"cmap": loss_map, "norm": LogNorm(vmin=SMALLEST_LOSS, vmax=most, clip=True)},
            f"Expected loss of one session ({currency}), log scale, {SMALLEST_LOSS} to the loss "
            f"limit {max_loss} (grey: no figure)",
        ),
    ]
    for axes, values, colours, label in panels:
        image = axes.imshow(
            values, origin="lower", aspect="auto", interpolation="nearest", **colours
        )
        figure.colorbar(image, ax=axes, label=label, location="bottom", shrink=0.9)
        axes.set_xticks(
            range(len(base_units)), [f"{u:g}" for u in base_units], rotation=90, fontsize="small"
        )
        axes.set_yticks(range(len(goals)), [f"{g:g}" for g in goals], fontsize="small")
        axes.set_xlabel(f"Base unit ({currency})")
        axes.set_ylabel(f"Goal ({currency})")
        axes.set_title(label.split(" (")[0], fontsize="medium")
        if len(base_units) <= LABELLED_CELLS and len(goals) <= LABELLED_CELLS:
            shown = won if axes is left else net
            form = ".2f" if axes is left else "+.2f"
            for i, row in enumerate(shown):
                for j, value in enumerate(row):
                    if value is None or not math.isfinite(value):
                        continue
                    # below the middle, where the chosen configuration's ring leaves it clear
                    axes.annotate(
                        format(value, form),
                        (j, i),
                        xytext=(0, -10),
                        textcoords="offset points",
                        ha="center",
                        va="center",
                        fontsize="x-small",
                        path_effects=[withStroke(linewidth=2.5, foreground="white")],
                        gid=CELL_VALUE,
                    )
        if axes is left and best_any is not None:
            # Per goal, the best any way of staking can do, on the right of the map: it has no
            # base unit.
            side = axes.twinx()
            side.set_ylim(axes.get_ylim())
            side.set_yticks(
                range(len(goals)),
                ["-" if b is None else f"{b[0]:.2f}" for b in best_any],
                fontsize="small",
            )
            side.set_ylabel("The best any system can do (%)")
            side.set_gid(BEST_ANY)
        marks = []  # (handle, label) for the legend, which takes the last map's
        if chosen is not None:  # a black ring in a white one: seen on every colour
            for colour, width in [("white", 4.5), ("black", 2)]:
                ring = axes.scatter(
                    [chosen[0]],
                    [chosen[1]],
                    s=170,
                    facecolors="none",
                    edgecolors=colour,
                    linewidths=width,
                    gid=CHOSEN,
                )
            marks.append((ring, "Circled: the chosen configuration (--base-unit, --goal)"))
        # The other two as outlines of their cells, black in white as the ring, in every row
        # (a chance is weighed only against chances of the same goal): the whole cell for the
        # best odds, a dashed square inside it for the least loss, so that marks that fall on
        # one cell all show.
        for cells, gid, size, style, label in [
            (
                best,
                BEST_LIVE,
                1.0,
                "solid",
                'Outlined: each goal\'s best live odds of reaching it ("Won")',
            ),
            (
                least,
                LEAST_LOSS,
                0.7,
                (0, (2, 1.5)),
                "Dashed square: each goal's least expected loss",
            ),
        ]:
            for at in cells:
                cell = Rectangle(
                    (at[0] - size / 2, at[1] - size / 2),
                    size,
                    size,
                    fill=False,
                    edgecolor="black",
                    linewidth=2,
                    linestyle=style,
                    path_effects=[withStroke(linewidth=4.5, foreground="white")],
                    zorder=3,
                    gid=gid,
                )
                axes.add_patch(cell)
            if cells:
                marks.append((cell, label))
    if marks:
        figure.legend(
            handles=[h for h, _ in marks],
            labels=[label for _, label in marks],
            loc="outside lower center",
            ncols=len(marks),
            fontsize="small",
        )
    figure.suptitle(title, fontsize="medium")
    return figure


def _loss(net) -> float:
    """The loss a cell shows: NaN where there is no figure, or no loss at all (grey)."""
    if net is None or not math.isfinite(net) or net >= 0:
        return float("nan")
    return -net


def draw_grid_chart(path, **figure):
    """Two heat maps over base units (columns) and goals (rows): the live session's probability
    of "Won" (percent) and its expected net result, drawn as the loss it is; chosen: (column,
    row) or None; best (each goal's best live odds of reaching it) and least (each goal's least
    expected loss): lists of (column, row), at most one a row; all marked on both maps; max_loss:
    the upper limit of the loss scale. Up to LABELLED_CELLS base units and goals, each cell also
    carries its figure."""
    return _save(path, grid_figure(**figure))


def _save(path, figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return write_file(path, buffer.getvalue())


# --- the spread of results ----------------------------------------------------------------------

SPREAD_BINS = 60  # bars of the one-session histogram at most
QUANTILE_COLOURS = {5: "tab:red", 25: "tab:orange", 50: "black", 75: "tab:green", 95: "tab:blue"}


def spread_bins(nets, probabilities, bins=SPREAD_BINS):
    """(left edges, width, probability per bar): every net in one bar, each net its own bar where
    they are few."""
    nets = [float(n) for n in nets]
    low, high = nets[0], nets[-1]
    if len(nets) <= bins:
        gaps = [b - a for a, b in zip(nets, nets[1:])]
        width = min(gaps) * 0.8 if gaps else 1.0
        return [n - width / 2 for n in nets], width, [float(p) for p in probabilities]
    width = (high - low) / bins
    totals = [0.0] * bins
    for n, p in zip(nets, probabilities):
        totals[min(bins - 1, int((n - low) / width))] += float(p)
    return [low + i * width for i in range(bins)], width, totals


def spread_figure(*, one, spread, title, currency):
    """One session's net result as a histogram (the percentiles marked, the worst case named)
    and, where several sessions were asked, the quantiles of their net against the sessions
    played, with the chance that the bankroll is gone where one was given."""
    load_matplotlib()
    from matplotlib.figure import Figure

    many = spread.many if not isinstance(spread.many, str) else None
    figure = Figure(figsize=(11, 8 if many else 5), dpi=100, layout="constrained")
    axes = figure.subplots(2 if many else 1, 1, squeeze=False)[:, 0]
    top = axes[0]
    shown = spread.one
    lefts, width, heights = spread_bins(
        [v for v, _ in shown.outcomes], [p for _, p in shown.outcomes]
    )
    top.bar(
        lefts,
        [100 * h for h in heights],
        width=width,
        align="edge",
        color="tab:purple",
        alpha=0.75,
        label="probability of the net result",
    )
    for q, value in shown.percentiles:
        top.axvline(
            float(value),
            color=QUANTILE_COLOURS[q],
            linestyle="--",
            linewidth=1,
            label=f"{q}th percentile: {float(value):+,.2f}",
        )
    worst, chance = shown.worst
    top.annotate(
        f"worst case {float(worst):+,.2f}\n{100 * float(chance):.4g}% of sessions",
        xy=(float(worst), 0),
        xytext=(0, 40),
        textcoords="offset points",
        ha="left",
        arrowprops={"arrowstyle": "->"},
    )
    top.set_xlabel(f"net result of one session ({currency})")
    top.set_ylabel("probability (%)")
    top.set_title(
        f"{title}\nOne session's net result, exactly (expected {float(shown.mean):+,.2f})"
    )
    top.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize="small")
    if many:
        bottom = axes[1]
        counts = [n for n, *_ in many.by_count]
        levels = [q for q, _ in many.percentiles]
        for i, q in enumerate(levels):
            bottom.plot(
                counts,
                [nets[i] for _, nets, _, _ in many.by_count],
                color=QUANTILE_COLOURS[q],
                label=f"{q}th percentile",
            )
        bottom.axhline(0, color="grey", linewidth=0.8)
        bottom.set_xlabel("sessions played")
        bottom.set_ylabel(f"net result ({currency})")
        bottom.set_title(
            f"The net after 1 to {many.sessions} sessions, its percentiles: ahead after "
            f"{many.sessions} {100 * many.ahead:.2f}%"
        )
        handles, names = bottom.get_legend_handles_labels()
        if many.bankroll is not None:
            twin = bottom.twinx()
            (line,) = twin.plot(
                counts,
                [100 * g for *_, g in many.by_count],
                color="tab:brown",
                linestyle=":",
                label=f"bankroll {many.bankroll} gone (%)",
            )
            twin.set_ylabel("bankroll gone (%)")
            twin.set_ylim(bottom=0)
            handles.append(line)
            names.append(line.get_label())
        bottom.legend(handles, names, loc="upper left", bbox_to_anchor=(1.08, 1), fontsize="small")
    return figure


def draw_spread_chart(path, **figure):
    """The spread of results (spread_figure), drawn to path."""
    return _save(path, spread_figure(**figure))
