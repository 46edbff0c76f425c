#!/usr/bin/env python3
"""The layout check refuses what the tables forbid: a tiny tree with a service
that includes the composition root and a member function defined in another
folder than its class's header must fail with both named."""
import pathlib
import subprocess
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
repo = here.parent.parent
with tempfile.TemporaryDirectory() as d:
    root = pathlib.Path(d)
    (root / "docs").mkdir()
    (root / "docs" / "architecture.md").write_text((repo / "docs" / "architecture.md").read_text())
    files = {
        "src/protocol/wire/Codec.h": "namespace KestLib {\nclass Codec {\n  public:\n    int size();\n};\n}\n",
        "src/protocol/CodecSend.cpp": '#include "protocol/wire/Codec.h"\nnamespace KestLib {\nint Codec::size() {\n    return 0;\n}\n}\n',
        "src/core/ServerApplication.h": "namespace ServerModel {\nclass ServerApplication {};\n}\n",
        "src/core/SomeService.cpp": '#include "core/ServerApplication.h"\n',
        "src/core/ServerApplication.cpp": '#include "core/ServerApplication.h"\n',
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    (root / "tools").mkdir()
    r = subprocess.run([sys.executable, str(here / "check_includes.py"), str(root)],
                       capture_output=True, text=True)
    out = r.stdout
    expected = [
        "src/core/SomeService.cpp: includes core/ServerApplication.h",
        "src/protocol/CodecSend.cpp:3: defines Codec::size, whose class is declared in src/protocol/wire/",
    ]
    missing = [e for e in expected if e not in out]
    allowed = not any(line.startswith("src/core/ServerApplication.cpp:") for line in out.splitlines())
    if r.returncode != 1 or missing or not allowed:
        sys.exit(f"exit {r.returncode}, missing {missing}, output:\n{out}{r.stderr}")
