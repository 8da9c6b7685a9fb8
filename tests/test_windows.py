"""The modules for 64-bit Windows, cross-built here with mingw-w64 (windows/cross.py): what each
.pyd imports and exports, as its PE headers say, and the win_amd64 wheel, unpacked into the
official embeddable CPython 3.12 and run there under wine, where both modules answer as the
Linux build does. The rest of the suite runs on that build in the Windows stage of ./run test."""

import base64
import csv
import email.parser
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest
from conftest import _file_not_on_windows as file_not_on_windows
from support import CAN_DROP_POWERS, without_override_powers, without_sanitizers

from windows import cross

ROOT = Path(__file__).resolve().parent.parent
MODULES = ("Tall_Heron", "Add_strategy_Tall_Heron")
AS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0

pytestmark = pytest.mark.not_on_windows("the cross build is made, and run under wine, on Linux")


def missing(what, packages):
    """Fails where ./run could have installed the Debian packages (as root), skips elsewhere."""
    if AS_ROOT and shutil.which("apt-get"):
        pytest.fail(f"{what} is missing: `./run test` installs {packages}")
    pytest.skip(f"{what} is missing, and only root can install {packages} here")


def cross_tool(*args, timeout=1200):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "windows" / "cross.py"), *args],
        cwd=ROOT,
        env=without_sanitizers(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr
    return Path(proc.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def modules():
    if shutil.which(f"{cross.MINGW}g++-win32") is None or shutil.which("gendef") is None:
        missing("mingw-w64", "g++-mingw-w64-x86-64-win32 and mingw-w64-tools")
    folder = cross_tool("build")
    return {name: folder / f"{name}{cross.EXT_SUFFIX}" for name in MODULES}


@pytest.fixture(scope="module")
def wheel(modules, tmp_path_factory):
    return cross_tool("wheel", str(tmp_path_factory.mktemp("windows-wheel")))


@pytest.fixture(scope="module")
def wine():
    if not Path(cross.WINE).exists():
        missing("wine64", "wine64")
    return cross_tool("test-python")


# The tests that run wine in the prefix share a worker: a wineserver that one of them starts for
# the prefix is the other's too.
shares_the_prefix = pytest.mark.xdist_group("wine prefix")


# --- the cross build ------------------------------------------------------------------------------

# A python-config of this machine's Python 3.12, as its installation's bin/ puts it on PATH: it
# answers what a real one answers here, and notes that it was asked.
HOST_CONFIG = """#!/bin/sh
echo "$@" >> "{asked}"
case "$1" in
  --prefix) echo /usr ;;
  --exec-prefix) echo /usr ;;
  --abiflags) echo ;;
  --includes|--cflags) echo -I/usr/include/python3.12 ;;
  --libs|--ldflags) echo -ldl -lm ;;
  --extension-suffix) echo .cpython-312-x86_64-linux-gnu.so ;;
  --configdir) echo /usr/lib/python3.12/config-3.12-x86_64-linux-gnu ;;
esac
"""


def test_the_cross_build_asks_nothing_of_a_python_config_on_path(modules, tmp_path):
    # Found by FindPython, such a script gave the mingw link this machine's -ldl, which it cannot
    # find. Of this machine's Python the cross build takes the version only.
    folder = tmp_path / "bin"
    folder.mkdir()
    asked = tmp_path / "asked"
    for name in ("python3.12-config", "python3-config", "python-config"):
        script = folder / name
        script.write_text(HOST_CONFIG.format(asked=asked))
        script.chmod(0o755)
    env = dict(without_sanitizers(), PATH=f"{folder}{os.pathsep}{os.environ['PATH']}")
    assert shutil.which("python3.12-config", path=env["PATH"]) == str(folder / "python3.12-config")
    cmake_dir = tmp_path / "cmake"
    cross.configure(cmake_dir, env=env)
    assert not asked.exists(), asked.read_text()
    cache = (cmake_dir / "CMakeCache.txt").read_text()
    assert str(folder) not in cache
    rules = (cmake_dir / "build.ninja").read_text()
    assert "-ldl" not in rules and "libpython312.a" in rules


# --- the PE headers -------------------------------------------------------------------------------


class PeImage:
    """The headers of a PE32+ image as a loader reads them: the machine, the sections, the COFF
    symbol table, the DLLs and functions named by the import and delay-load tables, and the names
    the export table offers."""

    IMPORTS, DELAY_IMPORTS, EXPORTS = 1, 13, 0

    def __init__(self, data):
        self.data = data
        assert data[:2] == b"MZ"
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        assert data[pe : pe + 4] == b"PE\0\0"
        self.machine, sections, _, self.symbol_table, self.symbols, optional_size, _ = (
            struct.unpack_from("<HHIIIHH", data, pe + 4)
        )
        optional = pe + 24
        (magic,) = struct.unpack_from("<H", data, optional)
        assert magic == 0x20B, "not a PE32+ image"
        (count,) = struct.unpack_from("<I", data, optional + 108)
        self.directories = [
            struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)
        ]
        self.sections = []
        self.section_names = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            # A name longer than 8 bytes is "/" and its offset in the symbol table's strings.
            self.section_names.append(data[at : at + 8].rstrip(b"\0").decode("ascii"))
            size, address, raw_size, raw = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((address, max(size, raw_size), raw))

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError(f"RVA {rva:#x} is in no section")

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at : self.data.index(b"\0", at)].decode("ascii")

    def dll_names(self, directory, entry_size, name_field):
        rva, size = self.directories[directory]
        names = []
        if rva == 0 or size == 0:
            return names
        at = self.offset(rva)
        while True:
            entry = self.data[at : at + entry_size]
            if entry == bytes(entry_size):
                return names
            (name,) = struct.unpack_from("<I", entry, name_field)
            names.append(self.string(name))
            at += entry_size

    def imports(self):
        return self.dll_names(self.IMPORTS, 20, 12)

    def imported_functions(self):
        """{DLL: sorted names} of the import table; a function imported by ordinal is "#N"."""
        rva, size = self.directories[self.IMPORTS]
        functions = {}
        if rva == 0 or size == 0:
            return functions
        at = self.offset(rva)
        while True:
            lookup, _, _, name, first = struct.unpack_from("<IIIII", self.data, at)
            if (lookup, name, first) == (0, 0, 0):
                return functions
            names = []
            thunk = self.offset(lookup or first)
            while entry := struct.unpack_from("<Q", self.data, thunk)[0]:
                by_ordinal = entry >> 63
                names.append(f"#{entry & 0xFFFF}" if by_ordinal else self.string(entry + 2))
                thunk += 8
            functions[self.string(name)] = sorted(names)
            at += 20

    def delay_imports(self):
        return self.dll_names(self.DELAY_IMPORTS, 32, 4)

    def exports(self):
        rva, _ = self.directories[self.EXPORTS]
        at = self.offset(rva)
        count, _, names = struct.unpack_from("<III", self.data, at + 24)
        table = self.offset(names)
        return [
            self.string(struct.unpack_from("<I", self.data, table + 4 * i)[0]) for i in range(count)
        ]


# What each module calls in Windows itself and in its C runtime, beside python312.dll: its own calls
# and those of what mingw-w64 links in (libgcc, libstdc++ and the C runtime's start-up, as the host
# ships none of mingw's DLLs). That start-up (dllcrt2: Sleep; its pseudo-relocations: VirtualQuery
# and VirtualProtect; thread-local storage: the critical sections and TlsGetValue) and the unwinder
# of C++ exceptions (RaiseException, Rtl*) are in both; so are libstdc++'s locks of the win32
# threads model (gthr-win32: semaphores and Tls*), behind the guards of function-local statics and
# the exceptions' emergency pool. The posix model would bring winpthreads and its thread control
# (SuspendThread, SetThreadContext, SetSystemTime, OutputDebugStringA...) that nothing here uses.
RUNTIME_IMPORTS = {
    "KERNEL32.dll": [
        "CloseHandle", "CreateSemaphoreW", "DeleteCriticalSection", "EnterCriticalSection",
        "GetCurrentThreadId", "GetLastError", "InitializeCriticalSection", "IsDBCSLeadByteEx",
        "LeaveCriticalSection", "MultiByteToWideChar", "RaiseException", "ReleaseSemaphore",
        "RtlCaptureContext", "RtlLookupFunctionEntry", "RtlUnwindEx", "RtlVirtualUnwind",
        "SetLastError", "Sleep", "TlsAlloc", "TlsFree", "TlsGetValue", "TlsSetValue",
        "VirtualProtect", "VirtualQuery", "WaitForSingleObject", "WideCharToMultiByte",
    ],
    "msvcrt.dll": [
        "___lc_codepage_func", "___mb_cur_max_func", "__iob_func", "_amsg_exit", "_errno",
        "_initterm", "_lock", "_unlock", "abort", "calloc", "fputc", "fputs", "free", "fwrite",
        "localeconv", "malloc", "memcpy", "memset", "realloc", "strcmp", "strerror", "strlen",
        "strncmp", "vfprintf", "wcslen",
    ],
}  # fmt: skip
OWN_IMPORTS = {
    # The strategy's turns between host calls: the performance counter is its monotonic clock.
    "Tall_Heron": {"KERNEL32.dll": ["QueryPerformanceCounter", "QueryPerformanceFrequency"]},
    # The registration's page: its lock (a named mutex, waited for a bounded time: the tick count),
    # the new file beside it and its rights (the page's DACL, advapi32's), a kept copy's owner and
    # DACL against this user's token and one of its own, the random part of that file's name
    # (rand_s, which the C runtime looks up in advapi32 at its first call), the thread-local list
    # of held locks (libstdc++'s destructors at thread exit hold the module loaded), the
    # interpreter's own HANDLE of a descriptor (found in python312.dll), and byte searches.
    "Add_strategy_Tall_Heron": {
        "ADVAPI32.dll": [
            "AddAccessAllowedAce", "CreateWellKnownSid", "EqualSid", "GetAce", "GetLengthSid",
            "GetNamedSecurityInfoW", "GetSecurityDescriptorControl", "GetSecurityInfo",
            "GetTokenInformation", "InitializeAcl", "OpenProcessToken", "OpenThreadToken",
            "SetNamedSecurityInfoW",
        ],
        "KERNEL32.dll": [
            "CreateFileW", "CreateMutexW", "FreeLibrary", "GetCurrentProcess", "GetCurrentThread",
            "GetFileAttributesExW", "GetFileInformationByHandle", "GetFileInformationByHandleEx",
            "GetFileType", "GetModuleHandleExW", "GetModuleHandleW", "GetProcAddress",
            "GetTickCount64", "LoadLibraryW", "LocalFree", "ReleaseMutex",
            "SetFileInformationByHandle",
        ],
        "msvcrt.dll": ["_close", "_read", "memchr", "memcmp", "memmove"],
    },
}  # fmt: skip


def expected_imports(name):
    expected = {dll: set(functions) for dll, functions in RUNTIME_IMPORTS.items()}
    for dll, functions in OWN_IMPORTS[name].items():
        expected.setdefault(dll, set()).update(functions)
    return {dll: sorted(functions) for dll, functions in expected.items()}


@pytest.fixture(scope="module")
def python_exports(modules):
    return set(PeImage((cross.BUILD / "python" / "python312.dll").read_bytes()).exports())


@pytest.mark.parametrize("name", MODULES)
def test_each_module_imports_only_what_it_calls(modules, python_exports, name):
    image = PeImage(modules[name].read_bytes())
    assert image.machine == 0x8664  # x86-64
    imported = image.imported_functions()
    python = imported.pop("python312.dll")
    assert imported == expected_imports(name)
    assert image.delay_imports() == []
    # The interpreter's functions: each one there in the host's python312.dll, so that the module
    # loads in it.
    assert python and [f for f in python if f not in python_exports] == []


@pytest.mark.parametrize("name", MODULES)
def test_each_module_ships_stripped(modules, name):
    # No COFF symbol table, and no DWARF (whose sections have long names, "/4", that need it).
    image = PeImage(modules[name].read_bytes())
    assert (image.symbol_table, image.symbols) == (0, 0)
    assert [s for s in image.section_names if s.startswith(("/", ".debug"))] == []


@pytest.mark.parametrize("name", MODULES)
def test_each_module_exports_its_init_function_only(modules, name):
    assert PeImage(modules[name].read_bytes()).exports() == [f"PyInit_{name}"]


def test_the_import_table_reader_sees_every_dll_an_image_names(modules):
    # The reader against the one of binutils, on the real python312.dll, which imports many.
    dll = cross.BUILD / "python" / "python312.dll"
    dump = subprocess.run(
        [f"{cross.MINGW}objdump", "-p", str(dll)], capture_output=True, text=True, check=True
    ).stdout
    named = [line.split(":", 1)[1].strip() for line in dump.splitlines() if "DLL Name:" in line]
    image = PeImage(dll.read_bytes())
    assert len(named) > 3
    assert image.imports() + image.delay_imports() == named
    assert "Py_Initialize" in image.exports()
    # And every function of the import table, as binutils lists them under each DLL.
    listed, dll_name = {}, None
    for line in dump.split("The Import Tables", 1)[1].split("Delay Import", 1)[0].splitlines():
        if "DLL Name:" in line:
            dll_name = line.split(":", 1)[1].strip()
            listed[dll_name] = []
        elif not line.strip():
            dll_name = None  # a DLL's list ends with an empty line
        elif dll_name and len(fields := line.split()) == 3:
            # A function by name: its address, hint and name; by ordinal: the ordinal in hex.
            by_ordinal = fields[2] == "<none>"
            listed[dll_name].append(f"#{int(fields[1], 16)}" if by_ordinal else fields[2])
    assert {dll: sorted(names) for dll, names in listed.items()} == image.imported_functions()


# --- the wheel ------------------------------------------------------------------------------------


def test_the_wheel_holds_both_modules_their_stubs_and_metadata(wheel):
    assert wheel.name == "tall_heron-1.0.0-cp312-cp312-win_amd64.whl"
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        record = archive.read("tall_heron-1.0.0.dist-info/RECORD").decode()
        contents = {name: archive.read(name) for name in names}
        metadata = email.parser.Parser().parsestr(
            archive.read("tall_heron-1.0.0.dist-info/METADATA").decode()
        )
        wheel_file = email.parser.Parser().parsestr(
            archive.read("tall_heron-1.0.0.dist-info/WHEEL").decode()
        )
    assert sorted(names) == sorted(
        [
            "Add_strategy_Tall_Heron.cp312-win_amd64.pyd",
            "Tall_Heron.cp312-win_amd64.pyd",
            "Add_strategy_Tall_Heron-stubs/__init__.pyi",
            "Tall_Heron-stubs/__init__.pyi",
            "tall_heron-1.0.0.dist-info/METADATA",
            "tall_heron-1.0.0.dist-info/RECORD",
            "tall_heron-1.0.0.dist-info/WHEEL",
            "tall_heron-1.0.0.dist-info/licenses/LICENSE",
        ]
    )
    # Every file but RECORD itself is recorded with its hash and size.
    rows = {row[0]: row[1:] for row in csv.reader(io.StringIO(record))}
    assert set(rows) == set(names)
    for name, data in contents.items():
        if name.endswith("/RECORD"):
            assert rows[name] == ["", ""]
            continue
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert rows[name] == [f"sha256={digest}", str(len(data))], name
    assert wheel_file["Tag"] == "cp312-cp312-win_amd64"
    assert wheel_file["Root-Is-Purelib"] == "false"
    assert metadata["Name"] == "tall-heron"
    assert metadata["Version"] == "1.0.0"
    assert metadata["Requires-Python"] == "<3.13,>=3.12"
    assert metadata["License-Expression"] == "LicenseRef-Proprietary"
    assert "Operating System :: Microsoft :: Windows" in metadata.get_all("Classifier")
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert metadata.get_payload() == cross.project()["project"]["readme"]["text"]
    assert metadata.get_all("Requires-Dist") is None
    for stub in ("Tall_Heron", "Add_strategy_Tall_Heron"):
        source = ROOT / ("strategy" if stub == "Tall_Heron" else "registration")
        assert (
            contents[f"{stub}-stubs/__init__.pyi"]
            == (source / f"{stub}-stubs" / "__init__.pyi").read_bytes()
        )


# The same steps in the Windows Python and in this one: the page patched at import, then a
# seeded estimate (the host's wheel) and sessions of the simulator.
ANSWERS = """
import os, sys
sys._MEIPASS = sys.argv[1]
import Add_strategy_Tall_Heron
del sys._MEIPASS
import Percentages, Tall_Heron
Percentages.seed(5)
print("percentage", repr(Tall_Heron.Tall_Heron_Percentage(1, 100, 20, 50, "user", False)))
Percentages.seed(7)
print("simulator", [Tall_Heron.Tall_Heron_Simulator(1, 100, 20, 50) for _ in range(20)])
with open(os.path.join(sys.argv[1], "index.html"), encoding="utf-8") as page:
    print("page", page.read().splitlines()[:80])
print("modules", sorted(os.path.basename(m.__file__) for m in
      (Add_strategy_Tall_Heron, Tall_Heron)))
"""


def page_folder(path):
    path.mkdir()
    shutil.copyfile(ROOT / "host" / "emulated_host" / "index.html", path / "index.html")
    return path


@shares_the_prefix
def test_the_wheel_unpacked_into_the_embeddable_python_answers_as_on_linux(wheel, wine, tmp_path):
    # The distribution as it comes, its python312._pth unchanged: the wheel goes into its own
    # folder ("." there), the host's modules and Pillow are named on lines of their own.
    python = tmp_path / "python"
    shutil.copytree(cross.BUILD / "python", python)
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(python)
    site = wine / "Lib" / "site-packages"
    pth = python / "python312._pth"
    lines = pth.read_text().splitlines()
    assert lines[:2] == ["python312.zip", "."]
    lines[2:2] = [cross.windows_path(ROOT / "host"), cross.windows_path(site)]
    pth.write_text("\n".join(lines) + "\n")
    script = tmp_path / "answers.py"
    script.write_text(textwrap.dedent(ANSWERS))

    out = io.BytesIO()
    env = cross.wine_environment(cross.BUILD / "prefix")
    rc = cross.run_piped(
        [
            cross.WINE,
            python / "python.exe",
            cross.windows_path(script),
            cross.windows_path(page_folder(tmp_path / "windows_page")),
        ],
        sink=out,
        env=env,
        timeout=600,
    )
    windows = out.getvalue().decode("utf-8", "replace")
    assert rc == 0, windows

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "host"), env.get("PYTHONPATH", "")])
    linux = subprocess.run(
        [sys.executable, str(script), str(page_folder(tmp_path / "linux_page"))],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert linux.returncode == 0, linux.stderr

    def answers(text):
        return [line for line in text.splitlines() if not line.startswith("modules")]

    assert answers(windows.replace("\r\n", "\n")) == answers(linux.stdout)
    assert "Tall Heron" in windows
    assert (
        "modules ['Add_strategy_Tall_Heron.cp312-win_amd64.pyd', 'Tall_Heron.cp312-win_amd64.pyd']"
        in windows
    )


# --- the read-only attribute, which binds root under wine only without its override powers -----


@shares_the_prefix
@pytest.mark.skipif(not CAN_DROP_POWERS, reason="the read-only cases already bind this user")
def test_the_read_only_page_cases_run_on_windows_without_roots_override_powers(modules, wine):
    # Under wine, root writes a file whatever its read-only attribute says, as it writes whatever
    # the permission bits say: the Windows stage skips these cases, and they run here instead.
    env = without_sanitizers()
    subprocess.run([cross.WINESERVER, "-w"], env=cross.wine_environment(cross.BUILD / "prefix"))
    proc = subprocess.run(
        [*without_override_powers(), sys.executable, str(ROOT / "windows" / "cross.py"), "pytest",
         "-q", "tests/test_registration.py", "-k", "read_only_page and not folder"],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert proc.returncode == 0 and " passed" in proc.stdout, proc.stdout + proc.stderr
    assert "skipped" not in proc.stdout, proc.stdout


# --- the Windows stage's tests ----------------------------------------------------------------


def under_wine(python, args):
    """pytest with `args` in the test Python under wine, as the Windows stage runs it: its
    output, with this machine's path separators."""
    out = io.BytesIO()
    with cross.wineserver(cross.BUILD / "prefix") as env:
        env["PYTHONPATH"] = cross.windows_path(cross.BUILD / "modules")
        rc = cross.run_piped(
            [cross.WINE, python / "python.exe", "-m", "pytest", "-p", "no:cacheprovider", *args],
            sink=out, cwd=ROOT, env=env, timeout=600,
        )  # fmt: skip
    text = out.getvalue().decode("utf-8", "replace").replace("\r\n", "\n")
    assert rc == 0, text
    return text.replace("tests\\", "tests/")


def collected(output):
    return {line for line in output.splitlines() if "::" in line}


@shares_the_prefix
def test_the_windows_stage_runs_every_module_test_but_those_marked_with_their_reasons(wine):
    # What the stage collects there is what it collects here (a new file's tests with the rest),
    # but for the files marked not_on_windows: one item each, never imported there.
    marked = {
        f"tests/{path.name}": reason
        for path in sorted((ROOT / "tests").glob("test_*.py"))
        if (reason := file_not_on_windows(path)) is not None
    }
    assert "tests/test_windows.py" in marked
    listing = ["--collect-only", "-q", *cross.STAGE_TESTS]
    here = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *listing],
        cwd=ROOT, env=without_sanitizers(), capture_output=True, text=True, timeout=600,
    )  # fmt: skip
    assert here.returncode == 0, here.stdout + here.stderr
    expected = {test for test in collected(here.stdout) if test.split("::")[0] not in marked}
    assert any(test.startswith("tests/test_arguments.py::") for test in expected)
    there = under_wine(wine, listing)
    assert collected(there) == expected | {f"{path}::not_on_windows" for path in marked}
    # Each of those reported skipped there, with the reason given.
    skips = under_wine(wine, ["-q", "-rs", "-m", "not pure_python and not_on_windows"])
    skipped = dict(
        line.split("] ", 1)[1].split(": not on Windows: ", 1)
        for line in skips.splitlines()
        if line.startswith("SKIPPED [") and ": not on Windows: " in line
    )
    assert {path: skipped.get(path) for path in marked} == marked
