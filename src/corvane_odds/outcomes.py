"""The four ends of a session, by the plug-in's own names, in the order the
tools show them, with the keys the odds tool's results use for each and what
ends a session that way, in a sentence a player reads.

Plain Python: the workbench and the page read them without the tools' libraries.
"""

NAMES = ("Won", "Table Limit", "Tied", "Lost")
KEYS = ("won", "table_limit", "tied", "lost")
# name -> key and key -> name
KEY = dict(zip(NAMES, KEYS))
NAME = dict(zip(KEYS, NAMES))

# What ends a session that way (every bet is checked against the loss limit
# and the table's maximum per dozen before it is placed).
MEANING = {
    "Won": "The balance reached the initial balance plus the goal.",
    "Table Limit": ("The next bet could no longer be placed (it would have taken the balance "
                    "below the loss limit, or passed the table's maximum per dozen), so the "
                    "session stopped short of the goal, at a balance other than the initial "
                    "one: this is how a session that does not win usually ends."),
    "Tied": ("The next bet could no longer be placed, as for Table Limit, with the balance "
             "back at the initial balance."),
    "Lost": ("The balance fell below the initial balance minus the loss limit: rare, since "
             "every bet is checked against the limit first (only amounts that are not exact "
             "in binary, such as 10 - 8.1, can end a cent below it)."),
}
