"""The offline session that Tall_Heron_Simulator plays, in plain Python.

One bet per spin on the results 1 to 18, drawn from the host's wheel: the stake starts at the
rounded base unit, doubles after every loss and goes back to the rounded base unit after every
win. The session goes on while the coming stake can be lost without the balance falling below
the loss floor and the target balance has not been reached; it answers "yes" when the balance
stands at or above the target. The amounts are used as received: every operation is Python's
own, in the order written, so int amounts stay ints and float bounds are decided exactly.

The loop is written plainly, one spin after another with nothing in between: it is also the
benchmark's plain-Python peer, and compiled by Cython its Cython peer.
"""

# On a fair single-zero wheel: the pockets that win (1 to 18) and those that lose (0, 19 to 36).
WINNING_POCKETS, LOSING_POCKETS = 18, 19
REPETITIONS = 10000  # the sessions of one Tall_Heron_Percentage, and its divisor


def simulator_session(wheel, base_unit, initial_balance, goal, max_loss):
    """Plays one session, asking wheel.spin_wheel() for each result (the attribute looked up
    afresh at every spin), and answers "yes" or "no"."""
    balance = initial_balance
    bet_amount = round(base_unit, 2)
    if bet_amount <= 0:  # decided, as stake_never_ends says: no spin for such a stake
        return "yes" if balance >= initial_balance + goal else "no"
    # The loss floor and the target afresh at every test; (initial_balance - max_loss) +
    # bet_amount in this order, which with floats decides which side of a bound the balance is.
    while balance >= initial_balance - max_loss + bet_amount and balance < initial_balance + goal:
        result = wheel.spin_wheel()
        balance -= bet_amount
        if 1 <= result <= 18:
            balance += bet_amount * 2
            bet_amount = round(base_unit, 2)
        else:
            bet_amount = 2 * bet_amount
    return "yes" if balance >= initial_balance + goal else "no"


# --- the same session one spin at a time, for those that follow every outcome ------------------
# A state is (balance, bet_amount) before a spin; the functions below are the loop above, term for
# term, and never change what they are given.


def affordable(base_unit, initial_balance, goal, max_loss):
    """Tall_Heron_Optimal_Base_Unit's affordability test, in its order, each non-strict: a
    candidate is simulated only where it is within the goal, the balance and the loss limit."""
    return base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss


def offline_start(base_unit, initial_balance):
    """The state before the first spin."""
    return (initial_balance, round(base_unit, 2))


def stake_never_ends(first_stake):
    """Decided: a first stake that rounds to zero or below would never move the balance and the
    session would never end, so no spin is played and the final test answers. Asked of the
    first stake only, as simulator_session asks it."""
    return first_stake <= 0


def offline_fits(state, initial_balance, max_loss):
    """The loop's first test: the coming stake can be lost without the balance falling below the
    loss floor. Plain operators only, so that it also runs on an array of balances."""
    balance, bet_amount = state
    return balance >= initial_balance - max_loss + bet_amount


def offline_reached(balance, initial_balance, goal):
    """The target test, the loop's second (negated) and the final answer's."""
    return balance >= initial_balance + goal


def offline_goes_on(state, initial_balance, goal, max_loss):
    """The loop's test: the coming stake fits above the loss floor, and the target is not
    reached."""
    # `<`, as the loop writes it: with a NaN bound it is not the negation of offline_reached.
    return offline_fits(state, initial_balance, max_loss) and state[0] < initial_balance + goal


def offline_moves(state, base_unit):
    """The two spins that can follow, on a fair wheel: (pockets of 37, next state), the win
    first. The stake is debited before the result is looked at. Plain operators on the balance,
    so that it also moves an array of balances at once."""
    balance, bet_amount = state
    debited = balance - bet_amount
    return (
        (WINNING_POCKETS, (debited + bet_amount * 2, round(base_unit, 2))),
        (LOSING_POCKETS, (debited, 2 * bet_amount)),
    )


def offline_answer(state, initial_balance, goal):
    """The final test, on the balance only."""
    return "yes" if offline_reached(state[0], initial_balance, goal) else "no"
