"""Loading Tall_Heron: what the namespace holds, the single instance, and failures that leave
nothing behind. Import state belongs to a process, so those cases run in fresh interpreters."""

import os
import types

import pytest
from support import SILVER_LANTERN as TARGET
from support import TALL_HERON

PUBLISHED = [
    "Wheel_Pilot",
    "time",
    "datetime",
    "json",
    "Percentages",
    "Live_Graph",
    "Image",
    "ImageTk",
    "pyautogui",
    "patterns",
    "Tall_Heron_Strategy",
    "Tall_Heron_Simulator",
    "Tall_Heron_Percentage",
    "Tall_Heron_Optimal_Base_Unit",
    "__test__",
]
CALLABLES = PUBLISHED[9:14]


def test_namespace_holds_the_imports_and_callables_in_binding_order(run_python):
    # In a fresh interpreter: a test that deletes and restores a name moves it to the end.
    proc = run_python(f"""
        import builtins, datetime, json, time
        import PIL.Image, PIL.ImageTk
        import Tall_Heron as t
        names = [n for n in vars(t) if n in {PUBLISHED!r} or not n.startswith("__")]
        assert names == {PUBLISHED!r}, names
        assert t.__builtins__ is builtins
        assert t.time is time and t.json is json and t.datetime is datetime.datetime
        assert t.Image is PIL.Image and t.ImageTk is PIL.ImageTk
        assert t.__test__ == {{}}
        print("ok")
    """)
    assert proc.stdout.strip() == "ok", proc.stderr


@pytest.mark.parametrize("name", CALLABLES)
def test_callables_are_plain_builtin_functions(tall_heron, name):
    fn = getattr(tall_heron, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__name__ == name and fn.__qualname__ == name
    assert fn.__module__ == "Tall_Heron"
    assert fn.__doc__ is None and fn.__text_signature__ is None


def test_repeat_import_and_reload_return_the_same_module_and_run_nothing(run_python):
    proc = run_python("""
        import importlib, sys
        import Tall_Heron as first
        first.patterns = "rebound by the host"
        del sys.modules["Tall_Heron"]
        import Tall_Heron as second
        third = importlib.reload(second)
        assert first is second is third, "a second module object"
        assert first.patterns == "rebound by the host", "load-time code ran again"
        print("ok")
    """)
    assert proc.stdout.strip() == "ok", proc.stderr


# One load-time import fails: a module the host lacks (None in sys.modules blocks its import), or
# one whose own import raises. The error must leave unchanged, with our traceback entry.
BROKEN_IMPORTS = [
    (
        "Wheel_Pilot",
        None,
        "ModuleNotFoundError",
        "import of Wheel_Pilot halted; None in sys.modules",
    ),
    ("Live_Graph", None, "ModuleNotFoundError", "import of Live_Graph halted; None in sys.modules"),
    ("pyautogui", None, "ModuleNotFoundError", "import of pyautogui halted; None in sys.modules"),
    ("Percentages", "raise RuntimeError('wheel broken')", "RuntimeError", "wheel broken"),
]


@pytest.mark.parametrize("missing, source, error, message", BROKEN_IMPORTS)
def test_failed_import_leaves_nothing_and_a_later_import_starts_afresh(
    run_python, tmp_path, missing, source, error, message
):
    if source is not None:
        (tmp_path / f"{missing}.py").write_text(source)
    proc = run_python(f"""
        import sys, traceback
        if {source is not None!r}:
            sys.path.insert(0, {str(tmp_path)!r})
        else:
            sys.modules[{missing!r}] = None
        try:
            import Tall_Heron
        except {error} as e:
            assert str(e) == {message!r}, str(e)
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            assert "init Tall_Heron" in names, names
        else:
            raise AssertionError("import succeeded")
        assert "Tall_Heron" not in sys.modules
        if {source is not None!r}:
            sys.path.pop(0)
        sys.modules.pop({missing!r}, None)
        import Tall_Heron
        assert Tall_Heron.__test__ == {{}}
        assert callable(Tall_Heron.Tall_Heron_Optimal_Base_Unit)
        print("ok")
    """)
    assert proc.stdout.strip() == "ok", proc.stderr


@pytest.mark.parametrize("package, name", [("datetime", "datetime"), ("PIL", "ImageTk")])
def test_a_name_missing_from_its_package_is_an_import_error(run_python, package, name):
    proc = run_python(f"""
        import sys, traceback, importlib
        module = importlib.import_module({package!r})
        class NotFound:  # the package lacks the submodule
            def find_spec(self, fullname, path=None, target=None):
                if fullname == "PIL.ImageTk":
                    raise ModuleNotFoundError(fullname, name=fullname)
        sys.meta_path.insert(0, NotFound())
        saved = getattr(module, {name!r}, None)
        if saved is not None and {package!r} == "datetime":
            delattr(module, {name!r})
        try:
            import Tall_Heron
        except ImportError as e:
            assert str(e) == "cannot import name " + {name!r}, str(e)
            assert "init Tall_Heron" in [f.name for f in traceback.extract_tb(e.__traceback__)]
        else:
            raise AssertionError("import succeeded")
        assert "Tall_Heron" not in sys.modules
        print("ok")
    """)
    assert proc.stdout.strip() == "ok", proc.stderr


def test_loading_calls_no_host_function_and_prints_nothing(run_python):
    proc = run_python("""
        import emulated_host
        import Tall_Heron
        assert emulated_host.host.log == [], emulated_host.host.log
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == ""


# The host's folder at registration: no page, a page replaced whole, and one rewritten in place
# (a second link), each route with the calls of its own into the system.
PAGES = {
    "no page": lambda folder: None,
    "a page replaced whole": lambda folder: (folder / "index.html").write_text(f"{TARGET}\n"),
    "a page rewritten in place": lambda folder: (
        (folder / "index.html").write_text(f"{TARGET}\n"),
        os.link(folder / "index.html", folder / "second-link.html"),
    ),
}


@pytest.mark.parametrize("page", PAGES.values(), ids=PAGES.keys())
def test_loading_registers_no_exit_function_and_imports_nothing_more(run_python, tmp_path, page):
    # What the modules import is imported first: a package may register exit functions of its own.
    # atexit is then taken out of sys.modules, so that importing it again would show in the hook.
    # Patching the page imports nothing either (on Windows, no msvcrt for a descriptor's HANDLE).
    page(tmp_path)
    proc = run_python(f"""
        import atexit, datetime, json, os, sys, time
        import Live_Graph, Percentages, PIL.Image, PIL.ImageTk, pyautogui, Wheel_Pilot

        class Watch:
            seen = []

            def find_spec(self, name, path=None, target=None):
                self.seen.append(name)

        before = atexit._ncallbacks()
        del sys.modules["atexit"]
        sys.meta_path.insert(0, Watch())
        sys._MEIPASS = {str(tmp_path)!r}
        import Tall_Heron
        import Add_strategy_Tall_Heron
        print(atexit._ncallbacks() - before, Watch.seen, "atexit" in sys.modules)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "0 ['Tall_Heron', 'Add_strategy_Tall_Heron'] False"
    if (tmp_path / "index.html").exists():
        assert TALL_HERON in (tmp_path / "index.html").read_text()
