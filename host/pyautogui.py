"""Stand-in for pyautogui on the emulated host: the virtual screen's size and nothing else.

It shadows the real package only while host/ comes first on sys.path. Nothing here moves a mouse
or reads a screen; any other pyautogui function raises NotImplementedError.
"""

from collections import namedtuple

from emulated_host import host as _host

Size = namedtuple("Size", "width height")


@_host.operation("pyautogui.size")
def size():
    width, height = _host.settings.screen
    return Size(width, height)


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    raise NotImplementedError(f"the emulated host does not model pyautogui.{name}")
