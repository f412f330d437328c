"""The module's round(x, 2) on doubles against the interpreter's, bit for bit."""
import math
import random
import struct
import subprocess
from array import array

import pytest

from tests.support import native_probe


@pytest.fixture(scope="module")
def round2(tmp_path_factory):
    exe = native_probe.build(tmp_path_factory.mktemp("probes"), "round2_probe")

    def run(values):
        data = array("d", values).tobytes()
        out = subprocess.run([exe], input=data, capture_output=True, check=True).stdout
        got = array("d")
        got.frombytes(out)
        return got
    return run


def assert_same(round2, values):
    values = array("d", values)
    want = array("d", [round(x, 2) for x in values])
    got = round2(values)
    assert len(got) == len(values)
    if got.tobytes() != want.tobytes():
        bad = [(x, g, w) for x, g, w in zip(values, got, want)
               if struct.pack("d", g) != struct.pack("d", w)]
        pytest.fail(f"{len(bad)} of {len(values)} differ, e.g. (x, ours, round) = {bad[:5]}")
    return len(values)


TIES = [2.675, 0.125, 0.005, 1.005, 0.015, 0.025, 0.035, 0.045, 1.115, 2.5e-3, 0.375, 0.625,
        10.005, 100.005, 1000.005, 1e15 + 0.125, 2.0**45 + 0.125, 2.0**45 - 0.125,
        2.0**52 - 0.5, 2.0**51 + 0.25, 8.125, 1e-300, 5e-324, 2.2250738585072014e-308,
        1.7976931348623157e308, 0.0, 0.004999999999999999, 0.0050000000000000001,
        float("inf"), float("nan"), 4503599627370495.5, 35184372088831.995]


def neighbours(x, n=3):
    out = [x]
    up = down = x
    for _ in range(n):
        up, down = math.nextafter(up, math.inf), math.nextafter(down, -math.inf)
        out += [up, down]
    return out


def test_named_ties_and_edges(round2):
    values = []
    for t in TIES:
        for x in neighbours(t):
            values += [x, -x]
    assert_same(round2, values)


def test_rounds_like_the_interpreter_on_millions_of_doubles(round2):
    rng = random.Random(20261222)
    count = 0
    # 1. any bit pattern: every binade, subnormals, infinities and NaNs
    raw = array("d")
    raw.frombytes(rng.randbytes(8 * 1_000_000))
    count += assert_same(round2, raw)
    # 2. exact and near half-cents at every magnitude up to 2**53
    halves = []
    for _ in range(250_000):
        k = 2 * rng.getrandbits(rng.randint(1, 56)) + 1
        x = k / 200
        halves += neighbours(x, 1)
        halves.append(-x)
    count += assert_same(round2, halves)
    # 3. money-like amounts: n/100 with a few units of error either way
    money = []
    for _ in range(500_000):
        x = rng.getrandbits(rng.randint(1, 52)) / 100
        money += [x, math.nextafter(x, math.inf), math.nextafter(x, -math.inf) * -1,
                  x * 3 / 3.0000000000000004]
    count += assert_same(round2, money)
    # 4. log-uniform magnitudes from 1e-6 to 1e17
    spread = [math.copysign(10 ** rng.uniform(-6, 17), rng.random() - 0.5)
              for _ in range(800_000)]
    count += assert_same(round2, spread)
    assert count >= 4_000_000
    print(f"{count} doubles compared")
