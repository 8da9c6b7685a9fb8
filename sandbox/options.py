"""The sandbox's options as values: amounts as the host passes them, the limits of what the
sandbox can play and compute, and the folders and files it writes to. Every refusal is an
OptionError that carries the option and the value it refuses."""

from __future__ import annotations

import argparse
import math
import os
from pathlib import Path

from . import files

# Beyond a trillion, a float balance keeps too few bits below the cent: a stake of a cent is
# soon lost in its rounding (from about 1.4e14 on it no longer changes the balance at all), and
# amounts in cents no longer fit the exact figures' arithmetic. The limit holds for ints too,
# which the host's own amounts never exceed and the live session mixes with floats.
MAX_AMOUNT = 10**12
LIMIT_TEXT = "1e12"


class OptionError(Exception):
    """An option the sandbox refuses, with its value and the reason (which may name the value
    itself: then it is not repeated)."""

    def __init__(self, option: str, value, reason: str, *, reason_names_value: bool = False):
        value_text = "" if reason_names_value else f"{shown(value)}: "
        super().__init__(f"argument {option}: {value_text}{reason}")
        self.option = option
        self.value = value
        self.reason = reason


def shown(value) -> str:
    """A value as the user typed it: numbers bare, names and paths quoted."""
    if isinstance(value, (int, float)):
        return str(value)
    return repr(str(value))


def amount(text: str):
    """An amount as the host passes it: an int when written as one, else a float."""
    try:
        return int(text)
    except ValueError:
        pass
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an amount: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite amount: {text!r}")
    return value


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def check_amounts(**amounts) -> None:
    """Refuses, by option, an amount beyond what the sandbox can play and compute."""
    for name, value in amounts.items():
        if abs(value) > MAX_AMOUNT:
            raise OptionError(
                option_name(name),
                value,
                f"the sandbox takes amounts up to {LIMIT_TEXT} in size: beyond "
                f"it a balance no longer keeps its cents",
            )


def option_name(name: str) -> str:
    return "--" + name.replace("_", "-")


def output_folder(option: str, folder: Path) -> Path:
    """The folder that an option names to receive files, refused unless it can be written to.
    A missing folder is made, but only inside a folder that exists."""
    folder = Path(folder)
    try:
        problem = _folder_problem(folder)
    except OSError as exc:  # a name too long, say
        problem = exc.strerror
    if problem:
        raise OptionError(option, folder, problem)
    return folder


def output_file(option: str, path: Path) -> Path:
    """A file that an option names to be written whole, refused unless it can be."""
    path = Path(path)
    try:
        problem = _file_problem(path)
    except OSError as exc:  # a name too long, say
        problem = exc.strerror
    if problem:
        raise OptionError(option, path, problem)
    return path


def _file_problem(path: Path) -> str | None:
    refused = files.refusal(path)  # a folder, a socket, a block device
    if refused:
        return refused
    problem = _folder_problem(path.parent)
    if problem:
        return f"folder {str(path.parent)!r}: {problem}"
    if path.exists() and not os.access(path, os.W_OK):
        return "a file the sandbox may not write to"
    return None


def _folder_problem(folder: Path) -> str | None:
    """Why files cannot be written into folder (made when missing), or None."""
    if folder.exists():
        if not folder.is_dir():
            return "not a folder"
        if not os.access(folder, os.W_OK | os.X_OK):
            return "a folder the sandbox may not write to"
        return None
    parent = folder.parent
    if not parent.is_dir():
        reason = "not a folder" if parent.exists() else "no such folder"
        return f"{reason}: {str(parent)!r}"
    if not os.access(parent, os.W_OK | os.X_OK):
        return f"cannot be made in {str(parent)!r}, a folder the sandbox may not write to"
    return None
