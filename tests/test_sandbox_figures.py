"""How the sandbox shows a figure: a percentage and an amount to the digits their bounds allow,
a bound that covers its rounding, the leading sentence of what a session costs, and the nearest
playable base unit that a refusal names."""

from fractions import Fraction

import pytest
from emulated_host import catalogue
from support import (
    CASINO,
)

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "p, bound, text",
    [
        (0.625924736025, 4e-13, "62.59%  (within 0.01%)"),  # the rounding, not 4e-11, bounds it
        (0.625924736025, 0, "62.59%"),
        (0.625924736025, 3e-4, "62.6%  (within 0.1%)"),  # 0.03 points of error: one decimal
        (0.625924736025, 0.02, "63%  (within 3%)"),
        (0, 0, "0%"),
        (1, 0, "100%"),
        (2e-8, 0, "<0.01%"),  # small but not nothing
        (1 - 2e-8, 1e-12, ">99.99%  (within 0.01%)"),
    ],
)
def test_a_percentage_shows_two_decimals_at_most_and_a_bound_that_covers_them(p, bound, text):
    from sandbox import render

    assert render.percent_within(p, bound) + render.percent_note(bound) == text


def _cost(won, net, win, rest, *, flat=False):
    from sandbox.cost import Cost, Figure

    def figure(pair):
        return None if pair is None else Figure(*pair)

    figures = {
        "won": figure(won),
        "net": figure(net),
        "per_staked": None,
        "staked": Figure(1.0, 0.0),
        "average_win": figure(win),
        "average_rest": figure(rest),
        "average_lost": figure(rest),
        "deep_loss": Figure(0.0, 0.0),
        "half_limit": 25,
        "spins": Figure(3.0, 0.0),
    }
    return Cost(figures, flat=flat)


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "cost, sentence",
    [
        (
            _cost((Fraction(7, 10), 0), (Fraction(-131, 100), 0), (10, 0), (Fraction(-384, 10), 0)),
            "On average this loses 1.31 EUR a session; it wins 10.00 EUR 70.00% of the time and "
            "loses 38.40 EUR on average the rest.",
        ),
        # Flat betting far from its goal: a win that is almost never seen, known to within 3.
        (
            _cost((3e-20, 1e-12), (-989.94, 1e-6), (100.05, 3.0), (-989.95, 1e-6), flat=True),
            "On average flat betting loses 989.94 EUR a session; it wins 100 EUR <0.01% of the "
            "time and loses 989.95 EUR on average the rest.",
        ),
        (
            _cost((0.5, 1e-4), (0.26, 0.04), (2.0, 0), (1.4, 0.2)),
            "On average this gains 0.3 EUR a session; it wins 2.00 EUR 50.0% of the time and "
            "ends +1 EUR on average the rest.",
        ),
        (
            _cost((0, 0), (-50, 0), None, (-50, 0)),
            "On average this loses 50.00 EUR a session; it never reaches the goal, loses 50.00 "
            "EUR on average.",
        ),
    ],
)
def test_the_leading_sentence_shows_only_the_digits_its_bounds_allow(cost, sentence):
    from sandbox import render

    assert render.summary(cost, "EUR") == sentence


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "bound, places, covered",
    [
        (5e-11, 2, 0.01),
        (0.004, 2, 0.01),
        (0.006, 2, 0.02),
        (0.04, 1, 0.1),
        (0.07, 1, 0.2),
        (0.7, 0, 2),
    ],
)
def test_a_printed_bound_covers_the_rounding_and_the_error(bound, places, covered):
    from sandbox import render

    shown = render.covering(bound, places)
    assert shown == pytest.approx(covered) and shown >= bound + 0.5 * 10**-places


# --- the nearest playable base unit -----------------------------------------------------------


@pytest.mark.pure_python
@pytest.mark.parametrize("table_name", ["Riverside Roulette", "Salon Rouge", "Grand Roulette"])
@pytest.mark.parametrize("wanted", [0.01, 0.05, 0.3, 0.5, 1.3, 7, 49.99, 60, 3000.5, -2])
def test_the_nearest_playable_base_unit_plays_and_none_nearer_does(table_name, wanted):

    from sandbox import options

    casino = "Northgate Casino" if table_name == "Grand Roulette" else CASINO
    table = catalogue.find_table(casino, table_name)
    nearest = options.nearest_base_unit(table, wanted, 100, 10, 50)
    assert options.base_unit_problem(table, nearest, 100, 10, 50) is None
    gap = abs(round(100 * nearest) - round(100 * wanted))
    for cents in range(max(1, round(100 * wanted) - gap + 1), round(100 * wanted) + gap):
        assert options.base_unit_problem(table, options.host_number(cents), 100, 10, 50)
    options.check_configuration(table, nearest, 100, 10, 50)  # what the refusal offers is taken


@pytest.mark.pure_python
@pytest.mark.parametrize(
    "casino, table",
    [(c.name, t.name) for c in catalogue.CASINOS.values() for t in c.tables.values()],
)
def test_the_live_rules_name_la_partage_only_where_the_table_plays_it(casino, table):
    """The note under optimal's table says what the live session plays that the offline one
    does not: La Partage where the table has it, a zero that loses the whole stake elsewhere."""
    from sandbox import commands, render

    found = catalogue.find_table(casino, table)
    chosen = commands.find_table(casino, table, next(iter(found.base_units)))
    rules = render.live_rules(chosen)
    assert rules.startswith("La Partage,") == found.la_partage
    assert ("no La Partage" in rules) == (not found.la_partage)
    assert f"colour maximum ({found.colour_limit})" in rules
