"""Plain-Python sessions that the tests hold the module to, operand for operand."""


def simulator_session(base_unit, initial_balance, goal, max_loss, spin):
    """One offline session as Python plays it, drawing each result from spin(). A stake that
    rounds to zero or below plays no spin and answers by the final test."""
    balance = initial_balance
    bet_amount = round(base_unit, 2)
    if bet_amount <= 0:
        return "yes" if balance >= initial_balance + goal else "no"
    while (balance >= initial_balance - max_loss + bet_amount
           and balance < initial_balance + goal):
        result = spin()
        balance -= bet_amount
        if 1 <= result <= 18:
            balance += bet_amount * 2
            bet_amount = round(base_unit, 2)
        else:
            bet_amount = 2 * bet_amount
    return "yes" if balance >= initial_balance + goal else "no"
