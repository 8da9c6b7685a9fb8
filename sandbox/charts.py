"""The sandbox's charts, drawn on a bare matplotlib Figure (no window).

The optimal search's chart: success probability against base unit, with the offline
progression's exact figure, the band where an estimate of Tall_Heron_Percentage falls, the
module's own estimates, the live session's probability of "Won" and the chosen unit; below it,
the expected net result of one offline and of one live session. The grid's heat maps: the live
session's probability of "Won" and its expected net result over base units and goals.
"""

from __future__ import annotations

import io

from .files import write_file
from .interval import SESSIONS


def draw_success_chart(path, *, title, currency, candidates, chosen_index):
    """candidates: dicts with base_unit, affordable, percentage, exact (percent or None),
    low and high (the 95% band, percent), net (expected net result, or None), live (the live
    session's probability of "Won", percent, or None) and live_net."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=(9, 6.5), dpi=100)
    top, bottom = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 2]})
    positions = list(range(len(candidates)))
    labels = [str(c["base_unit"]) for c in candidates]

    exact = [(i, c) for i, c in enumerate(candidates) if c["exact"] is not None]
    if exact:
        xs = [i for i, _ in exact]
        top.fill_between(
            xs,
            [c["low"] for _, c in exact],
            [c["high"] for _, c in exact],
            color="tab:blue",
            alpha=0.15,
            label=f"95% of {SESSIONS}-session estimates",
        )
        top.plot(
            xs,
            [c["exact"] for _, c in exact],
            color="tab:blue",
            marker="o",
            linewidth=1.5,
            label="Offline progression: exact",
        )
        for i, c in exact:
            top.annotate(
                f"{c['exact']:.2f}%",
                (i, c["high"]),
                ha="center",
                va="bottom",
                xytext=(0, 4),
                textcoords="offset points",
                fontsize="small",
                color="tab:blue",
            )
    simulated = [(i, c) for i, c in enumerate(candidates) if c["affordable"]]
    if simulated:
        top.scatter(
            [i for i, _ in simulated],
            [c["percentage"] for _, c in simulated],
            color="tab:orange",
            marker="D",
            zorder=3,
            label="Module's estimate",
        )
    live = [(i, c) for i, c in enumerate(candidates) if c.get("live") is not None]
    if live:
        top.plot(
            [i for i, _ in live],
            [c["live"] for _, c in live],
            color="tab:purple",
            marker="s",
            linewidth=1.5,
            label='Live session: "Won"',
        )
    refused = [i for i, c in enumerate(candidates) if not c["affordable"]]
    if refused:
        top.scatter(
            refused,
            [0] * len(refused),
            color="grey",
            marker="x",
            zorder=3,
            label="Not affordable (scored 0)",
        )
    chosen = candidates[chosen_index]
    top.scatter(
        [chosen_index],
        [chosen["percentage"]],
        s=260,
        facecolors="none",
        edgecolors="tab:green",
        linewidths=2,
        zorder=4,
        label="Chosen base unit",
    )
    top.set_ylabel("Sessions reaching the goal (%)")
    # Zoomed to the figures, whose differences are a few points; down to 0 when one scored 0.
    shown = (
        [c["percentage"] for c in candidates]
        + [c["low"] for _, c in exact]
        + [c["high"] for _, c in exact]
        + [c["live"] for _, c in live]
    )
    low, high = min(shown), max(shown)
    pad = max(2.0, 0.25 * (high - low))
    top.set_ylim(bottom=max(0.0, low - pad), top=min(100.0, high + pad))
    top.set_title(title)
    top.grid(True, alpha=0.3)
    top.legend(loc="best", fontsize="small")

    nets = [
        (i - 0.2, c["net"], "tab:blue") for i, c in enumerate(candidates) if c["net"] is not None
    ]
    nets += [
        (i + 0.2, c["live_net"], "tab:purple")
        for i, c in enumerate(candidates)
        if c.get("live_net") is not None
    ]
    if nets:
        for label, colour in [("offline session", "tab:blue"), ("live session", "tab:purple")]:
            mine = [(x, n) for x, n, c in nets if c == colour]
            if mine:
                bottom.bar(
                    [x for x, _ in mine],
                    [n for _, n in mine],
                    color=colour,
                    width=0.38,
                    alpha=0.8,
                    label=label,
                )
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
        bottom.legend(loc="lower left", fontsize="small")
        low = min(n for _, n, _ in nets)
        bottom.set_ylim(bottom=min(low * 1.3, -0.01), top=max(0.01, -low * 0.15))
    bottom.axhline(0, color="grey", linewidth=1)
    bottom.set_ylabel(f"Expected net result ({currency})")
    bottom.set_xlabel(f"Base unit ({currency})")
    bottom.set_xticks(positions, labels)
    bottom.grid(True, axis="y", alpha=0.3)
    figure.tight_layout()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return write_file(path, buffer.getvalue())


def draw_grid_chart(path, *, title, currency, base_units, goals, won, net, chosen):
    """Two heat maps over base units (columns) and goals (rows): the live session's probability
    of "Won" (percent) and its expected net result; chosen: (column, row) or None."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=(13, 5.8), dpi=100)
    left, right = figure.subplots(1, 2)
    for axes, values, label, cmap in [
        (left, won, 'Probability of "Won" (%)', "viridis"),
        (right, net, f"Expected net result ({currency})", "RdYlGn"),
    ]:
        image = axes.imshow(
            values, origin="lower", aspect="auto", cmap=cmap, interpolation="nearest"
        )
        figure.colorbar(image, ax=axes, label=label)
        axes.set_xticks(
            range(len(base_units)), [f"{u:g}" for u in base_units], rotation=90, fontsize="small"
        )
        axes.set_yticks(range(len(goals)), [f"{g:g}" for g in goals], fontsize="small")
        axes.set_xlabel(f"Base unit ({currency})")
        axes.set_ylabel(f"Goal ({currency})")
        axes.set_title(label)
        if chosen is not None:
            axes.scatter(
                [chosen[0]],
                [chosen[1]],
                s=160,
                facecolors="none",
                edgecolors="red",
                linewidths=2,
                label="Chosen configuration",
            )
            axes.legend(loc="upper right", fontsize="small")
    figure.suptitle(title)
    figure.tight_layout()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return write_file(path, buffer.getvalue())
