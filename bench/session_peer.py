"""The session as a plug-in author would write it in Python: the benchmark's peer, timed as it is
and compiled by Cython from this very file."""

import Percentages


def simulator(base_unit, initial_balance, goal, max_loss):
    balance = initial_balance
    bet_amount = round(base_unit, 2)
    while (balance >= initial_balance - max_loss + bet_amount
           and balance < initial_balance + goal):
        result = Percentages.spin_wheel()
        balance -= bet_amount
        if 1 <= result <= 18:
            balance += bet_amount * 2
            bet_amount = round(base_unit, 2)
        else:
            bet_amount = 2 * bet_amount
    if balance >= initial_balance + goal:
        return "yes"
    return "no"
