"""Where KestLib's documents are, so texts cite a path the reader can open."""

from __future__ import annotations

import pathlib

_PACKAGE_DIR = pathlib.Path(__file__).resolve().parent
INSTALLED_DOCS = pathlib.Path("/usr/share/doc/KestLib/docs")


def document(name: str) -> str:
    """The path of the document ``name`` ("emulator.md"): the checkout's
    docs/ when the package runs from a source checkout, else the copy
    installed beside the package's prefix (<prefix>/share/doc/KestLib/docs),
    else the Debian package's."""
    root = _PACKAGE_DIR.parent.parent
    candidates = [root / "docs" / name] if (root / "include" / "kestlib.h").exists() else []
    parents = tuple(_PACKAGE_DIR.parents)
    if len(parents) > 3:  # <prefix>/lib/python3/dist-packages/kestlib
        candidates.append(parents[3] / "share" / "doc" / "KestLib" / "docs" / name)
    candidates.append(INSTALLED_DOCS / name)
    for c in candidates:
        if c.is_file():
            return str(c)
    return str(INSTALLED_DOCS / name)
