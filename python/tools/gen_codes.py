#!/usr/bin/env python3
"""Writes kestlib/_codes.py from the public C header and the protocol's ids.

    python3 python/tools/gen_codes.py include/kestlib.h src/protocol/wire/MessageIds.h \
        > python/kestlib/_codes.py

The header's KEST_RESULT_CODES and KEST_API_CODES lists and its
KESTLIB_API_VERSION_* macros, and the device error codes of the protocol's
KEST_DEVICE_ERROR_CODES list, are the only source of the Python package's code
names and values; python/tests/test_codes.py fails when the committed file is
not what this program makes of them.
"""
import ast
import pathlib
import re
import sys


def read_header(path):
    """The header's text with the headers it includes by "name" (beside it) put in."""
    path = pathlib.Path(path)
    text = path.read_text()
    for name in re.findall(r'^#include "([^"]+)"', text, re.M):
        text = text.replace(f'#include "{name}"', (path.parent / name).read_text())
    return text


def _macro_body(text, name):
    """The body of a multi-line #define NAME(X) ... macro, comments removed."""
    m = re.search(r"^#define\s+" + name + r"\(X\)(.*?)(?<!\\)\n", text, re.S | re.M)
    if not m:
        raise SystemExit(f"gen_codes: no {name}(X) list in the header")
    body = re.sub(r"/\*.*?\*/", " ", m.group(1), flags=re.S)
    return body.replace("\\\n", " ")


def _int_value(expr):
    """An integer constant expression of the header: literals (0x..u), unary
    minus, + and - only."""
    expr = re.sub(r"\b(0[xX][0-9A-Fa-f]+|\d+)[uU]?\b", r"\1", expr.strip())

    def ev(node):
        if isinstance(node, ast.Expression):
            return ev(node.body)
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
            return -ev(node.operand)
        if isinstance(node, ast.BinOp) and isinstance(node.op, (ast.Add, ast.Sub)):
            a, b = ev(node.left), ev(node.right)
            return a + b if isinstance(node.op, ast.Add) else a - b
        raise SystemExit(f"gen_codes: unexpected value {expr!r}")

    return ev(ast.parse(expr, mode="eval"))


def _entries(body):
    out = []
    # X(NAME, value) where value may hold parentheses of its own.
    for m in re.finditer(r"X\(\s*(\w+)\s*,(.*?)\)\s*(?=X\(|$)", body.strip(), re.S):
        out.append((m.group(1), _int_value(m.group(2))))
    return out


def generate(header_text, message_ids_text):
    version = []
    for part in ("MAJOR", "MINOR", "BUILD"):
        m = re.search(r"^#define\s+KESTLIB_API_VERSION_" + part + r"\s+(\d+)", header_text, re.M)
        if not m:
            raise SystemExit(f"gen_codes: no KESTLIB_API_VERSION_{part} in the header")
        version.append(int(m.group(1)))
    results = _entries(_macro_body(header_text, "KEST_RESULT_CODES"))
    api = _entries(_macro_body(header_text, "KEST_API_CODES"))
    device = _entries(_macro_body(message_ids_text, "KEST_DEVICE_ERROR_CODES"))
    lines = [
        "# Generated from include/kestlib.h and src/protocol/wire/MessageIds.h by",
        "# python/tools/gen_codes.py; do not edit.",
        '"""Result codes, device error codes and API value constants of the C interface."""',
        "",
        f"API_VERSION = ({version[0]}, {version[1]}, {version[2]})",
        "",
        "# (name, value as the 32-bit unsigned constant of the header), in header order.",
        "RESULT_CODES = (",
    ]
    lines += [f'    ("{n}", 0x{v & 0xFFFFFFFF:08X}),' for n, v in results]
    lines += [")", "", "# (name, value as a C int), in header order.", "API_CODES = ("]
    lines += [f'    ("{n}", {v}),' for n, v in api]
    lines += [
        ")",
        "",
        "# (name, value as the 32-bit unsigned constant) of the error codes the ENS reports,",
        "# in the protocol's order.",
        "DEVICE_CODES = (",
    ]
    lines += [f'    ("{n}", 0x{v & 0xFFFFFFFF:08X}),' for n, v in device]
    lines += [")", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    header = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "include/kestlib.h")
    ids = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "src/protocol/wire/MessageIds.h")
    sys.stdout.write(generate(read_header(header), ids.read_text()))
