"""Python renditions of the system's algorithms, written from their description and used
as differential oracles by the tests and the benchmarks: the live session, the
simulator, the installer's edits and the odds chains."""
