"""Run at the start of every interpreter of the sanitize stage (this folder is on its PYTHONPATH).

UndefinedBehaviorSanitizer's runtime, loaded beside AddressSanitizer's, ignores the log_path of its
options and writes its reports to standard error only, which the tests capture for the interpreters
they start. Here its reports are sent to files beside AddressSanitizer's, where the stage counts
them. The report path belongs to the process: an interpreter that cannot load ctypes (an isolated
subinterpreter) leaves it to the main one.
"""

import os

_runtime = os.environ.get("TALL_HERON_UBSAN_RUNTIME")
_reports = os.environ.get("TALL_HERON_UBSAN_REPORTS")
if _runtime and _reports:
    try:
        import ctypes
    except ImportError:
        pass
    else:
        ctypes.CDLL(_runtime).__sanitizer_set_report_path(os.fsencode(_reports))
