"""Helpers shared by the test modules (the fixtures are in tests/conftest.py).

- `outcomes`: what a call gives (value or exception), compared side by side.
- `hosts`: small host doubles many tests build answers from.
- `sessions`: one live session on the scripted host, alone or beside the reference.
- `refs`: reference counts of a set of objects.
- `demo`: running the offline demo runner.
- `fakehost`, `faulty_host`: the scripted and the misbehaving host of the session tests.
- `session_scenarios`: generated session scripts; `generator_probe`: the shared generator's blocks.
- `installer_fixture`: the built installer module and its page fixtures.
- `native_probe`: the C++ probes built with CMake; `odds`: the odds tests' helpers.
- `workbench_cli`: the workbench's command line in-process; `xserver`: a private X server.

The tests, the benchmarks (bench/) and the tools (tools/) reach these and the
oracles (tests/oracles/) one way: as the packages `tests.support` and
`tests.oracles` from the project root, which pytest puts on the path and
which `python -m bench.NAME` / `python -m tools.NAME`, run from the root, have there.
"""
