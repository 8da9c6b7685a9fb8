"""The Windows stage's pytest plugin (loaded with -p by windows/cross.py): the cases of
windows/pending_registration.txt become strict xfails there, each with its reason."""

from pathlib import Path

import pytest

REASON = "the page's rewrite does not behave as the Windows Python's yet"


def _pending(root):
    path = Path(root) / "windows" / "pending_registration.txt"
    lines = path.read_text(encoding="utf-8").splitlines()
    return {line for line in lines if line.strip() and not line.startswith("#")}


def pytest_collection_modifyitems(config, items):
    pending = _pending(config.rootpath)
    for item in items:
        if item.path.name == "test_registration.py" and item.name in pending:
            item.add_marker(pytest.mark.xfail(reason=REASON, strict=True))
