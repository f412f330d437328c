"""The host's live graph module as the bare host ships it: a window that only
counts what it is shown, and imports nothing."""

windows = []


class LiveGraph:
    def __init__(self, title, label, icon, initial_balance):
        self.points = 0
        self.ran = False
        windows.append(self)

    def update_graph(self, label, xs, ys, stake):
        self.points = len(xs)

    def keep_alive(self):
        pass

    def run(self):
        self.ran = True
