"""Every recorded output of the sandbox, run again: the text, the JSON and the files of each case
in sandbox_outputs.py must be what tests/sandbox_outputs/ holds, byte for byte. An output changed
on purpose is recorded anew with `.venv/bin/python tests/sandbox_outputs.py [CASE...]`."""

import pytest
from sandbox_outputs import CASES, needs_strategy, outputs, record_path

pytestmark = pytest.mark.not_on_windows(
    "the sandbox computes and draws with numpy, whose Windows wheel ends the process under "
    "wine 8 (it calls crealf, which wine's C runtime lacks)"
)


def _case(name):
    marks = () if needs_strategy(CASES[name]) else pytest.mark.pure_python
    return pytest.param(name, marks=marks, id=name)


@pytest.mark.parametrize("name", [_case(name) for name in CASES])
def test_the_sandbox_shows_and_writes_what_was_recorded(request, name):
    if needs_strategy(CASES[name]):
        request.getfixturevalue("tall_heron")
    recorded = record_path(name).read_text(encoding="utf-8")
    assert outputs(name) == recorded, (
        f"re-record with `.venv/bin/python tests/sandbox_outputs.py {name}` if on purpose"
    )
