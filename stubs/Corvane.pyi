# Type stubs of the strategy module Corvane (the compiled extension module).
# Amounts are the host's ints or floats (an int passes where float is named);
# the identifiers the host passes through to its own operations are opaque.
import json as json
import os as os
import random as random
import time as time
import tkinter
from datetime import datetime as datetime
from tkinter import simpledialog as simpledialog
from types import ModuleType
from typing import Any, Literal

# The module binds tkinter under this name.
tk = tkinter

Mardell: ModuleType
Live_Graph: ModuleType
# 0 after import; a truthy value switches result entry to a Tk prompt.
test: int

def read_data_from_file(
    file_path: str | bytes | os.PathLike[str] | os.PathLike[bytes], /
) -> Any: ...
def Corvane_Strategy(
    casino: object,
    table: object,
    currency: object,
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    number: object,
    to_addr: str,
    version: object,
    liveStats: object,
) -> None: ...
def Corvane_Simulator(
    base_unit: float, initial_balance: float, goal: float, max_loss: float
) -> Literal["yes", "no"]: ...
def Corvane_Percentage(
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    username: object,
    already_checked: object,
) -> float: ...
def Corvane_Optimal_Base_Unit(
    casino: object,
    table: object,
    currency: object,
    initial_balance: float,
    goal: float,
    max_loss: float,
    username: object,
) -> tuple[float, float]: ...
