#!/usr/bin/env python3
"""Checks every #include "..." of src/ and tools/ against the table of allowed
dependencies in docs/architecture.md (between the include-rules markers).

A row names a folder and what its files may include besides their own folder:
folders of src/ ("protocol/") or single headers ("transport/usb/VirtualUsbDir.h").
A file belongs to the row with the longest matching folder. Includes that are
not files of src/ (kestlib.h, the tools' own headers) are not restricted.
Exit status 1 lists every include against the rule.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
doc = (root / "docs" / "architecture.md").read_text()
m = re.search(r"<!-- include-rules -->(.*?)<!-- /include-rules -->", doc, re.S)
if not m:
    sys.exit("docs/architecture.md has no include-rules table")

rules = {}
for line in m.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) < 2 or not cells[0].startswith("`"):
        continue
    folder = cells[0].strip("`")
    allowed = re.findall(r"`([^`]+)`", cells[1])
    rules[folder] = allowed
if not rules:
    sys.exit("the include-rules table is empty")

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
src = root / "src"
problems = []
for path in sorted(list(src.rglob("*")) + list((root / "tools").rglob("*"))):
    if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
        continue
    rel = path.relative_to(root).as_posix()
    owners = [f for f in rules if rel.startswith(f)]
    if not owners:
        problems.append(f"{rel}: no row of the table covers this folder")
        continue
    owner = max(owners, key=len)
    own = owner[len("src/"):] if owner.startswith("src/") else None
    for target in include.findall(path.read_text(errors="replace")):
        if not (src / target).is_file():
            continue  # not a file of the library (public header, tool or test headers)
        if own and target.startswith(own):
            continue
        if any(target == a or (a.endswith("/") and target.startswith(a)) for a in rules[owner]):
            continue
        problems.append(f"{rel}: includes {target}, which {owner} may not include")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
