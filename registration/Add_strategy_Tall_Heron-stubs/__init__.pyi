# Types of the Add_strategy_Tall_Heron extension module, which patches the host's page when it
# is imported, for type checkers and editors on the host's side.

import os as os
import sys as sys

from _typeshed import FileDescriptorOrPath

code1: str
base_path: str
file_path_html: str
__test__: dict[str, object]

def add_code_after_line(
    file_path: FileDescriptorOrPath, code_to_add: str, target_line: str
) -> None: ...
