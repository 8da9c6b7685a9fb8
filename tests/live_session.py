"""Helpers for the tests of live sessions on the emulated host: the strategy's call with plain
defaults, the host's log in a compact form, the betting windows it shows, and spins that land
where a test orders."""

import emulated_host
from emulated_host import MODEL

CASINO = "Harbour Lights Casino"
TABLE = "Riverside Roulette"
LA_PARTAGE = "Salon Rouge"
INSTANT = "Instant Roulette"
RED_NUMBER, BLACK_NUMBER = 7, 2

DEFAULTS = {
    "casino": CASINO, "table": TABLE, "currency": "EUR", "base_unit": 1,
    "initial_balance": 100, "goal": 20, "max_loss": 50, "number": 7,
    "to_addr": "player@example.com", "version": "v3", "liveStats": False,
}

# Host operations whose first two arguments are the casino and the table.
_AT_TABLE = {
    "max_bets", "find_best_combination", "click_at_base_unit", "mute", "click_on_red",
    "click_on_black", "is_light", "can_I_bet", "bet_time_closed", "result_check",
}


def arguments(**given):
    unknown = set(given) - set(DEFAULTS)
    assert not unknown, f"not a parameter: {unknown}"
    return tuple({**DEFAULTS, **given}.values())


def play(tall_heron, **given):
    """Plays one session, with the table's ledger starting at the session's initial balance."""
    table = given.get("table", TABLE)
    state = emulated_host.table_state(given.get("casino", CASINO), table)
    state.balance = given.get("initial_balance", DEFAULTS["initial_balance"])
    return tall_heron.Tall_Heron_Strategy(*arguments(**given))


def seen(host, ops=None):
    """The log as (op, *arguments as they were at the call), without casino and table."""
    out = []
    for call in host.log:
        if ops is not None and call.op not in ops:
            continue
        args = call.snapshot[2:] if call.op in _AT_TABLE else call.snapshot
        out.append((call.op, *args, *call.kwargs.values()))
    return out


def windows(host):
    """Each betting window as (stake asked of find_best_combination, colours clicked)."""
    found = []
    splits = 0
    for call in host.log:
        if call.op == "find_best_combination":
            splits += 1
            if splits > 1:  # the first is set-up's, never a window's
                found.append((call.args[3], []))
        elif call.op in ("click_on_red", "click_on_black") and found:
            found[-1][1].append(call.op[len("click_on_"):])
    return found


def order_spins(host, *landings):
    """Every spin of the wheel, in order, lands as ordered: "W" on the colour staked, "L" on the
    other colour, "Z" on zero, an int on that number. A spin beyond those ordered fails the test."""
    left = list(landings)

    def spin(casino, table):
        assert left, "the session spun more often than the test ordered"
        landing = left.pop(0)
        state = host.table_state(casino, table)
        if isinstance(landing, str) and landing in "WL":
            staked = [colour for colour, stake in state.stakes.items() if stake]
            assert len(staked) == 1, f"{landing!r} ordered with stakes {state.stakes}"
            on_red = staked[0] == "red"
            landing = RED_NUMBER if on_red == (landing == "W") else BLACK_NUMBER
        elif landing == "Z":
            landing = 0
        state.queue_results(landing)
        return MODEL

    host.script("bet_time_closed", spin)
    return left


def show(host, *latest_first, table=TABLE):
    """The results on show at the table before play, latest first (the rest stay as they were)."""
    state = host.table_state(CASINO, table)
    state.shown[:len(latest_first)] = latest_first
