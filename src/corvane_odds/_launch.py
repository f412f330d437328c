"""The `corvane-odds` command's entry point.

The plug-in's distribution installs no library; the odds tool's libraries come
with the extra "odds". This launcher imports none of them itself: it answers
`--version` from the package metadata, and where a library is missing it says
in one line what to install instead of a traceback from deep inside an import.
"""
import importlib.util
import sys

PROG = "corvane-odds"

# A library of the extra is missing (documented with the other statuses).
EXIT_MISSING_LIBRARY = 3

# What every command needs, and what only the web page needs besides.
LIBRARIES = ("numpy", "matplotlib", "tqdm")
PAGE_LIBRARIES = ("dash", "plotly")


def version_text():
    from importlib import metadata
    try:
        return metadata.version("corvane")
    except metadata.PackageNotFoundError:
        return "unknown (the corvane package is not installed)"


def install_hint(missing):
    return (f"{PROG}: error: {missing} is not installed; the odds tool's libraries come with "
            f"the extra \"odds\": {sys.executable} -m pip install \"corvane[odds]\" "
            f"(in the project's folder: make install)")


def _missing(names):
    for name in names:
        try:
            if importlib.util.find_spec(name) is None:
                return name
        except (ImportError, ValueError):
            return name
    return None


def main(argv=None):
    args = sys.argv[1:] if argv is None else list(argv)
    if args[:1] == ["--version"]:
        print(f"{PROG} {version_text()}")
        return 0
    # Checked before the command's own import: tqdm and matplotlib are only
    # imported once the work has started.
    needed = LIBRARIES + (PAGE_LIBRARIES if args[:1] == ["app"] else ())
    missing = _missing(needed)
    if missing is None:
        try:
            from .cli import main as cli_main
            return cli_main(args)
        except ImportError as exc:
            root = (exc.name or "").partition(".")[0]
            if root not in LIBRARIES + PAGE_LIBRARIES:
                raise
            missing = root
    print(install_hint(missing), file=sys.stderr)
    return EXIT_MISSING_LIBRARY
