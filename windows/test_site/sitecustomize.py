"""Started by every interpreter of the Windows test Python under wine, for two things wine 8
lacks that CPython 3.12 would otherwise call, each of which ends the process:

- CopyFile2, which shutil's copies use on Windows when _winapi offers it: without it, shutil
  copies the bytes itself, as on other platforms;
- WMI's answers (propsys.VariantToString), which platform asks through _wmi for the Windows
  version: without _wmi, platform reads the version the way it did before 3.12."""

import _winapi
import sys

if hasattr(_winapi, "CopyFile2"):
    del _winapi.CopyFile2

sys.modules.setdefault("_wmi", None)
