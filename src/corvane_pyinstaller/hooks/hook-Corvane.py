# The strategy module imports its standard modules and the host's Mardell and
# Live_Graph from C++; name them so the bundle carries them.
import os
import runpy

_lists = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "module_imports.py"))

hiddenimports = [*_lists["CORVANE"], *_lists["CORVANE_AT_RUN"]]
