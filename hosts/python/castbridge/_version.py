"""The package version. A wheel carries it written in (the build script replaces this file);
a source checkout reads the project's VERSION file."""

import os


def _from_checkout() -> str:
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "VERSION")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return "0+unknown"


__version__ = _from_checkout()
