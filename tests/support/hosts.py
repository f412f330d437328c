"""Small host doubles shared by the session tests."""


class HostError(RuntimeError):
    """An ordinary error of the host: the session's fallbacks may take it."""


class Items(dict):
    """A map whose items() yields whatever it was given (pairs or not)."""

    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return iter(self._items)
