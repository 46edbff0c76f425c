#!/usr/bin/env python3
"""Checks the layout of src/ and tools/ against docs/architecture.md.

1. Includes. Every #include "..." against the table of allowed dependencies
   (between the include-rules markers). A row names a folder and what its files
   may include besides their own folder: folders of src/ ("protocol/") or single
   headers ("transport/usb/VirtualUsbDir.h"). A file belongs to the row with the
   longest matching folder. Includes that are not files of src/ (kestlib.h, the
   tools' own headers) are not restricted.
2. Private headers. A header of the private-headers table may be included only
   by the files its row names, whatever the folders allow.
3. Definitions. A member function defined out of its class in a .cpp of src/
   ("Class::member(" at the start of a line) must be defined in the folder of
   the header that declares the class: no folder implements another's classes.

Exit status 1 lists every breach.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
doc = (root / "docs" / "architecture.md").read_text()


def table(marker):
    m = re.search(rf"<!-- {marker} -->(.*?)<!-- /{marker} -->", doc, re.S)
    if not m:
        sys.exit(f"docs/architecture.md has no {marker} table")
    rows = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or not cells[0].startswith("`"):
            continue
        rows[cells[0].strip("`")] = re.findall(r"`([^`]+)`", cells[1])
    if not rows:
        sys.exit(f"the {marker} table is empty")
    return rows


rules = table("include-rules")
private = table("private-headers")

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
src = root / "src"
problems = []
files = [
    p
    for p in sorted(list(src.rglob("*")) + list((root / "tools").rglob("*")))
    if p.suffix in (".h", ".cpp", ".c") and p.is_file()
]
texts = {p: p.read_text(errors="replace") for p in files}

for path in files:
    rel = path.relative_to(root).as_posix()
    owners = [f for f in rules if rel.startswith(f)]
    if not owners:
        problems.append(f"{rel}: no row of the table covers this folder")
        continue
    owner = max(owners, key=len)
    own = owner[len("src/"):] if owner.startswith("src/") else None
    for target in include.findall(texts[path]):
        if not (src / target).is_file():
            continue  # not a file of the library (public header, tool or test headers)
        header = "src/" + target
        if header in private and rel not in private[header] and rel != header:
            problems.append(f"{rel}: includes {target}, which only {', '.join(private[header])} may")
            continue
        if own and target.startswith(own):
            continue
        if any(target == a or (a.endswith("/") and target.startswith(a)) for a in rules[owner]):
            continue
        problems.append(f"{rel}: includes {target}, which {owner} may not include")

# Definitions: the folders whose headers define each class, and the namespaces.
namespaces = set()
declared = {}
class_def = re.compile(r"^\s*(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)(?:\s+final)?\s*(?::[^;{]*)?\{", re.M)
for path, text in texts.items():
    if not path.is_relative_to(src):
        continue
    for ns in re.findall(r"\bnamespace\s+([\w:]+)\s*\{", text):
        namespaces.update(ns.split("::"))
    if path.suffix == ".h":
        folder = path.parent.relative_to(src).as_posix()
        for name in class_def.findall(text):
            declared.setdefault(name, set()).add(folder)

# "Type Qualified::member(" at the start of a line: an out-of-class definition.
definition = re.compile(r"^(?![\s#/}]|using\b|return\b|namespace\b)[^=;(){}]*?((?:\w+::)+)(~?\w+)\s*\(")
for path, text in texts.items():
    if not path.is_relative_to(src) or path.suffix != ".cpp":
        continue
    rel = path.relative_to(root).as_posix()
    folder = path.parent.relative_to(src).as_posix()
    for number, line in enumerate(text.splitlines(), 1):
        m = definition.match(line)
        if not m:
            continue
        parts = [p for p in m.group(1).split("::") if p and p not in namespaces and p != "std"]
        if not parts or parts[0] not in declared:
            continue
        if folder not in declared[parts[0]]:
            where = ", ".join(sorted(f"src/{f}/" for f in declared[parts[0]]))
            problems.append(
                f"{rel}:{number}: defines {parts[0]}::{m.group(2)}, whose class is declared in {where}"
            )

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
