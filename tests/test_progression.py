"""The betting progression of a live session, seen through whole sessions on the emulated table:
the continuation test, colour choice and its result retry, the stake after wins, La Partage zeros
and losses, the pattern counter as `patterns` is asked for it, the tenth win, and a settlement or
debit with no chip on the table."""

import pytest

from conftest import TEST_SEED
from emulated_host import MODEL
from live_session import (
    BLACK_NUMBER, CASINO, LA_PARTAGE, RED_NUMBER, TABLE, order_spins, play, show, windows,
)


@pytest.fixture(autouse=True)
def _virtual_time(virtual_time):
    return virtual_time


@pytest.fixture
def asked(tall_heron, monkeypatch):
    """The pattern counter of every call of `patterns`, which the session makes through the
    module's namespace, one call (or two, for "O") per chip."""
    seen = []
    letters = tall_heron.patterns

    def patterns(pattern):
        seen.append(pattern)
        return letters(pattern)

    monkeypatch.setattr(tall_heron, "patterns", patterns)
    return seen


def patterns_by_window(host, asked):
    """The counters asked in each later-round window: "S" asks once per chip, "O" twice."""
    found, at = [], 0
    for _, colours in windows(host)[1:]:
        seen = set()
        for _ in colours:
            seen.add(asked[at])
            at += 1 if asked[at] % 2 else 2
        found.append(seen)
    assert at == len(asked)
    return found


def final(host):
    record = host.saved.records[0]
    return record[6], record[7]


# --- the continuation test ----------------------------------------------------------------------

@pytest.mark.parametrize("given, limits, spins, stakes, end", [
    # The coming stake may take the balance down to the loss floor, not below it.
    ({"base_unit": 2, "max_loss": 2}, None, ["L"], [2], (98, "Lost")),
    ({"base_unit": 2, "max_loss": 1.99}, None, [], [], (100, "Tied")),
    ({"base_unit": 0.3, "initial_balance": 100.0, "max_loss": 0.3}, None, ["L"], [0.3],
     (99.7, "Lost")),
    # The target is reached at exactly initial_balance + goal.
    ({"goal": 2}, None, ["W", "W"], [1, 1], (102, "Won")),
    # A stake equal to the colour maximum is still played; its doubling ends the session.
    ({"base_unit": 2}, 2, ["L"], [2], (98, "Table Limit")),
    ({"base_unit": 2}, 1, [], [], (100, "Tied")),
])
def test_the_session_goes_on_while_all_three_bounds_hold(tall_heron, host, given, limits, spins,
                                                         stakes, end):
    if limits is not None:
        host.script("max_bets", [(0, 0, 0, 0, 0, 0, limits)])
    order_spins(host, *spins)
    play(tall_heron, **given)
    assert [stake for stake, _ in windows(host)] == stakes
    assert final(host) == end


# --- colour choice and the result retry ---------------------------------------------------------

@pytest.mark.parametrize("shown, colour, reads", [
    ([RED_NUMBER], "red", 1),
    ([BLACK_NUMBER], "black", 1),
    ([0, 0, 0, 0, 36], "red", 5),
    ([0, 0, 35], "black", 3),
    ([0] * 13, "red", 13),  # every read a zero: the default result 3, on red
])
def test_the_first_round_bets_the_colour_of_the_first_result_not_zero(tall_heron, host, shown,
                                                                      colour, reads):
    show(host, *shown)
    order_spins(host, "W")
    play(tall_heron, goal=1)
    assert windows(host) == [(1, [colour])]
    assert [c.args[2] for c in host.calls("result_check")][:-1] == list(range(1, reads + 1))


def test_a_later_round_after_a_zero_retries_from_the_second_result(tall_heron, host):
    # A zero on an ordinary table is a loss. "S" then finds the zero in neither colour, so it reads
    # the results from attempt 2 on: the black 2 before the zero.
    show(host, BLACK_NUMBER)
    order_spins(host, "Z", "W")
    play(tall_heron, goal=1)
    assert windows(host) == [(1, ["black"]), (2, ["black"])]
    assert [c.args[2] for c in host.calls("result_check")] == [1, 1, 2, 1]


def test_a_retry_of_zeros_only_falls_back_to_red_3_and_the_flags_follow(tall_heron, host):
    show(host, *[0] * 13)
    order_spins(host, "Z", "Z", BLACK_NUMBER)
    play(tall_heron, goal=1)
    assert windows(host) == [
        (1, ["red"]),             # the first round on the default red 3
        (2, ["red"]),             # "S": retried from attempt 2, zeros again, red 3
        (4, ["black", "black"]),  # "O": the same, so black; the second chip retries no more
    ]
    # The last chips went on black, and the black 2 won them.
    assert final(host) == (101, "Won")
    assert [c.args[2] for c in host.calls("result_check")] == [
        *range(1, 14), 1, *range(2, 14), 1, *range(2, 14), 1]


def test_a_result_in_neither_list_places_no_chip_and_debits_nothing(tall_heron, host):
    # From the second round on the host shows a result that is no roulette number.
    show(host, RED_NUMBER)
    odd = [37]
    host.script("result_check",
                lambda casino, table, attempt: odd.pop() if attempt > 1 and odd else MODEL)
    order_spins(host, "Z", BLACK_NUMBER, "W")
    play(tall_heron, goal=1)
    # Window 2: the zero's retry ends on 37: no chip. The next spin shows a black 2.
    assert windows(host) == [(1, ["red"]), (2, []), (2, ["black"])]
    assert [c.args[2] for c in host.calls("result_check")] == [1, 1, 2, 1, 1]
    assert final(host) == (101, "Won")
    assert host.table.balance == 101


def test_a_rebound_patterns_that_answers_neither_letter_places_no_chip(tall_heron, host,
                                                                       monkeypatch):
    letters = tall_heron.patterns
    odd = ["X", "X"]  # for "S" and then for "O"
    monkeypatch.setattr(tall_heron, "patterns",
                        lambda pattern: odd.pop() if odd else letters(pattern))
    show(host, RED_NUMBER)
    order_spins(host, "W", RED_NUMBER, "W")
    play(tall_heron, goal=2)
    assert windows(host) == [(1, ["red"]), (1, []), (1, ["red"])]
    assert host.table.balance == 102


# --- settlement ---------------------------------------------------------------------------------

@pytest.mark.parametrize("given, spins, stakes, end", [
    ({"base_unit": 4, "goal": 4}, ["W"], [4], (104, "Won")),
    ({"base_unit": 5, "table": LA_PARTAGE, "goal": 2.5},  # half back, the stake kept
     ["Z", "W"], [5, 5], (102.5, "Won")),
    ({"base_unit": 5, "goal": 5}, ["Z", "W"], [5, 10], (105, "Won")),  # not a La Partage table
    ({"base_unit": 0.3, "initial_balance": 100.0, "goal": 0.3}, ["L", "L", "W"], [0.3, 0.6, 1.2],
     (100.3, "Won")),
    # Half back is added and not rounded again: 0.2 + 0.4 is Python's 0.6000000000000001.
    ({"base_unit": 0.8, "table": LA_PARTAGE, "initial_balance": 1.0, "max_loss": 1},
     ["Z"], [0.8], (0.2 + 0.4, "Lost")),
])
def test_wins_zeros_and_losses_move_balance_and_stake(tall_heron, host, given, spins, stakes, end):
    order_spins(host, *spins)
    play(tall_heron, **given)
    assert [stake for stake, _ in windows(host)] == stakes
    assert final(host) == end


def test_int_amounts_stay_ints_and_float_amounts_floats(tall_heron, host):
    order_spins(host, "L", "L", "W", "W")
    play(tall_heron, goal=2, liveStats=True)
    assert all(type(b) is int for b in host.saved.series[1])
    assert all(type(s) is int for s, _ in windows(host))

    host.reset(seed=TEST_SEED)
    order_spins(host, "L", "L", "W", "W")
    play(tall_heron, base_unit=1.0, initial_balance=100, goal=2, liveStats=True)
    assert [type(b) for b in host.saved.series[1]] == [int] + [float] * 4
    assert all(type(s) is float for s, _ in windows(host))


# --- the pattern counter ------------------------------------------------------------------------

def test_ten_losses_run_the_pattern_through_its_cycle(tall_heron, host, asked):
    order_spins(host, *["L"] * 11)
    play(tall_heron, base_unit=0.1, initial_balance=1000, goal=100, max_loss=300)
    stakes = [stake for stake, _ in windows(host)]
    assert stakes == [0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 51.2, 102.4]
    # The windows after losses 1 to 10; the first round asks for no pattern.
    assert patterns_by_window(host, asked) == [{p} for p in (1, 2, 3, 4, 1, 1, 2, 3, 4, 1)]
    assert final(host) == (795.3, "Lost")


@pytest.mark.parametrize("table, spins, patterns", [
    # After two ordinary losses the pattern is 2, after a third 3.
    (TABLE, "LLLL", [1, 2, 3]),
    # A La Partage zero as the second loss moves the pattern but keeps the loss count, so the
    # next loss puts the pattern back to 1.
    (LA_PARTAGE, "LZLLL", [1, 2, 1, 1]),
])
def test_a_la_partage_zero_keeps_the_loss_count(tall_heron, host, asked, table, spins,
                                                patterns):
    host.script("max_bets", [(0, 0, 0, 0, 0, 0, 8)])  # the stake of 16 ends the session
    order_spins(host, *spins)
    play(tall_heron, table=table)
    assert patterns_by_window(host, asked) == [{p} for p in patterns]
    assert final(host)[1] == "Table Limit"


def test_the_tenth_win_resets_the_pattern_and_orders_a_pause(tall_heron, host, asked):
    # Four wins, two losses (pattern 2), six wins: the tenth win, losses in between.
    order_spins(host, *"WWWWLLWWWWWW", RED_NUMBER, RED_NUMBER, RED_NUMBER, "W")
    play(tall_heron, goal=11)
    assert patterns_by_window(host, asked) == [{1}] * 5 + [{2}] * 6 + [{1}]
    # The three spins of the pause carry no stake.
    staked = [bool(r.red or r.black) for r in host.table.rounds]
    assert staked == [True] * 12 + [False] * 3 + [True]
    assert final(host) == (111, "Won")


# --- no chip on the table -----------------------------------------------------------------------

@pytest.mark.parametrize("idle", [RED_NUMBER, BLACK_NUMBER, 0])
def test_a_settlement_with_no_stake_only_reads_the_result(tall_heron, host, idle):
    # Betting is closed in the second pass, whose spin carries no stake: it moves no money.
    show(host, RED_NUMBER)
    host.script("can_I_bet", [True, True, False])
    order_spins(host, "W", idle, "W")
    play(tall_heron, goal=2)
    assert [stake for stake, _ in windows(host)] == [1, 1]
    assert final(host) == (102, "Won")
    assert host.table.balance == 102
    assert "la_partage_tables" not in host.ops()


@pytest.mark.parametrize("split", [{}, {1: 0}, {1: -2}])
def test_a_window_that_places_no_chip_debits_nothing(tall_heron, host, split):
    show(host, RED_NUMBER)
    host.script("find_best_combination", [MODEL, split])
    order_spins(host, BLACK_NUMBER, "W")
    play(tall_heron, goal=1, liveStats=True)
    assert windows(host) == [(1, []), (1, ["black"])]  # the second is a later round: "S"
    assert [c.args[2] for c in host.calls("result_check")] == [1, 1, 1]
    assert host.saved.series[1] == [100, 100, 101]
    assert host.table.balance == 101


# --- the money step of the rules' model -----------------------------------------------------------

@pytest.mark.parametrize("table, base_unit, initial_balance, goal, max_loss, cycle", [
    (LA_PARTAGE, 0.2, 80.4, 0.6, 25.6, "LZWLLWZZW"),  # unrounded half returns: 80.39999999999999
    (LA_PARTAGE, 1.2, 100.0, 5.0, 30.0, "LLZLW"),  # down to the loss limit
    (TABLE, 0.3, 289.56, 1.2, 3.34, "LWLLW"),
    (TABLE, 1, 100, 4, 10, "LLLZ"),  # a zero elsewhere is an ordinary loss
    (TABLE, 100, 100000, 50, 90000, "L"),  # 3200 is over the colour maximum of 2500
])
def test_the_money_moves_as_the_model_s_money_step(tall_heron, host, table, base_unit,
                                                    initial_balance, goal, max_loss, cycle):
    # Each spin takes the model's move for its outcome; the session stops where the model's
    # continuation test stops it, with the model's word, balances and stakes.
    from model import live as rules

    max_color = host.table_state(CASINO, table).table.colour_limit
    la_partage = table == LA_PARTAGE
    fixed, money = rules.table_and_start(base_unit, initial_balance, goal, max_loss, max_color,
                                         la_partage)
    landings, balances, stakes = [], [money.balance], []
    while rules.money_stop(fixed, money) is None:
        landing = cycle[len(landings) % len(cycle)]
        outcome = {"W": "win", "L": "loss", "Z": "zero" if la_partage else "loss"}[landing]
        moves = {name: following for _, name, following in rules.money_moves(fixed, money)}
        assert sum(pockets for pockets, _, _ in rules.money_moves(fixed, money)) == 37
        landings.append(landing)
        assert landings.count("W") < 10, "a tenth win pauses, and the pause spins unstaked"
        stakes.append(money.bet_amount)
        money = moves[outcome]
        balances.append(money.balance)
    order_spins(host, *landings)
    play(tall_heron, table=table, base_unit=base_unit, initial_balance=initial_balance, goal=goal,
         max_loss=max_loss)
    assert [stake for stake, _ in windows(host)] == stakes
    assert host.saved.series[1] == balances
    assert final(host) == (money.balance, rules.money_word(fixed, money))
