"""Stand-in for the host application's main module (a first, small version)."""

BASE_UNITS = [0.1, 0.5, 1, 5]


def get_base_units(casino, table, currency):
    return list(BASE_UNITS)
