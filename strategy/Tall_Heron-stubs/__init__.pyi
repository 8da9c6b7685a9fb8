# Types of the Tall_Heron extension module, for type checkers and editors on the host's side.
# Amounts are the host's numbers, int or float; the callables convert nothing. Objects that are
# only passed on or tested for truth are typed `object`.

import json as json
import time as time
from datetime import datetime as datetime
from types import ModuleType
from typing import Literal

from PIL import Image as Image
from PIL import ImageTk as ImageTk

# The host's own modules, imported by name at load.
Wheel_Pilot: ModuleType
Percentages: ModuleType
Live_Graph: ModuleType
pyautogui: ModuleType

__test__: dict[str, object]

def patterns(pattern: float, /) -> Literal["S", "O"]: ...
def Tall_Heron_Strategy(
    casino: str,
    table: str,
    currency: str,
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    number: object,
    to_addr: str,
    version: object,
    liveStats: object,
) -> None: ...
def Tall_Heron_Simulator(
    base_unit: float, initial_balance: float, goal: float, max_loss: float
) -> Literal["yes", "no"]: ...
def Tall_Heron_Percentage(
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    username: object,
    already_checked: object,
) -> float: ...
def Tall_Heron_Optimal_Base_Unit(
    casino: str,
    table: str,
    currency: str,
    initial_balance: float,
    goal: float,
    max_loss: float,
    username: object,
) -> tuple[float, float]: ...
