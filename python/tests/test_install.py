"""The README's pip install works without a network: a virtual environment
that sees Debian's python3-numpy, python3-matplotlib, python3-setuptools and
python3-wheel installs the package with --no-build-isolation and --no-index,
and its kest command finds the library."""

import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR


def test_pip_installs_the_package_offline_into_a_virtual_environment(env, tmp_path):
    if subprocess.run([sys.executable, "-c", "import ensurepip"], capture_output=True).returncode:
        pytest.skip("python3-venv is missing (scripts/install-deps.sh installs it)")
    # A copy: pip builds in the folder it is given, and the checkout stays clean.
    source = tmp_path / "python"
    source.mkdir()
    shutil.copytree(PYTHON_DIR / "kestlib", source / "kestlib")
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(PYTHON_DIR / name, source / name)
    venv = tmp_path / "venv"
    subprocess.run(
        [sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120
    )
    r = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index"]
        + [f"{source}[plot]"],
        capture_output=True,
        text=True,
        timeout=300,
        env=dict(
            {k: v for k, v in env.items() if k != "PYTHONPATH"}, PIP_DISABLE_PIP_VERSION_CHECK="1"
        ),
    )
    assert r.returncode == 0, r.stdout + r.stderr
    installed = list((venv / "lib").glob("python3*/site-packages/kestlib/py.typed"))
    assert installed, "py.typed is installed for type checkers"
    env.pop("PYTHONPATH")
    r = subprocess.run(
        [str(venv / "bin" / "kest"), "version"], env=env, capture_output=True, text=True, timeout=60
    )
    assert r.returncode == 0, r.stdout + r.stderr
    assert "kestlib 1.9.0" in r.stdout and "libKestLib 1.9.0" in r.stdout
