"""The rules of a live session of Tall_Heron_Strategy, in plain Python.

The strategy bets red or black. In the first betting window every chip goes on the colour of the
last result; later, the pattern counter decides: on an odd pattern ("S") it bets the colour of the
last result, on an even one ("O") the other colour. The stake starts at the rounded base unit,
doubles (rounded) after an ordinary loss and goes back to the base unit after a win; a zero on a
La Partage table returns half the stake and leaves it as it was. Losses move the pattern counter
forward and back to 1; every tenth win resets it and orders a pause. The session goes on while
the coming stake can be lost above the loss floor, the target balance is not reached and the
stake does not exceed the table's colour maximum; a result word names how it ended.

Every operation on an amount or a result is Python's own, operands in the order written, so an
int stays an int and comparisons are exact. The amounts' rules are pure functions on plain
values (the money step that exact solvers follow); the session's rules below them work on a
Session record as the driver applies them pass by pass, and reach the table only through the
callables they are given. live_session, last, is the driver: the whole session against a host,
every host call in the strategy's order.

The lines marked "Decided" are where the module settles what the rules leave open or would get
wrong; each says what it settles.
"""

from dataclasses import dataclass, field
from typing import NamedTuple

# The colour tables of the single-zero wheel, in this order; 0 is in neither. Membership is
# Python's `in`, which compares with `==`: 3.0 is red, "3" is neither.
RED = (1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36)
BLACK = (2, 4, 6, 8, 10, 11, 13, 15, 17, 20, 22, 24, 26, 28, 29, 31, 33, 35)

SAME, OPPOSITE = "S", "O"  # what patterns() answers for an odd and an even pattern
DEFAULT_RESULT = 3  # the result taken when every read of a retry gave 0
FIRST_ROUND_ATTEMPT, LATER_ROUND_ATTEMPT, LAST_ATTEMPT = 1, 2, 13  # the retry's attempt numbers
WINS_PER_PAUSE = 10
INSTANT_ROULETTE = "Instant Roulette"  # the table that never pauses

# Which condition of the continuation test ended the loop, in the order they are tested.
LOSS_LIMIT, GOAL, TABLE_LIMIT = "loss limit", "goal", "table limit"
WON, LOST, TIED, TABLE_LIMIT_WORD = "Won", "Lost", "Tied", "Table Limit"
RESULT_WORDS = (WON, LOST, TIED, TABLE_LIMIT_WORD)

# A fair single-zero wheel, the stake on one colour: 18 pockets win, 18 lose, 1 is the zero.
POCKETS, COLOUR_POCKETS = 37, 18


def patterns(pattern):
    """The module's callable: "S" for an odd pattern, "O" otherwise, by Python's `%`."""
    return SAME if pattern % 2 != 0 else OPPOSITE


# --- amounts -------------------------------------------------------------------------------------


def colour_of(result):
    """ "red", "black" or None (0, or anything in neither colour table)."""
    return "red" if result in RED else "black" if result in BLACK else None


def stake_never_ends(bet_amount):
    """A stake of zero or less (after rounding) never moves the balance: a session that plays
    it never ends."""
    return bet_amount <= 0


def refuse_stake(base_unit, bet_amount, stops_at_once=lambda: False):
    """Decided: a stake of zero or less (after rounding) would never move the balance, and a
    session that plays would never end; set-up refuses it with ValueError, before any chip or
    window. Where the continuation test fails already (`stops_at_once`, asked only of such a
    stake), no pass is played and the session closes out."""
    if stake_never_ends(bet_amount) and not stops_at_once():
        raise ValueError(
            f"base_unit must round to a positive stake: {base_unit!r} rounds to {bet_amount!r}"
        )


def first_stake(base_unit):
    """The stake that a played session starts from: the base unit rounded, refused at zero or
    less."""
    bet_amount = round(base_unit, 2)
    refuse_stake(base_unit, bet_amount)
    return bet_amount


def within_colour_maximum(bet_amount, max_color):
    """The continuation test's last condition: the table takes the stake on one colour."""
    return bet_amount <= max_color


def stake_ladder(first, max_color):
    """The stakes by the losses in a row since the last win: the first stake, then each doubled
    one, up to and including the first that the table does not take on one colour (a session
    stops before it bets that one)."""
    stakes = [first]
    while within_colour_maximum(stakes[-1], max_color):
        stakes.append(ordinary_loss(None, stakes[-1])[1])
    return stakes


def stop_reason(balance, bet_amount, initial_balance, goal, max_loss, max_color):
    """The continuation test: None while the session goes on, else the first condition that
    failed. The loss floor and the target are computed afresh."""
    # (initial_balance - max_loss) + bet_amount, in this order: with floats another order can
    # land on the other side of the balance.
    if not balance >= initial_balance - max_loss + bet_amount:
        return LOSS_LIMIT
    if not balance < initial_balance + goal:
        return GOAL
    if not within_colour_maximum(bet_amount, max_color):
        return TABLE_LIMIT
    return None


def replay_money(base_unit, initial_balance, outcomes):
    """The balance and the next stake after the settled spins' outcomes ("win", "loss" or
    "zero", in order), by the money rules from set-up's rounding on: Money."""
    balance, bet_amount = round(round(initial_balance, 2), 2), round(base_unit, 2)
    for outcome in outcomes:
        debited = debit(balance, bet_amount)
        if outcome == "win":
            balance, bet_amount = win(debited, bet_amount, base_unit)
        elif outcome == "zero":
            balance, bet_amount = la_partage_zero(debited, bet_amount)
        else:
            balance, bet_amount = ordinary_loss(debited, bet_amount)
    return Money(balance, bet_amount)


def result_word(balance, initial_balance, goal, stopped):
    """The word for how the session ended, from the final balance and the condition that ended
    the loop."""
    if balance >= initial_balance + goal:
        return WON
    # A balance back where it started is a tie, whichever condition ended the loop.
    if balance == initial_balance:
        return TIED
    # Decided: "Lost" names an end by the loss limit, as the continuation test found it. Written
    # as its own test, `balance - bet_amount < initial_balance - max_loss`, the loss limit can
    # disagree with the loop by float rounding: (289.56 - 3.34) + 19.97 is just above 306.19,
    # so a balance of 306.19 ends the loop, while 306.19 - 19.97 is not below 289.56 - 3.34.
    if stopped == LOSS_LIMIT:
        return LOST
    return TABLE_LIMIT_WORD


def debit(balance, bet_amount):
    """The stake leaves the balance when its window ends: the new balance."""
    balance = balance - bet_amount
    return round(balance, 2)


def win(balance, bet_amount, base_unit):
    """The stake comes back with an equal win: (balance, bet_amount)."""
    balance += 2 * bet_amount
    balance = round(balance, 2)
    return balance, round(base_unit, 2)


def la_partage_zero(balance, bet_amount):
    """Half the stake comes back, the balance not rounded again; the stake stays:
    (balance, bet_amount)."""
    balance += round(0.5 * bet_amount, 2)
    return balance, bet_amount


def ordinary_loss(balance, bet_amount):
    """The stake doubles, rounded; the balance already lost it at the debit:
    (balance, bet_amount)."""
    return balance, round(2 * bet_amount, 2)


# --- counters ------------------------------------------------------------------------------------


def count_win(wins, pattern):
    """After a win: (wins, cons_losses, pattern, pause due). The tenth resets the counters."""
    wins += 1
    if wins == WINS_PER_PAUSE:
        return 0, 0, 1, True
    return wins, 0, pattern, False


def count_loss(cons_losses, pattern, la_partage_zero):
    """After a loss: the loss count grows, then the pattern step, whose first row that holds
    applies; the two kinds of loss differ only in the first. (cons_losses, pattern)."""
    cons_losses += 1
    if cons_losses == 2 and pattern == 1:
        pattern += 1
        if not la_partage_zero:
            cons_losses = 0
    elif cons_losses == 3 and pattern > 1:
        pattern, cons_losses = 1, 0
    elif 1 <= cons_losses < 3 and pattern > 1:
        pattern += 1
    return cons_losses, pattern


# --- the money step, for those that follow every outcome -----------------------------------------


@dataclass(frozen=True)
class Terms:
    """The fixed amounts of one session, as set-up rounds them, and the table's kind."""

    base_unit: object  # unrounded: every reset of the stake rounds it afresh
    initial_balance: object
    goal: object
    max_loss: object
    max_color: object
    la_partage: bool
    # Flat betting: the stake is always the rounded base unit, a loss leaves it as it was. The
    # baseline a progression is weighed against; the strategy itself never bets flat.
    flat: bool = False


class Money(NamedTuple):
    """The amounts that change from spin to spin."""

    balance: object
    bet_amount: object


def table_and_start(base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat=False):
    """(Terms, Money before the first spin), rounded in set-up's order; refuses a stake of zero or
    less where the session would play, as set-up does."""
    initial_balance = round(initial_balance, 2)
    balance = round(initial_balance, 2)
    goal = round(goal, 2)
    max_loss = round(max_loss, 2)
    bet_amount = round(base_unit, 2)
    refuse_stake(
        base_unit,
        bet_amount,
        lambda: (
            stop_reason(balance, bet_amount, initial_balance, goal, max_loss, max_color) is not None
        ),
    )
    table = Terms(base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat)
    return table, Money(balance, bet_amount)


def money_stop(table, money):
    """stop_reason for a money state: None while the session goes on."""
    return stop_reason(
        money.balance,
        money.bet_amount,
        table.initial_balance,
        table.goal,
        table.max_loss,
        table.max_color,
    )


def money_word(table, money):
    """The result word of a session that stops in this state."""
    return result_word(money.balance, table.initial_balance, table.goal, money_stop(table, money))


def money_moves(table, money):
    """The spins that can follow a state in which the session goes on, on a fair single-zero
    wheel with the stake on one colour: (pockets of 37, outcome, next Money), the win first,
    then the loss, then a La Partage zero. The stake is debited, then settled."""
    debited = debit(money.balance, money.bet_amount)
    moves = [(COLOUR_POCKETS, "win", Money(*win(debited, money.bet_amount, table.base_unit)))]
    if table.flat:
        lost = Money(debited, money.bet_amount)
    else:
        lost = Money(*ordinary_loss(debited, money.bet_amount))
    if table.la_partage:
        moves.append((COLOUR_POCKETS, "loss", lost))
        moves.append((1, "zero", Money(*la_partage_zero(debited, money.bet_amount))))
    else:
        moves.append((POCKETS - COLOUR_POCKETS, "loss", lost))
    return moves


# --- the session's rules, as the driver applies them ----------------------------------------------


@dataclass
class Session:
    """One live session's state, from set-up to the close-out."""

    initial_balance: object  # rounded at set-up, then fixed, as are goal and max_loss
    goal: object
    max_loss: object
    base_unit: object  # the host's value, unrounded
    max_color: object  # item 6 of the table's limits
    balance: object
    bet_amount: object  # stake of the next bet
    pattern: int = 1  # odd: "S", even: "O"
    wins: int = 0  # since the start or the last tenth-win reset
    cons_losses: int = 0
    spin: int = 1  # settled spins plus one
    spins: list = field(default_factory=list)  # graph points: spin - 1 ...
    balances: list = field(default_factory=list)  # ... and the balance then
    first_round: bool = True  # no betting window has ended yet
    wait: bool = False  # a pause is due
    waited: bool = False  # a pause has just ended: the next window takes no graph point
    result: object = None  # the last result read, or the default result
    # Decided: the colour of the last chip placed, neither before the first chip.
    bet_on_red: bool = False
    bet_on_black: bool = False
    # Decided: a debited stake that no spin has settled yet. A window that placed no chip puts
    # nothing at stake, and a spin with nothing at stake settles nothing.
    stake_on_table: bool = False
    stopped: object = None  # which condition ended the loop, once it has


def new_session(base_unit, initial_balance, goal, max_loss, max_color):
    """Set-up's state: the amounts rounded in set-up's order; a stake of zero or less refused where
    the session would play."""
    table, money = table_and_start(base_unit, initial_balance, goal, max_loss, max_color, False)
    return Session(
        table.initial_balance,
        table.goal,
        table.max_loss,
        base_unit,
        max_color,
        money.balance,
        money.bet_amount,
    )


def goes_on(s):
    """The continuation test before every pass; records which condition ended the loop."""
    s.stopped = stop_reason(
        s.balance, s.bet_amount, s.initial_balance, s.goal, s.max_loss, s.max_color
    )
    return s.stopped is None


def final_word(s):
    return result_word(s.balance, s.initial_balance, s.goal, s.stopped)


def retry_result(s, read_result, first_attempt):
    """Reads attempts first_attempt to 13 until a result other than 0; a result still 0 then
    becomes the default result, with the bet flags on red."""
    for n in range(first_attempt, LAST_ATTEMPT + 1):
        s.result = read_result(n)
        if s.result != 0:
            break
    if s.result == 0:
        s.result = DEFAULT_RESULT
        s.bet_on_red, s.bet_on_black = True, False


def _by_pattern(s, same):
    if s.result in RED:
        return "red" if same else "black"
    if s.result in BLACK:
        return "black" if same else "red"
    return None


def chip_colour(s, patterns, read_result):
    """The colour of one chip, "red", "black" or None for no chip. The first round bets the colour
    of the result its retry found; later rounds ask patterns(pattern) for every chip, and retry
    from attempt 2 when the result is in neither table."""
    if s.first_round:
        return "red" if s.result in RED else "black"
    if patterns(s.pattern) == SAME:
        same = True
    elif patterns(s.pattern) == OPPOSITE:
        same = False
    else:  # a rebound `patterns` that answers neither: no chip
        return None
    colour = _by_pattern(s, same)
    if colour is None:
        retry_result(s, read_result, LATER_ROUND_ATTEMPT)
        colour = _by_pattern(s, same)
    return colour


def set_bet_flags(s, colour):
    s.bet_on_red, s.bet_on_black = colour == "red", colour == "black"


def debit_stake(s, placed_any):
    """After a window's chip loop: the first round ends, and the stake is debited once."""
    s.first_round = False
    # Decided: a window that placed no chip debits nothing.
    if placed_any:
        s.balance = debit(s.balance, s.bet_amount)
        s.stake_on_table = True


def is_win(result, bet_on_red, bet_on_black):
    """The settlement's win test: the result's colour is the one colour bet."""
    return (result in RED and bet_on_red and not bet_on_black) or (
        result in BLACK and bet_on_black and not bet_on_red
    )


def spin_outcome(result, bet_on_red, bet_on_black, la_partage):
    """How the settlement takes a result: "win", "zero" (a La Partage zero's half return) or
    "loss", tested in the settlement's order."""
    if is_win(result, bet_on_red, bet_on_black):
        return "win"
    if la_partage and result == 0:
        return "zero"
    return "loss"


def settle(s, result, is_la_partage):
    """A newly read result (the caller moved the spin counter). is_la_partage() asks the host,
    only when the spin is not a win."""
    s.result = result
    # Decided: nothing at stake, nothing to settle.
    if not s.stake_on_table:
        return
    s.stake_on_table = False
    if is_win(result, s.bet_on_red, s.bet_on_black):
        s.balance, s.bet_amount = win(s.balance, s.bet_amount, s.base_unit)
        s.wins, s.cons_losses, s.pattern, pause = count_win(s.wins, s.pattern)
        if pause:
            s.wait = True
    elif is_la_partage() and result == 0:
        s.balance, s.bet_amount = la_partage_zero(s.balance, s.bet_amount)
        s.cons_losses, s.pattern = count_loss(s.cons_losses, s.pattern, True)
    else:
        s.balance, s.bet_amount = ordinary_loss(s.balance, s.bet_amount)
        s.cons_losses, s.pattern = count_loss(s.cons_losses, s.pattern, False)


def graph_point(s):
    s.spins.append(s.spin - 1)
    s.balances.append(s.balance)


def table_pauses(table):
    """Whether the table plays the pause after a tenth win: every table but "Instant
    Roulette"."""
    return table != INSTANT_ROULETTE


def pause_due(s, table):
    """After a tenth win, except on "Instant Roulette" (the table compared only when one is
    due)."""
    return s.wait and table_pauses(table)


def end_pause(s):
    s.waited, s.wait = True, False


def window_takes_point(s):
    """At the start of a betting window: whether it takes a graph point. Clears `waited`."""
    takes = not s.waited
    s.waited = False
    return takes


# --- the session against a host ------------------------------------------------------------------


def live_session(
    ns,
    casino,
    table,
    currency,
    base_unit,
    initial_balance,
    goal,
    max_loss,
    number,
    to_addr,
    version,
    liveStats,
    *,
    from_addr,
):
    """Tall_Heron_Strategy in plain Python: one live session against the host modules and the
    standard ones found on ns (time, datetime, Wheel_Pilot, pyautogui, Live_Graph and the
    callable patterns), every name looked up on ns at every use, the host called in the
    strategy's order with the rules above applied where the strategy applies them. from_addr is
    the sender of the report. Returns None; what the host raises goes through unchanged."""
    start = ns.time.time()
    max_bets = ns.Wheel_Pilot.max_bets(casino, table)
    max_color = max_bets[6]
    screen_width, screen_height = ns.pyautogui.size()
    s = new_session(base_unit, initial_balance, goal, max_loss, max_color)
    initial_balance, goal = s.initial_balance, s.goal
    live_graph = None

    ns.Wheel_Pilot.find_best_combination(casino, table, currency, base_unit, version)
    mute_called = message_told = False
    while ns.Wheel_Pilot.is_light(casino, table):
        if not mute_called:
            ns.Wheel_Pilot.mute(casino, table)
            mute_called = True
        if not message_told:
            ns.Wheel_Pilot.speak_message()
            ns.time.sleep(7)
            ns.Wheel_Pilot.speak_message()
            message_told = True
    if liveStats:
        live_graph = ns.Live_Graph.LiveGraph(
            "Live Stats", "Tall Heron", "assets/Wheel_Pilot_logo.ico", initial_balance
        )
        live_graph.update_graph("Tall Heron", [0], [initial_balance], 0)
        live_graph.keep_alive()

    def window_in_use():
        # The flag is asked afresh at every use; a window never made is never used.
        return bool(liveStats) and live_graph is not None

    def take_graph_point():
        graph_point(s)
        if window_in_use():
            live_graph.update_graph("Tall Heron", s.spins, s.balances, round(s.bet_amount, 2))
            live_graph.keep_alive()

    def read_result(n):
        return ns.Wheel_Pilot.result_check(casino, table, n)

    def patterns_on_module(pattern):
        return ns.patterns(pattern)

    def is_la_partage():
        return table in ns.Wheel_Pilot.la_partage_tables()

    while goes_on(s):
        if pause_due(s, table):
            take_graph_point()
            for _ in range(3):
                if ns.Wheel_Pilot.can_I_bet(casino, table):
                    if ns.Wheel_Pilot.bet_time_closed(casino, table):
                        pass
            end_pause(s)
        if ns.Wheel_Pilot.can_I_bet(casino, table):
            if window_takes_point(s):
                take_graph_point()
            ns.Wheel_Pilot.click_at(screen_width / 2, screen_height / 2)
            ns.time.sleep(0.01)
            ns.Wheel_Pilot.click_at(screen_width / 2, screen_height / 2)
            if s.first_round:
                retry_result(s, read_result, FIRST_ROUND_ATTEMPT)
            unit_counts_dict = ns.Wheel_Pilot.find_best_combination(
                casino, table, currency, round(s.bet_amount, 2), version
            )
            placed = False
            for base_unit_1, count in unit_counts_dict.items():
                ns.Wheel_Pilot.click_at_base_unit(
                    casino, table, currency, base_unit_1, s.balance, initial_balance, version
                )
                for _ in range(count):
                    chosen = chip_colour(s, patterns_on_module, read_result)
                    if chosen is None:
                        continue
                    if chosen == "red":
                        ns.Wheel_Pilot.click_on_red(casino, table)
                    else:
                        ns.Wheel_Pilot.click_on_black(casino, table)
                    set_bet_flags(s, chosen)
                    placed = True
            debit_stake(s, placed)
        if ns.Wheel_Pilot.bet_time_closed(casino, table) and ns.Wheel_Pilot.can_I_bet(
            casino, table
        ):
            s.spin += 1
            settle(s, ns.Wheel_Pilot.result_check(casino, table, 1), is_la_partage)

    # The close-out.
    balance = s.balance
    graph_point(s)
    if window_in_use():
        live_graph.update_graph("Tall Heron", s.spins, s.balances, 0)
        live_graph.keep_alive()
    result = final_word(s)
    end = ns.time.time()
    total_time = ns.Wheel_Pilot.format_time(int(end - start))
    current_date = ns.datetime.now().date()
    formatted_date = current_date.strftime("%d/%m/%Y")
    ns.Wheel_Pilot.save_balance(s.spins)
    ns.Wheel_Pilot.save_balance(s.balances)
    ns.Wheel_Pilot.save_data(
        [
            formatted_date,
            casino,
            "Tall Heron",
            base_unit,
            initial_balance,
            goal,
            balance,
            result,
            total_time,
        ]
    )
    ns.Wheel_Pilot.send_email(
        casino,
        table,
        to_addr,
        result,
        currency,
        base_unit,
        initial_balance,
        balance,
        goal,
        total_time,
        "Tall Heron",
        from_addr=from_addr,
    )
    if window_in_use():
        live_graph.run()
    return None
