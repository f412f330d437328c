"""The statistics both tools report: one Wilson interval and one quantile.

Plain Python, no numpy: the workbench uses them without the tools' libraries.
"""
import math

# The two-sided 95 % normal quantile.
Z95 = 1.959963984540054
# How often a 95 % interval misses the true value by chance alone: 1 in 20.
MISS_RATE = 0.05


def wilson(count, n, z=Z95):
    """The Wilson score interval of count successes in n trials, as (low, high) in 0..1.

    Exact at the ends: 0 of n has low exactly 0 and n of n has high exactly 1
    (the textbook formula gives 1e-19 there, which reads as "outside" beside an
    exact 0 or 1). No trials: the whole range."""
    if n <= 0:
        return (0.0, 1.0)
    if not 0 <= count <= n:
        raise ValueError(f"count {count} is not between 0 and {n}")
    p = count / n
    d = 1 + z * z / n
    centre = (p + z * z / (2 * n)) / d
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / d
    low = 0.0 if count == 0 else max(0.0, centre - half)
    high = 1.0 if count == n else min(1.0, centre + half)
    return (low, high)


def z_score(count, n, p):
    """How far a share of count successes in n trials lies from the chance p,
    in standard errors of that share under p (sqrt(p (1 - p) / n)). For p of
    0 or 1 the share has no spread: 0 where it equals p, else an infinity of
    its sign."""
    if n <= 0:
        raise ValueError(f"no trials ({n})")
    if not 0 <= count <= n:
        raise ValueError(f"count {count} is not between 0 and {n}")
    if not 0 <= p <= 1:
        raise ValueError(f"chance {p} is not between 0 and 1")
    diff = count / n - p
    se = math.sqrt(p * (1 - p) / n)
    if se == 0:
        return 0.0 if diff == 0 else math.copysign(math.inf, diff)
    return diff / se


def quantile(values, q):
    """The q-quantile (0 <= q <= 1) of the values: the least value v such that
    at least a share q of the values is at most v (the inverse of the empirical
    distribution function, so a quantile is always one of the values: a length
    in spins stays a whole number of spins). None for no values."""
    s = sorted(values)
    if not s:
        return None
    if not 0 <= q <= 1:
        raise ValueError(f"quantile {q} is not between 0 and 1")
    rank = max(1, math.ceil(q * len(s) - 1e-12))
    return s[rank - 1]


def quantile_of_counts(counts, q):
    """The same quantile for a histogram: counts[v] sessions of value v (a dict
    or a list indexed by v), without expanding it; memory stays that of the histogram."""
    items = sorted(counts.items()) if isinstance(counts, dict) else enumerate(counts)
    items = [(v, c) for v, c in items if c]
    total = sum(c for _, c in items)
    if total == 0:
        return None
    if not 0 <= q <= 1:
        raise ValueError(f"quantile {q} is not between 0 and 1")
    rank = max(1, math.ceil(q * total - 1e-12))
    seen = 0
    for v, c in items:
        seen += c
        if seen >= rank:
            return v
    return items[-1][0]


def dkw_half_width(sessions, delta=0.05):
    """The Dvoretzky-Kiefer-Wolfowitz bound (Massart's constant): with chance at
    least 1 - delta, n sessions' empirical distribution function is within this
    of the true one at every point at once (any distribution, discrete too)."""
    if sessions <= 0:
        raise ValueError("the bound needs at least one session")
    return math.sqrt(math.log(2 / delta) / (2 * sessions))


def dkw_quantile_band(counts, q, sessions, delta=0.05):
    """Where the true q-quantile lies, from a histogram of `sessions` values,
    with chance at least 1 - delta for every q at once: (low, high), the
    empirical quantiles at q - e and q + e (e the DKW half-width); high is None
    where q + e passes 1 (no bound from above)."""
    e = dkw_half_width(sessions, delta)
    low = quantile_of_counts(counts, max(0.0, q - e))
    high = quantile_of_counts(counts, q + e) if q + e <= 1 else None
    return low, high
