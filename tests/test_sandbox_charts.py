"""The sandbox's charts as a player reads them: honest axes, legends clear of the data, the
marks of the pick, the best live odds and the least loss, the grid's one-sided loss scale, and
names that keep every run's chart."""

import json
from pathlib import Path

import pytest
from emulated_host import catalogue
from support import (
    CASINO,
    readable_png,
    sandbox,
)

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)

# --- charts a player reads right --------------------------------------------------------------

CANDIDATE_ROWS = [
    # base unit, scored, estimate, exact, 95% band, offline net, live "Won", live net
    (0.2, True, 59.01, 59.71, 58.75, 60.67, -3.68, 62.59, -1.90),
    (0.4, True, 60.65, 60.27, 59.31, 61.23, -3.23, 63.17, -1.66),
    (1, True, 55.37, 54.76, 53.78, 55.73, -2.22, 56.60, -1.17),
    (2, True, 56.05, 56.11, 55.14, 57.08, -1.84, 57.44, -0.96),
    (5, False, 0.0, None, None, None, None, 57.26, -0.71),
]


NAMES = ("base_unit", "affordable", "percentage", "exact", "low", "high", "net", "live")


def candidate_rows():
    return [dict(zip(NAMES, row[:-1]), live_net=row[-1]) for row in CANDIDATE_ROWS]


def drawn(figure):
    """The figure drawn with Agg, as it is saved: the renderer that places its artists."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    return canvas.get_renderer()


def legend_boxes(figure, renderer):
    found = [*figure.legends, *(a.get_legend() for a in figure.axes if a.get_legend())]
    return [legend.get_window_extent(renderer) for legend in found]


@pytest.mark.pure_python
def test_the_optimal_chart_keeps_its_legends_clear_of_the_data_on_honest_axes():
    from sandbox import charts

    figure = charts.success_figure(
        title="Tall Heron at Harbour Lights Casino, Salon Rouge, EUR",
        currency="EUR",
        candidates=candidate_rows(),
        chosen_index=1,
    )
    renderer = drawn(figure)
    top, bottom = figure.axes[:2]
    boxes = legend_boxes(figure, renderer)
    assert len(boxes) == 2
    data = [bar.get_window_extent(renderer) for bar in bottom.patches]  # the bars
    assert len(data) == 9  # four offline, five live
    data += [label.get_window_extent(renderer) for a in (top, bottom) for label in a.texts]
    data += [a.get_window_extent(renderer) for a in (top, bottom)]  # every plotted point too
    for box in boxes:
        assert not any(box.overlaps(d) for d in data), box
    # The chance of reaching the goal from 0; the net results' bars from 0, 0 in view.
    assert top.get_ylim()[0] == 0 and bottom.get_ylim()[0] < 0 < bottom.get_ylim()[1]
    # The base units are categories, evenly spaced, and no line joins one to the next.
    assert list(bottom.get_xticks()) == list(range(len(CANDIDATE_ROWS)))
    assert [t.get_text() for t in bottom.get_xticklabels()] == ["0.2", "0.4", "1", "2", "5"]
    joined = [line for line in top.get_lines() if line.get_linestyle() not in ("None", "")]
    assert joined == []


@pytest.mark.pure_python
def test_the_optimal_chart_keeps_the_labels_of_sure_wins_below_its_title():
    """Odds near 100%: their labels stand above the points, inside the axes and clear of the
    title, on an axis whose ticks stop at 100%."""
    from sandbox import charts

    rows = candidate_rows()
    for row in rows:
        row.update(live=99.99)
        if row["affordable"]:
            row.update(percentage=99.9, exact=99.97, low=99.8, high=100.0)
    figure = charts.success_figure(
        title="Tall Heron at Harbour Lights Casino, Salon Rouge, EUR",
        currency="EUR",
        candidates=rows,
        chosen_index=1,
    )
    renderer = drawn(figure)
    top = figure.axes[0]
    inside = top.get_window_extent(renderer)
    title = top.title.get_window_extent(renderer)
    labels = [label.get_window_extent(renderer) for label in top.texts]
    assert len(labels) == 9  # four exact figures, five live ones
    for label in labels:
        assert label.y1 <= inside.y1 and not label.overlaps(title), label
    assert max(top.get_yticks()) == 100


@pytest.mark.pure_python
def test_the_optimal_chart_draws_a_band_that_misses_its_exact_figure():
    from matplotlib.container import ErrorbarContainer

    from sandbox import charts

    # Near 100% the estimates' band is [100%, 100%], above the exact figure.
    rows = candidate_rows()
    rows[0].update(exact=99.999999, low=100.0, high=100.0)
    rows[1].update(exact=0.000001, low=0.0, high=0.01)
    figure = charts.success_figure(
        title="Tall Heron", currency="EUR", candidates=rows, chosen_index=1
    )
    drawn(figure)
    top = figure.axes[0]
    (band,) = [c for c in top.containers if isinstance(c, ErrorbarContainer)]
    spans = [sorted(y for _, y in segment) for segment in band.lines[2][0].get_segments()]
    expected = [[c["low"], c["high"]] for c in rows if c["exact"] is not None]
    assert [y for span in spans for y in span] == pytest.approx(sum(expected, []))
    (points,) = [line for line in top.get_lines() if line.get_marker() == "o"]
    assert list(points.get_ydata()) == [c["exact"] for c in rows if c["exact"] is not None]
    assert legend_texts(top.get_legend())[0].startswith("Offline progression: exact")


def marked(axes, gid):
    """The artists of `axes` that mark what `gid` names."""
    return [a for a in [*axes.collections, *axes.patches] if a.get_gid() == gid]


def legend_texts(legend):
    return [t.get_text() for t in legend.get_texts()]


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "chosen, best, least",
    [
        (1, 1, 4),  # the pick has the best live odds too
        (1, 3, 1),  # the pick loses least
        (2, 2, 2),  # all three on one candidate
        (0, 4, 4),  # one candidate, not scored, has both the best odds and the least loss
        (1, None, None),  # no live odds: only the pick
    ],
)
def test_the_optimal_chart_marks_the_pick_the_best_live_odds_and_the_least_loss(
    chosen, best, least
):
    from sandbox import charts

    rows = candidate_rows()
    figure = charts.success_figure(
        title="Tall Heron at Harbour Lights Casino, Salon Rouge, EUR",
        currency="EUR",
        candidates=rows,
        chosen_index=chosen,
        best_live_index=best,
        least_loss_index=least,
    )
    renderer = drawn(figure)
    top, bottom = figure.axes[:2]
    # The pick at the module's estimate, the best odds at the live "Won": side by side.
    (pick,) = marked(top, charts.PICK)
    assert pick.get_offsets().tolist() == [[chosen, rows[chosen]["percentage"]]]
    if best is None:
        assert marked(top, charts.BEST_LIVE) == []
    else:
        (square,) = marked(top, charts.BEST_LIVE)
        assert square.get_offsets().tolist() == [[best + 0.2, rows[best]["live"]]]
    # The least loss: the outline of that candidate's live bar, one bar and no other.
    outlined = marked(bottom, charts.LEAST_LOSS)
    if least is None:
        assert outlined == []
    else:
        (bar,) = outlined
        assert bar.get_x() + bar.get_width() / 2 == pytest.approx(least + 0.2)
        assert bar.get_height() == pytest.approx(rows[least]["live_net"])
        assert bar.get_linewidth() > max(b.get_linewidth() for b in bottom.patches if b != bar)
    # Each mark has its legend entry, and the legends stay clear of the data.
    top_legend, bottom_legend = top.get_legend(), bottom.get_legend()
    assert "The module's pick (its best estimate)" in legend_texts(top_legend)
    assert ('Best live odds of reaching the goal ("Won")' in legend_texts(top_legend)) == (
        best is not None
    )
    assert ("Least expected loss (live)" in legend_texts(bottom_legend)) == (least is not None)
    data = [bar.get_window_extent(renderer) for bar in bottom.patches]
    data += [label.get_window_extent(renderer) for a in (top, bottom) for label in a.texts]
    data += [a.get_window_extent(renderer) for a in (top, bottom)]
    for box in legend_boxes(figure, renderer):
        assert not any(box.overlaps(d) for d in data), box


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "chosen, best, least",
    [
        ((1, 2), [(0, 0), (1, 1), (3, 2)], [(3, 0), (3, 1), (2, 2)]),  # one of each a goal
        ((1, 2), [(3, 1)], [(3, 1)]),  # the best odds and the least loss on one cell
        ((2, 1), [(2, 1)], [(2, 1)]),  # all three on one cell
        (None, [(0, 0), (2, 2)], [(3, 2)]),  # the chosen configuration off the grid
    ],
)
def test_the_grid_marks_the_chosen_the_best_live_odds_and_the_least_loss_on_both_maps(
    chosen, best, least
):
    """Every goal's best odds and least loss, each against the other cells of its row."""
    from sandbox import charts

    figure = small_grid_figure(chosen=chosen, best=best, least=least)
    renderer = drawn(figure)
    maps = [a for a in figure.axes if a.images]
    assert len(maps) == 2
    for axes in maps:
        rings = marked(axes, charts.CHOSEN)
        assert [r.get_offsets().tolist() for r in rings] == (
            [] if chosen is None else [[list(chosen)]] * 2  # black in white
        )
        outlines = marked(axes, charts.BEST_LIVE)  # the whole cell
        assert [o.get_xy() for o in outlines] == [(j - 0.5, i - 0.5) for j, i in best]
        assert all((o.get_width(), o.get_height()) == (1, 1) for o in outlines)
        squares = marked(axes, charts.LEAST_LOSS)  # inside its cell: seen within an outline
        assert len(squares) == len(least)
        for square, (j, i) in zip(squares, least):
            size = square.get_width()
            assert 0 < size < 1 and square.get_height() == size
            assert square.get_xy() == pytest.approx((j - size / 2, i - size / 2))
            assert square.get_linestyle() != outlines[0].get_linestyle()
    (legend,) = figure.legends
    assert legend_texts(legend) == [
        *([] if chosen is None else ["Circled: the chosen configuration (--base-unit, --goal)"]),
        'Outlined: each goal\'s best live odds of reaching it ("Won")',
        "Dashed square: each goal's least expected loss",
    ]
    box = legend.get_window_extent(renderer)
    assert not any(box.overlaps(axes.get_window_extent(renderer)) for axes in maps)


def test_the_charts_mark_what_the_reports_name(tmp_path, tall_heron, monkeypatch):
    """optimal and grid hand their charts the candidates and cells that their text and JSON
    name: the best live odds of reaching the goal and the least expected loss."""
    from sandbox import charts, commands

    drawn_with = {}
    for name in ("draw_success_chart", "draw_grid_chart"):
        monkeypatch.setattr(
            charts, name, lambda path, name=name, **kw: drawn_with.update({name: kw})
        )
    table = commands.find_table(CASINO, "Salon Rouge", "EUR")
    amounts = commands.Amounts(None, 20, 3, 1.5)
    report = commands.run_optimal(
        table, amounts, seed=1, username="sandbox", chart=tmp_path / "optimal.png"
    )
    figure = drawn_with["draw_success_chart"]
    assert (figure["chosen_index"], figure["best_live_index"], figure["least_loss_index"]) == (
        report.chosen,
        report.best_live,
        report.least_loss,
    )
    assert report.best_live is not None and report.least_loss is not None
    report = commands.run_grid(
        table,
        commands.Amounts(0.4, 100, 10, 50),
        base_units=[0.2, 0.4, 1],
        goals=[5, 10],
        chart=tmp_path / "grid.png",
    )
    figure = drawn_with["draw_grid_chart"]
    assert figure["chosen"] == (1, 1)
    assert figure["best"] == [(j, i) for i, j in enumerate(report.best_per_goal)]
    assert figure["least"] == [(j, i) for i, j in enumerate(report.least_per_goal)]
    assert report.best_won == (report.best_per_goal[1], 1)  # the chosen goal's row
    assert report.least_loss == (report.least_per_goal[1], 1)
    assert report.best_won != report.least_loss  # two marks, on two cells


def grid_of(scale, rows=3, columns=4):
    return [[-scale * (1 + i + columns * j) for i in range(columns)] for j in range(rows)]


def small_grid_figure(scale=1, **marks):
    """The grid's figure over four base units and three goals, every cell a loss (grid_of)."""
    from sandbox import charts

    return charts.grid_figure(
        title="Tall Heron live sessions",
        currency="EUR",
        base_units=[0.1, 0.2, 0.5, 1],
        goals=[5, 10, 20],
        won=[[50 + r + c for c in range(4)] for r in range(3)],
        net=grid_of(scale),
        max_loss=50,
        **marks,
    )


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "columns, rows, labelled",
    [(4, 3, True), (12, 12, True), (13, 3, False), (4, 13, False)],
)
def test_the_grid_writes_each_cell_s_figure_where_the_cells_are_few(columns, rows, labelled):
    from sandbox import charts

    won = [[50 + r + c / 100 for c in range(columns)] for r in range(rows)]
    net = grid_of(1, rows, columns)
    net[0][0] = float("nan")  # no figure: no text
    figure = charts.grid_figure(
        title="Tall Heron live sessions",
        currency="EUR",
        base_units=[0.1 * (k + 1) for k in range(columns)],
        goals=[5 * (k + 1) for k in range(rows)],
        won=won,
        net=net,
        chosen=None,
        max_loss=500,
    )
    drawn(figure)
    left, right = [a for a in figure.axes if a.images]
    for axes, values, form in [(left, won, ".2f"), (right, net, "+.2f")]:
        texts = {(t.xy, t.get_text()) for t in axes.texts if t.get_gid() == charts.CELL_VALUE}
        want = {
            ((j, i), format(v, form))
            for i, row in enumerate(values)
            for j, v in enumerate(row)
            if v == v
        }
        assert texts == (want if labelled else set())


@pytest.mark.pure_python
def test_the_grid_shows_losses_on_a_one_sided_scale_with_fixed_stated_limits():

    images = []
    for scale in (0.01, 1):  # two grids whose losses differ a hundredfold: the same limits
        figure = small_grid_figure(scale, chosen=(1, 2))
        renderer = drawn(figure)
        won, loss = [a.images[0] for a in figure.axes if a.images]
        images.append((won, loss))
        labels = " | ".join(a.get_xlabel() + a.get_ylabel() for a in figure.axes)
        assert "0 to 100" in labels and "0.01 to the loss limit 50" in labels  # stated
        plots = [a.get_window_extent(renderer) for a in figure.axes if a.images]
        for box in legend_boxes(figure, renderer):
            assert not any(box.overlaps(plot) for plot in plots)
    for won, loss in images:
        assert won.get_clim() == (0, 100)
        assert (loss.norm.vmin, loss.norm.vmax) == (0.01, 50)
    # One-sided: a larger loss is always a darker colour, and no colour reads as a gain.
    cmap, norm = images[0][1].get_cmap(), images[0][1].norm

    def luminance(loss):
        r, g, b, _ = cmap(norm(loss))
        return 0.2126 * r + 0.7152 * g + 0.0722 * b

    shades = [luminance(v) for v in (0.01, 0.1, 1, 10, 50)]
    assert shades == sorted(shades, reverse=True) and len(set(shades)) == len(shades)


@pytest.mark.pure_python
def test_a_chart_is_named_by_its_settings_and_no_run_overwrites_another(tmp_path):
    grid = ["grid", "--table", "Salon Rouge", "--base-units", "0.2,0.4", "--goals", "5"]
    first = sandbox(tmp_path, *grid, "--json")
    second = sandbox(tmp_path, *grid, "--initial-balance", "60", "--json")
    assert first.returncode == second.returncode == 0, first.stderr + second.stderr
    charts = [Path(json.loads(done.stdout)["chart"]) for done in (first, second)]
    assert charts[0] != charts[1] and all(readable_png(chart) for chart in charts)
    assert charts[0].name.startswith("grid_salon-rouge_eur_100-50_0.2-0.4x2-")
    assert charts[1].name.startswith("grid_salon-rouge_eur_60-50_0.2-0.4x2-")


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "table, amounts, result, final, spins",
    [
        ("Salon Rouge", (0.2, 100, 10, 50), "Lost", 50.4, [0, 1, 2, 77]),
        ("Instant Roulette", (100, 3000, 300, 3000), "Table Limit", 2300, [0, 1, 7]),
        ("Riverside Roulette", (1, 100, 10, 50), "Tied", 100, [0]),
    ],
)
def test_the_balance_chart_names_table_amounts_currency_and_result(
    table, amounts, result, final, spins
):
    from sandbox import play
    from sandbox.reports import Amounts, ChosenTable, PlaySettings

    found = catalogue.find_table(CASINO, table)
    settings = PlaySettings(
        ChosenTable(CASINO, table, "EUR", found.la_partage, found.colour_limit),
        Amounts(*amounts),
        seed=7,
    )
    base_unit, initial_balance, goal, max_loss = amounts
    title = play.balance_title(settings, result, final, spins).splitlines()
    assert title == [
        f"Tall Heron at {CASINO}, {table}, EUR",
        f"base unit {base_unit}, initial balance {initial_balance}, goal {goal}, loss limit "
        f"{max_loss}, seed 7",
        f"{result}: final balance {final:.2f} EUR after {spins[-1]} settled spins",
    ]
