"""The checkout and the wheel: a Python started in the repository folder
imports the installed package (the sources live under src/ and never shadow
it), and a wheel carries the package and its compiled modules, no C++ sources."""

import os
import subprocess
import sys
import zipfile

import pytest

from helpers import TESTS_DIR

REPO = os.path.dirname(os.path.dirname(TESTS_DIR))
IN_CHECKOUT = os.path.exists(os.path.join(REPO, "pyproject.toml")) and os.path.isdir(os.path.join(REPO, "src"))
pytestmark = pytest.mark.skipif(not IN_CHECKOUT, reason="needs the repository checkout")


def run_in_repo(*args, timeout=120):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return subprocess.run([sys.executable, *args], cwd=REPO, env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_python_in_the_checkout_imports_the_installed_package():
    r = run_in_repo("-c", "import fennowick, fennowick.cluster\n"
                          "from fennowick.quillmap import quillmap\n"
                          "print(fennowick.__file__)\n"
                          "print(fennowick.cluster.__file__)")
    assert r.returncode == 0, r.stderr
    for line in r.stdout.split():
        assert os.path.realpath(line).startswith(os.path.realpath(sys.prefix)), line  # not the checkout's src/
    r = run_in_repo("-m", "fennowick", "--help")
    assert r.returncode == 0, r.stderr
    assert "usage: quillmap" in r.stdout


def test_a_wheel_carries_no_sources(tmp_path):
    # The build tree of the installed package is reused, so that only what
    # changed since is compiled; without one a build takes minutes.
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    trees = [d for d in os.listdir(os.path.join(REPO, "build")) if d.startswith(tag)] \
        if os.path.isdir(os.path.join(REPO, "build")) else []
    if not trees:
        pytest.skip("no build tree of this Python to reuse (install with -Cbuild-dir='build/{wheel_tag}')")
    r = subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                        "-w", str(tmp_path), "-Cbuild-dir=build/{wheel_tag}", "."],
                       cwd=REPO, capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stderr
    (wheel,) = tmp_path.glob("fennowick-*.whl")
    names = zipfile.ZipFile(wheel).namelist()
    assert not [n for n in names if n.endswith((".cpp", ".hpp", ".h", ".c"))]
    for expected in ("fennowick/__init__.py", "fennowick/cluster/__init__.py", "fennowick/cluster/__init__.pyi",
                     "fennowick/cli.py", "fennowick/py.typed"):
        assert expected in names
    assert [n for n in names if n.startswith("fennowick/quillmap.") and n.endswith(".so")]
    assert not [n for n in names if n.startswith(("binding/", "map/", "shm/", "src/", "tests/"))]
