"""The package's answer to "where do new maps go" is the core's: for each
TMPDIR a user may have, `fennowick.paths.map_directory()` names the directory
in which a map made without a name gets its file (what `quillmap ls` lists by
default and where the benchmarks put their maps)."""

import os
import subprocess
import sys

import pytest

from helpers import SMALL, child_env

# The core chooses once per process, so each case runs in a fresh interpreter.
PROGRAM = f"""
import os
from fennowick.paths import map_directory
from fennowick.quillmap import quillmap
with quillmap(temporary=True, **{SMALL!r}) as d:
    print(os.path.dirname(d.path))
print(map_directory())
"""


def _tmpdir_cases(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "link").symlink_to(real)
    (tmp_path / "file").write_text("")
    return {
        "a directory": str(real),
        "a symbolic link to one": str(tmp_path / "link"),
        "a missing path": str(tmp_path / "missing"),
        "a regular file": str(tmp_path / "file"),
        "empty": "",
        "unset": None,
    }


@pytest.mark.parametrize("case", ["a directory", "a symbolic link to one", "a missing path", "a regular file",
                                  "empty", "unset"])
def test_map_directory_is_where_the_core_puts_new_maps(tmp_path, case):
    tmpdir = _tmpdir_cases(tmp_path)[case]
    env = child_env()
    env.pop("TMPDIR", None)
    if tmpdir is not None:
        env["TMPDIR"] = tmpdir
    r = subprocess.run([sys.executable, "-c", PROGRAM], env=env, cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    core, helper = r.stdout.split("\n")[:2]
    assert helper == core
    if case in ("a directory", "a symbolic link to one"):
        assert core == os.path.realpath(tmpdir)
