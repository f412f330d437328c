"""Reference counts of objects a call must leave as it found them."""
import gc
import sys


def refcounts(objects):
    """sys.getrefcount of each object, after a collection (the caller's list included)."""
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


def with_contents(values):
    """The values, each followed by the items of a list and the keys and values of a dict."""
    flat = []
    for value in values:
        flat.append(value)
        if isinstance(value, (list, dict)):
            flat.extend(value)
            if isinstance(value, dict):
                flat.extend(value.values())
    return flat
