"""The exact outcome distribution of one live session on a fair single-zero wheel.

On a fair wheel the colour that the pattern rules pick does not change the odds: every bet is on
one colour, wins with 18 pockets of 37 and, on a La Partage table, meets the zero with 1 of 37.
So the money process alone decides the outcome. Its state is the balance and the stake, changed as
the live session changes them, with Python's own operations on the same numbers (round(x, 2)
after every debit and win, the stake doubled and rounded after a loss, the unrounded half return
of a La Partage zero), stopped by the same three tests and named by the same result word.

The probabilities are computed exactly, by dynamic programming over the states of that process,
not by sampling. The states fall into chains: every state belongs to the chain keyed by its
balance plus its stake, in cents. A loss stays in its chain (the stake doubles, the balance falls
by the stake), a La Partage zero falls to a lower chain, and a win leaves for the one state that
starts the next progression. Chains are solved from the lowest up; each win target is expressed
through the chain below it, with one unknown per chain that nothing below defines, and the top
chains, whose win target has already stopped the session, give as many equations as unknowns.
All arithmetic is exact: integers over one reduced denominator per expression.
"""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction
from math import gcd

from model import live as rules

OUTCOMES = rules.RESULT_WORDS
POCKETS = rules.POCKETS
WINNING_POCKETS = rules.COLOUR_POCKETS  # one colour
DEFAULT_MAX_STATES = 10000

# Slots of an expression: the pending win target, the figures of a session, then unknowns. The
# figures: the four words' probabilities, the final balance, the spins, the total staked, the
# final balance where the word is "Won" (else 0) and where it is "Lost", and the probability of
# losing more than half the loss limit.
_T = 0
_WON, _LOST, _TIED, _LIMIT, _BALANCE, _SPINS = range(1, 7)
_STAKED, _WON_BALANCE, _LOST_BALANCE, _DEEP_LOSS = range(7, 11)
_FIRST_UNKNOWN = 11


class TooLarge(Exception):
    """The money process has more states than the computation was allowed to take on."""

    def __init__(self, limit: int):
        super().__init__(f"more than {limit} states")
        self.limit = limit


@dataclass(frozen=True)
class LiveOdds:
    probabilities: dict  # result word -> Fraction
    expected_balance: Fraction  # the final balance, in whole cents as the table's ledger keeps it
    expected_spins: Fraction  # settled spins, one bet each
    states: int  # states of the money process in which the session goes on
    initial_balance: object  # the amounts as the live session rounds them
    goal: object
    max_loss: object
    stake: object  # round(base_unit, 2)
    # None: the figures are exact rationals. Else floats, each within its bound (by figure name:
    # the result words and the names of the fields below) of the exact value.
    bounds: dict | None = None
    expected_staked: Fraction = Fraction(0)  # the stakes of all the session's bets
    won_balance: Fraction = Fraction(0)  # E[final balance; "Won"]: the balance where it is won
    lost_balance: Fraction = Fraction(0)  # E[final balance; "Lost"]
    deep_loss: Fraction = Fraction(0)  # the probability of losing more than half the loss limit
    flat: bool = False  # the figures of flat betting of the base unit, not of the progression


# The figures of a LiveOdds besides the result words' probabilities, by the names of its bounds.
FIGURES = (
    "expected_balance",
    "expected_spins",
    "expected_staked",
    "won_balance",
    "lost_balance",
    "deep_loss",
)


def cents(amount) -> int:
    return round(amount * 100)


class MoneyProcess:
    """The live session's balance and stake, with its continuation test and result word: the
    strategy's rules (model.live) on states (balance, level), where the level counts the losses
    since the last win and picks the stake."""

    def __init__(
        self, base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat=False
    ):
        first = round(base_unit, 2)
        if first <= 0:
            raise ValueError(f"a stake of {first!r} never ends a session")
        self.table, _ = rules.table_and_start(
            base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat
        )
        self.flat = flat
        self.base_unit = base_unit
        self.initial_balance = self.table.initial_balance
        self.goal = self.table.goal
        self.max_loss = self.table.max_loss
        self.max_color = max_color
        self.zero_weight = 1 if la_partage else 0
        self.loss_weight = POCKETS - WINNING_POCKETS - self.zero_weight
        # by level: losses since the last win, La Partage zeros aside (flat: one level)
        self.stakes = [first] if flat else rules.stake_ladder(first, max_color)

    def _money(self, state):
        balance, level = state
        return rules.Money(balance, self.stakes[level])

    def goes_on(self, state) -> bool:
        return rules.money_stop(self.table, self._money(state)) is None

    def word(self, state) -> str:
        return rules.money_word(self.table, self._money(state))

    def next_states(self, state):
        """(weight out of 37, next state): the win first, then the loss, then a La Partage zero."""
        level = state[1]
        level_after = {"win": 0, "loss": level if self.flat else level + 1, "zero": level}
        return [
            (weight, (following.balance, level_after[outcome]))
            for weight, outcome, following in rules.money_moves(self.table, self._money(state))
        ]

    def deep_loss(self, balance) -> bool:
        """A final balance that lost more than half the loss limit, compared in cents."""
        return 2 * (cents(self.initial_balance) - cents(balance)) > cents(self.max_loss)

    def cell(self, state):
        """(chain key, level): states that differ only by float noise share one."""
        balance, level = state
        return cents(balance) + cents(self.stakes[level]), level


# --- exact affine expressions -------------------------------------------------------------------
# An expression is (numerators, denominator), reduced; a missing trailing slot is zero.


def _combine(terms):
    """The sum of weight_num / weight_den * expression over terms, reduced."""
    reduced = []
    denominator = 1
    for num, den, expression in terms:
        g = gcd(num, den)
        num, den = num // g, den // g
        reduced.append((num, den, expression))
        whole = den * expression[1]
        denominator = denominator // gcd(denominator, whole) * whole
    out = [0] * max(len(e[0]) for _, _, e in reduced)
    for num, den, (values, d) in reduced:
        factor = num * (denominator // (den * d))
        for i, v in enumerate(values):
            if v:
                out[i] += factor * v
    g = denominator
    for v in out:
        if v:
            g = gcd(g, v)
            if g == 1:
                break
    if g > 1:
        out = [v // g for v in out]
        denominator //= g
    return out, denominator


def _slot(i, value=1):
    values = [0] * (i + 1)
    values[i] = value
    return values, 1


_ONE_SPIN = _slot(_SPINS)
_PENDING = _slot(_T)


def _without_pending(expression):
    values, den = expression
    return [0] + values[1:], den


def _substitute_pending(expression, target):
    values, den = expression
    if not values[_T]:
        return expression
    return _combine([(1, 1, _without_pending(expression)), (values[_T], den, target)])


def _terminal(money: MoneyProcess, state):
    values = [0] * _FIRST_UNKNOWN
    word = money.word(state)
    values[_WON + OUTCOMES.index(word)] = 100
    values[_BALANCE] = cents(state[0])  # over 100: the balance in whole cents
    values[_WON_BALANCE] = values[_BALANCE] if word == rules.WON else 0
    values[_LOST_BALANCE] = values[_BALANCE] if word == rules.LOST else 0
    values[_DEEP_LOSS] = 100 if money.deep_loss(state[0]) else 0
    return values, 100


def _one_spin(money: MoneyProcess, state):
    """What one spin adds where the session goes on: the spin, and its stake (over 100)."""
    return _combine([(1, 1, _ONE_SPIN), (1, 100, _slot(_STAKED, cents(money.stakes[state[1]])))])


class NotSolvable(RuntimeError):
    """The chains did not have the shape the solution relies on: no figure rather than a guess."""


def live_odds(
    base_unit,
    initial_balance,
    goal,
    max_loss,
    *,
    max_color,
    la_partage,
    max_states=DEFAULT_MAX_STATES,
    flat=False,
) -> LiveOdds:
    money = MoneyProcess(base_unit, initial_balance, goal, max_loss, max_color, la_partage, flat)
    start = (money.initial_balance, 0)

    # Every state the session can reach, grouped by cell; those in which it goes on are solved.
    cells: dict = {}
    seen = {start}
    todo = [start]
    states = 0
    while todo:
        state = todo.pop()
        if not money.goes_on(state):
            continue
        states += 1
        if states > max_states:
            raise TooLarge(max_states)
        cells.setdefault(money.cell(state), []).append(state)
        for _, following in money.next_states(state):
            if following not in seen:
                seen.add(following)
                todo.append(following)

    if not cells:
        values, den = _terminal(money, start)
        return _odds(money, 0, [Fraction(v, den) for v in values])

    chains: dict = {}
    for key, level in cells:
        chains.setdefault(key, []).append(level)

    defined: dict = {}  # cell -> expression over the unknowns
    unknowns = 0
    equations = []  # expressions that must come to zero

    def new_unknown():
        nonlocal unknowns
        unknowns += 1
        return _slot(_FIRST_UNKNOWN + unknowns - 1)

    def value_of(state, chain, key):
        """The expression of a state met from the chain being solved."""
        if not money.goes_on(state):
            return _terminal(money, state)
        cell = money.cell(state)
        if cell[0] == key:
            return chain[cell]
        if cell[0] > key or cell not in defined:
            raise NotSolvable(f"state {state!r} is met before its chain is solved")
        return defined[cell]

    for key in sorted(chains):
        chain = {}
        win = None
        for level in sorted(chains[key], reverse=True):
            cell = (key, level)
            variants = cells[cell]
            moves = money.next_states(variants[0])
            if any(money.next_states(v) != moves for v in variants[1:]):
                raise NotSolvable(f"the states of cell {cell} move apart")
            (_, won), *others = moves
            if win is None:
                win = won
            elif won != win:
                raise NotSolvable(f"chain {key} wins into {won!r} and {win!r}")
            terms = [
                (1, 1, _one_spin(money, variants[0])),
                (
                    WINNING_POCKETS,
                    POCKETS,
                    _PENDING if money.goes_on(won) else _terminal(money, won),
                ),
            ]
            staying = 0  # a zero whose half return is the whole stake: the state does not move
            for weight, following in others:
                if money.goes_on(following) and money.cell(following) == cell:
                    staying += weight
                else:
                    terms.append((weight, POCKETS, value_of(following, chain, key)))
            expression = _combine(terms)
            if staying:
                expression = _combine([(POCKETS, POCKETS - staying, expression)])
            chain[cell] = expression

        first = (key, 0)
        if money.goes_on(win):
            if money.cell(win)[0] <= key:
                raise NotSolvable(f"chain {key} wins into a chain not above it")
            if first in chain:
                values, den = chain[first]
                if not values[_T]:
                    raise NotSolvable(f"chain {key} does not reach its win")
                known = defined.get(first)
                if known is None:
                    known = defined[first] = new_unknown()
                # first = A * pending + rest, so pending = (first - rest) / A, A = values[_T] / den
                target = _combine(
                    [(den, values[_T], known), (-den, values[_T], _without_pending(chain[first]))]
                )
            else:
                target = new_unknown()
            defined[money.cell(win)] = target
            for cell, expression in chain.items():
                if cell != first:
                    defined[cell] = _substitute_pending(expression, target)
        else:
            for cell, expression in chain.items():
                if cell == first and first in defined:
                    equations.append(_combine([(1, 1, defined[first]), (-1, 1, expression)]))
                else:
                    defined[cell] = expression

    solution = _solve(equations, unknowns)
    values, den = defined[money.cell(start)]
    figures = [Fraction(values[i] if i < len(values) else 0, den) for i in range(_FIRST_UNKNOWN)]
    for j in range(unknowns):
        i = _FIRST_UNKNOWN + j
        if i < len(values) and values[i]:
            weight = Fraction(values[i], den)
            for slot in range(1, _FIRST_UNKNOWN):
                figures[slot] += weight * solution[j][slot - 1]
    total = sum(figures[_WON : _LIMIT + 1])
    if total != 1:
        raise NotSolvable(f"the outcome probabilities add up to {total}")
    return _odds(money, states, figures)


def _odds(money: MoneyProcess, states: int, figures) -> LiveOdds:
    return LiveOdds(
        probabilities={w: figures[_WON + i] for i, w in enumerate(OUTCOMES)},
        expected_balance=figures[_BALANCE],
        expected_spins=figures[_SPINS],
        states=states,
        initial_balance=money.initial_balance,
        goal=money.goal,
        max_loss=money.max_loss,
        stake=money.stakes[0],
        expected_staked=figures[_STAKED],
        won_balance=figures[_WON_BALANCE],
        lost_balance=figures[_LOST_BALANCE],
        deep_loss=figures[_DEEP_LOSS],
        flat=money.flat,
    )


def _solve(equations, unknowns):
    """The unknowns (each six figures) that bring every equation to zero, by exact elimination."""
    if len(equations) != unknowns:
        raise NotSolvable(f"{len(equations)} equations for {unknowns} unknowns")
    rows = []
    for values, den in equations:
        values = values + [0] * (_FIRST_UNKNOWN + unknowns - len(values))
        rows.append(
            [Fraction(values[_FIRST_UNKNOWN + j], den) for j in range(unknowns)]
            + [Fraction(-values[slot], den) for slot in range(1, _FIRST_UNKNOWN)]
        )
    for column in range(unknowns):
        pivot = next((r for r in range(column, unknowns) if rows[r][column]), None)
        if pivot is None:
            raise NotSolvable("the equations do not fix the unknowns")
        rows[column], rows[pivot] = rows[pivot], rows[column]
        head = rows[column][column]
        rows[column] = [v / head for v in rows[column]]
        for r in range(unknowns):
            factor = rows[r][column]
            if r != column and factor:
                rows[r] = [a - factor * b for a, b in zip(rows[r], rows[column])]
    return [row[unknowns:] for row in rows]
