"""Stand-in for the host application's live statistics window (a first, small version)."""


class LiveGraph:
    def __init__(self, title, label, icon_path, initial_balance):
        self.title = title
        self.label = label
        self.points = [(0, initial_balance)]

    def update_graph(self, label, xs, ys, stake):
        self.points = list(zip(xs, ys))

    def keep_alive(self):
        pass

    def run(self):
        pass
