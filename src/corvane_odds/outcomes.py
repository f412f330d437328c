"""The four ends of a session, by the plug-in's own names, in the order the
tools show them, with the keys the odds tool's results use for each.

Plain Python: the workbench and the page read them without the tools' libraries.
- "Won": the balance reached the initial balance plus the goal.
- "Table Limit": no stake could be placed any more (the base stake or a forced
  recovery would pass the loss limit or the table's dozen maximum), the
  balance elsewhere than where it started.
- "Tied": the same, at the initial balance.
- "Lost": the balance fell below the initial balance minus the loss limit.
"""

NAMES = ("Won", "Table Limit", "Tied", "Lost")
KEYS = ("won", "table_limit", "tied", "lost")
# name -> key and key -> name
KEY = dict(zip(NAMES, KEYS))
NAME = dict(zip(KEYS, NAMES))
