"""PyInstaller hooks for the Corvane modules.

Both modules import what they need from C++, where PyInstaller's analysis
cannot see it: a host frozen without these hooks builds cleanly and then fails
at run time with ModuleNotFoundError. Installed with the project, the hooks are
found through the `pyinstaller40` entry point; a host that copies the module
files into its own folder passes `get_hook_dirs()[0]` (or a copy of the
`hooks` folder) to `--additional-hooks-dir`.
"""

import os

from .hooks.module_imports import ADD_STRATEGY_CORVANE, CORVANE, CORVANE_AT_RUN

__all__ = ["ADD_STRATEGY_CORVANE", "CORVANE", "CORVANE_AT_RUN", "get_hook_dirs"]


def get_hook_dirs():
    """The folders holding the hook files, as PyInstaller's `hook-dirs` entry point returns them."""
    return [os.path.join(os.path.dirname(os.path.abspath(__file__)), "hooks")]
