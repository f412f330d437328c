"""A bare host: it imports the two plug-in modules and nothing else, so what
the modules themselves import reaches a frozen bundle only through their hooks.

It reports what it sees as `key: value` lines. The table and the graph window
are reached through the strategy module's own bindings, and the session's
waits run on a virtual clock put in place of the module's `time`.
"""

import Add_strategy_Corvane
import Corvane

OPTION = '<option value="Corvane">Corvane</option>'
DATA_TEXT = '{"casino": "Sim", "chips": [0.1, 0.5, 1, 5], "goal": 20.5, "open": null, "live": true}'


class VirtualClock:
    """time() and sleep() for the session: sleeping moves the clock on at once."""

    def __init__(self, start):
        self.now = start

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


def main():
    print("bundle folder:", Add_strategy_Corvane.base_path)
    with open(Add_strategy_Corvane.file_path_html) as page:
        print("options in page:", page.read().count(OPTION))

    # The data file is written in the working folder and read back by the module.
    with open("corvane-data.json", "w") as data:
        data.write(DATA_TEXT)
    print("data:", repr(Corvane.read_data_from_file("corvane-data.json")))

    Corvane.random.seed(7)
    print("percentage:", repr(Corvane.Corvane_Percentage(1, 100, 20, 50, "host", False)))
    print("optimal base unit:", repr(Corvane.Corvane_Optimal_Base_Unit("Sim", "T1", "EUR", 100, 20, 50, "host")))

    clock = VirtualClock(1_000_000.0)
    Corvane.time = clock
    Corvane.Corvane_Strategy("Sim", "T1", "EUR", 1, 100, 10, 50, 0, "host@example.org", "v1", True)
    table = Corvane.Mardell
    row = dict(table.records)["save_data"]
    print("session:", repr(row[1:]))
    print("virtual seconds:", repr(round(clock.now - 1_000_000.0, 2)))
    print("results read:", table.calls["result_check"])
    print("dozen clicks:", table.calls["click_on_twelve"])
    window = Corvane.Live_Graph.windows[0]
    print("graph points:", window.points, "run:", window.ran)


main()
