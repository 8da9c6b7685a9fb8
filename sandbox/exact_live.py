"""The exact outcome distribution of one live session on a fair single-zero wheel.

The money process (`money`) is followed with Python's own operations on the session's own
numbers (round(x, 2) after every debit and win, the stake doubled and rounded after a loss, the
unrounded half return of a La Partage zero), stopped by the same three tests and named by the
same result word.

The figures (figures.COLUMNS) are computed exactly, by dynamic programming over the states of
that process, not by sampling. The states fall into chains: every state belongs to the chain
keyed by its balance plus its stake, in cents. A loss stays in its chain (the stake doubles, the
balance falls by the stake), a La Partage zero falls to a lower chain, and a win leaves for the
one state that starts the next progression. Chains are solved from the lowest up; each win
target is expressed through the chain below it, with one unknown per chain that nothing below
defines, and the top chains, whose win target has already stopped the session, give as many
equations as unknowns. All arithmetic is exact: integers over one reduced denominator per
expression.
"""

from __future__ import annotations

from fractions import Fraction
from math import gcd

from .figures import COLUMN_NAMES, COLUMNS, WORDS
from .money import POCKETS, WINNING_POCKETS, LiveOdds, MoneyProcess, TooLarge, cents

# The exact route's limit where it is called alone (the solver gives its own): its rationals
# grow with the states, and ten thousand take some seconds.
EXACT_MAX_STATES = 10000

# Slots of an expression: the pending win target, then the figures' columns (figures.COLUMNS,
# each at its column's number plus one), then the unknowns.
_T = 0
_FIRST_UNKNOWN = 1 + len(COLUMNS)
_WORDS = [1 + COLUMN_NAMES.index(w) for w in WORDS]
# Every value is kept over 100: a probability's indicator as 100, an amount as its cents.
_OVER_100 = [round(100 * c.scale) for c in COLUMNS]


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
    """What the stop in this state gives each figure, over 100."""
    stop = money.stop(state)
    values = [0] * _FIRST_UNKNOWN
    for i, c in enumerate(COLUMNS):
        if c.at_stop is not None:
            values[1 + i] = int(c.at_stop(stop)) * _OVER_100[i]
    return values, 100


def _one_spin(money: MoneyProcess, state):
    """What one spin adds where the session goes on: each figure's per_spin, from its stake."""
    stake_cents = cents(money.stakes[state[1]])
    values = [0] * _FIRST_UNKNOWN
    for i, c in enumerate(COLUMNS):
        if c.per_spin is not None:
            values[1 + i] = int(c.per_spin(stake_cents)) * _OVER_100[i]
    return _combine([(1, 1, (values, 100))])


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
    max_states=EXACT_MAX_STATES,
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
    total = sum(figures[i] for i in _WORDS)
    if total != 1:
        raise NotSolvable(f"the outcome probabilities add up to {total}")
    return _odds(money, states, figures)


def _odds(money: MoneyProcess, states: int, figures) -> LiveOdds:
    return LiveOdds(
        figures={name: figures[1 + i] for i, name in enumerate(COLUMN_NAMES)},
        states=states,
        initial_balance=money.initial_balance,
        goal=money.goal,
        max_loss=money.max_loss,
        stake=money.stakes[0],
        flat=money.flat,
    )


def _solve(equations, unknowns):
    """The unknowns (each a value per figure) that bring every equation to zero, by exact
    elimination."""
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
