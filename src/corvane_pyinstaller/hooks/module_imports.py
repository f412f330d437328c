"""The modules each Corvane module imports from C++, by their import names.

The hook files read these lists by path, so the folder works on its own as an
`--additional-hooks-dir` copy, without this package installed. Keep the lists
in step with the module frames: the tests compare them with what an import
really binds.
"""

# What `import Corvane` binds, in import order; `tk` is tkinter and
# `simpledialog` its submodule, which the package import alone does not load.
CORVANE = (
    "Mardell",
    "time",
    "random",
    "os",
    "json",
    "tkinter",
    "datetime",
    "Live_Graph",
    "tkinter.simpledialog",
)

# Imported by a live session while it runs (flooring a stake that is not a
# float), not bound at import.
CORVANE_AT_RUN = ("math",)

# What `import Add_strategy_Corvane` binds.
ADD_STRATEGY_CORVANE = ("os", "sys")
