#!/usr/bin/env python3
"""Checks docs/guide.md against the sources, so the guide cannot fall behind:

- the functions it lists between the placeholders markers are exactly the
  exported functions whose definitions in src/api do nothing yet (they call
  placeholder(...) or return UNIMPLEMENTED_METHOD_ERROR), and each is a
  function of include/kestlib.h;
- the functions it lists between the ext-functions markers are exactly those
  include/kestlib_ext.h declares;
- its table between the environment markers names exactly the KEST_...
  variables that the sources of src/ and tools/ name in string literals, and
  those the Python package (python/kestlib) reads.

Exit status 1 lists every difference.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
guide = (root / "docs" / "guide.md").read_text()
problems = []


def section(marker):
    m = re.search(r"<!-- %s\b[^>]*-->(.*?)<!-- /%s -->" % (marker, marker), guide, re.S)
    if not m:
        sys.exit("docs/guide.md has no %s section" % marker)
    return m.group(1)


def sources(*folders):
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                yield path


header = (root / "include" / "kestlib.h").read_text()
exported = set(re.findall(r"\nKEST_API [^;(]*?\b(\w+)\(", header))

listed = set(re.findall(r"`(\w+)`", section("placeholders")))
# An export does nothing yet when its body (from its definition at the start
# of a line to the next closing brace there) calls placeholder(...) or returns
# UNIMPLEMENTED_METHOD_ERROR.
marked = set()
for path in sources("src/api"):
    text = path.read_text()
    for m in re.finditer(r"^(?:const )?\w+\*? (\w+)\([^;{]*\)\s*\{(.*?)^\}", text, re.M | re.S):
        name, body = m.group(1), m.group(2)
        if name in exported and re.search(r"\bplaceholder\(|\bUNIMPLEMENTED_METHOD_ERROR\b", body):
            marked.add(name)
for name in sorted(marked - listed):
    problems.append("%s does nothing yet (src/api) but docs/guide.md does not list it" % name)
for name in sorted(listed - marked):
    problems.append("docs/guide.md lists %s as doing nothing yet, but src/api implements it" % name)
for name in sorted(listed - exported):
    problems.append("docs/guide.md lists %s, which kestlib.h does not declare" % name)

ext_header = (root / "include" / "kestlib_ext.h").read_text()
ext_declared = set(re.findall(r"\nKEST_API [^;(]*?\b(\w+)\(", ext_header))
ext_listed = set(re.findall(r"`(kest_\w+)\b", section("ext-functions")))
for name in sorted(ext_declared - ext_listed):
    problems.append("kestlib_ext.h declares %s, which docs/guide.md does not list" % name)
for name in sorted(ext_listed - ext_declared):
    problems.append("docs/guide.md lists %s, which kestlib_ext.h does not declare" % name)

documented = set(re.findall(r"^\| `(KEST_\w+)`", section("environment"), re.M))
used = set()
for path in sources("src", "tools"):
    used |= set(re.findall(r"\"(KEST_[A-Z0-9_]+)\"", path.read_text()))
# The Python package names its variables in *_VARIABLE constants or reads them
# from the environment directly (its other KEST_ texts are code names).
python = root / "python" / "kestlib"
for path in sorted(python.rglob("*.py")) if python.is_dir() else []:
    text = path.read_text()
    used |= set(re.findall(r"_VARIABLE\s*=\s*\"(KEST_[A-Z0-9_]+)\"", text))
    used |= set(re.findall(r"env(?:iron)?(?:\.get)?[(\[]\"(KEST_[A-Z0-9_]+)\"", text))
for name in sorted(used - documented):
    problems.append("the sources read %s, which the guide's table lacks" % name)
for name in sorted(documented - used):
    problems.append("the guide's table names %s, which no source reads" % name)

if problems:
    print("\n".join(problems))
    sys.exit(1)
print("docs/guide.md lists %d functions that do nothing yet, %d of kestlib_ext.h and %d "
      "environment variables" % (len(listed), len(ext_listed), len(documented)))
