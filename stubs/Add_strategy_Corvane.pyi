# Type stubs of the installer module Add_strategy_Corvane (the compiled
# extension module). Importing it edits the host page; these are the
# attributes it leaves behind.
import os as os
import sys as sys
from collections.abc import Iterable

code1: str
base_path: str
file_path_html: str
file_path_js: str

def add_code_after_line(file_path: str, code_to_add: str, target_line: str) -> None: ...
def add_code_after_two_lines(file_path: str, code_to_add: str, target_line: str) -> None: ...
def add_code_after_three_lines(file_path: str, code_to_add: str, target_line: str) -> None: ...

# start_markers is walked again for every line: a list or tuple, not an iterator.
def delete_blocks_from_html_file(file_path: str, start_markers: Iterable[str]) -> None: ...
def delete_blocks_from_js_file(file_path: str, start_markers: Iterable[str]) -> None: ...
