"""Why a live session stopped, in a player's words: the rules' continuation test (model.live)
told as the sandbox tells it, in its play's lines, its settings file and the balance chart."""

from __future__ import annotations

from model import live as rules


def amount_text(value) -> str:
    """An amount as a player reads it: cents shown, thousands grouped (1,024.00)."""
    return f"{float(value):,.2f}"


def limit_text(value) -> str:
    """A table's limit as the table states it: an int whole (1,000), a float with its cents."""
    return f"{value:,}" if isinstance(value, int) else amount_text(value)


def stop_explanation(balance, bet_amount, initial_balance, goal, max_loss, max_color):
    """Why the continuation test stops here, in a player's words ("goal reached", "next stake
    32.00 would take the balance below the floor 50.00"); None while the session goes on."""
    stopped = rules.stop_reason(balance, bet_amount, initial_balance, goal, max_loss, max_color)
    if stopped == rules.LOSS_LIMIT:
        floor = initial_balance - max_loss
        return (
            f"next stake {amount_text(bet_amount)} would take the balance below the floor "
            f"{amount_text(floor)}"
        )
    if stopped == rules.GOAL:
        return "goal reached"
    if stopped == rules.TABLE_LIMIT:
        return (
            f"next stake {amount_text(bet_amount)} is above the colour maximum "
            f"{limit_text(max_color)}"
        )
    return None
