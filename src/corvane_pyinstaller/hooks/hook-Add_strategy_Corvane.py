# The installer imports os and sys from C++; both are always in a bundle, but
# naming them keeps the hook true to the module should that ever change.
import os
import runpy

_lists = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "module_imports.py"))

hiddenimports = list(_lists["ADD_STRATEGY_CORVANE"])
