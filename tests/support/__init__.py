"""Helpers shared by the test modules (the fixtures are in tests/conftest.py).

- `outcomes`: what a call gives (value or exception), compared side by side.
- `hosts`: small host doubles many tests build answers from.
- `sessions`: one live session on the scripted host, alone or beside the reference.
- `refs`: reference counts of a set of objects.
- `demo`: running the offline demo runner.
"""
