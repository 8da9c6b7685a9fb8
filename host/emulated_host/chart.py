"""The live statistics window's final picture: the balance series drawn as a PNG chart.

Drawn with matplotlib's Agg canvas on a bare Figure, so no window, display or pyplot state is
involved; matplotlib is imported only when a chart is actually drawn.
"""

from __future__ import annotations

import io

from .storage import write_atomically


def draw_balance_chart(
    path, *, title, spins, balances, initial_balance, target=None, floor=None, stop=None
):
    """Writes the chart as a PNG at path; `stop`, where given, is why the session stopped, marked
    at its last spin."""
    figure = balance_figure(
        title=title,
        spins=spins,
        balances=balances,
        initial_balance=initial_balance,
        target=target,
        floor=floor,
        stop=stop,
    )
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return write_atomically(path, buffer.getvalue())


def balance_figure(*, title, spins, balances, initial_balance, target=None, floor=None, stop=None):
    """The chart as a matplotlib Figure, drawn and laid out."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=(8, 4.5), dpi=100)
    axes = figure.subplots()
    axes.plot(spins, balances, color="tab:blue", linewidth=1.5, label="Balance")
    if spins:
        axes.plot(spins[-1:], balances[-1:], "o", color="tab:blue")
        axes.annotate(
            f"{balances[-1]:.2f}",
            (spins[-1], balances[-1]),
            xytext=(6, 0),
            textcoords="offset points",
            va="center",
            color="tab:blue",
            bbox={
                "boxstyle": "round,pad=0.2",
                "facecolor": "white",
                "edgecolor": "none",
                "alpha": 0.85,
            },
        )
    axes.axhline(
        initial_balance,
        color="grey",
        linestyle=":",
        linewidth=1,
        label=f"Initial balance {initial_balance:.2f}",
    )
    if target is not None:
        axes.axhline(
            target, color="tab:green", linestyle="--", linewidth=1, label=f"Goal {target:.2f}"
        )
    if floor is not None:
        axes.axhline(
            floor, color="tab:red", linestyle="--", linewidth=1, label=f"Loss floor {floor:.2f}"
        )
    if stop is not None and spins:
        # A line at the last spin, labelled with why the session stopped there.
        axes.axvline(spins[-1], color="black", linestyle="-.", linewidth=1, label="Stopped")
        # Left of the line, which is the rightmost point; centred when no spin was played.
        alone = spins[-1] == spins[0]
        axes.annotate(
            f"Stopped: {stop}",
            (0.5 if alone else spins[-1], 1.0),
            xycoords=("axes fraction" if alone else "data", "axes fraction"),
            xytext=(0 if alone else -4, -4),
            textcoords="offset points",
            ha="center" if alone else "right",
            va="top",
            fontsize="small",
            bbox={"boxstyle": "round,pad=0.2", "facecolor": "white", "alpha": 0.85},
        )
    axes.set_title(title)
    axes.margins(x=0.08)  # room for the final balance beside its point
    axes.set_xlabel("Spins")
    axes.set_ylabel("Balance")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="best")
    figure.tight_layout()
    return figure
