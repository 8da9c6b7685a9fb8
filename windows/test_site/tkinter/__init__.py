"""A stand-in for tkinter in the Windows test Python: the embeddable distribution ships no Tcl/Tk,
and Pillow's ImageTk, which the strategy module imports at load, imports tkinter. The host's own
interpreter has the real one. Importing works; using anything of it says why it cannot."""


class TclError(Exception):
    pass


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    raise TclError(f"tkinter.{name}: the Windows test Python has no Tcl/Tk")
