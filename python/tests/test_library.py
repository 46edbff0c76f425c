"""Finding and loading libKestLib without choosing the API thread."""

import os
import shutil

from conftest import run_python

# Loads the library; prints "loaded", or the LibraryError's text.
LOAD_LIBRARY = """
try:
    kestlib.library()
    out = "loaded"
except kestlib.LibraryError as e:
    out = str(e)
print(json.dumps(out))
"""


def test_loading_chooses_no_api_thread(env):
    result = run_python(
        """
        lib = kestlib.library()
        got = []
        t = threading.Thread(target=lambda: got.append(kestlib.software_version()))
        t.start(); t.join()
        try:
            kestlib.software_version()
            refused = None
        except kestlib.MethodError as e:
            refused = e.name
        print(json.dumps({"soname": lib.soname, "file": lib.version, "other_thread": got[0], "main": refused}))
        """,
        env,
    )
    # The first thread-checked call, on the other thread, made that thread the API thread.
    assert result["other_thread"] == [1, 9, 0]
    assert result["main"] == "METHOD_SECOND_THREAD_ERROR"
    assert result["soname"] == "libKestLib.so.1"
    assert result["file"] == result["other_thread"]


def test_an_explicit_library_is_not_replaced_by_another(env, tmp_path):
    env["KEST_LIB_PATH"] = str(tmp_path / "missing" / "libKestLib.so")
    result = run_python(LOAD_LIBRARY, env)
    assert "KEST_LIB_PATH" in result and "missing" in result


def test_a_library_of_another_major_version_is_refused(env, tmp_path):
    real = run_python("print(json.dumps(kestlib.library().path))", env)
    other = tmp_path / "libKestLib.so.2.0.0"
    shutil.copy(real, other)
    env["KEST_LIB_PATH"] = str(other)
    result = run_python(LOAD_LIBRARY, env)
    assert "2.0.0" in result and "major version 1" in result
