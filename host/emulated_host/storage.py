"""Files the emulated host writes into a configured session folder: the saved series and session
records as JSON, and each session report as a plain-text e-mail.

Every file is written whole to a temporary file beside it and then moved into place, so a reader
never sees half a file and a failed write leaves the previous version standing.
"""

from __future__ import annotations

import json
import os
import tempfile
from email.message import EmailMessage
from pathlib import Path

SERIES_FILE = "series.json"
RECORDS_FILE = "sessions.json"


def write_atomically(path, data: bytes) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
    return path


def write_json(path, value) -> Path:
    # Values the host does not understand (a recipient object, say) are kept as their str.
    text = json.dumps(value, indent=2, default=str)
    return write_atomically(path, (text + "\n").encode("utf-8"))


def write_email(path, email, *, sent=None) -> Path:
    """The report as a mail client would keep it; its Date: header is `sent` (a datetime; by
    default the time it is written), in local time with its offset from UTC."""
    # Imported here: the host's modules import this one when the strategy loads, and the tests
    # of that load take names out of datetime to see the strategy's own import fail.
    from datetime import UTC, datetime
    from email.utils import format_datetime

    message = EmailMessage()
    message["Date"] = format_datetime((sent or datetime.now(UTC)).astimezone())
    message["From"] = str(email.from_addr)
    message["To"] = str(email.to_addr)
    message["Subject"] = f"{email.strategy} session at {email.casino}: {email.result}"
    lines = [
        ("Casino", email.casino),
        ("Table", email.table),
        ("Strategy", email.strategy),
        ("Result", email.result),
        ("Currency", email.currency),
        ("Base unit", email.base_unit),
        ("Initial balance", email.initial_balance),
        ("Final balance", email.balance),
        ("Goal", email.goal),
        ("Session time", email.total_time),
    ]
    message.set_content("".join(f"{label}: {value}\n" for label, value in lines))
    return write_atomically(path, bytes(message))
