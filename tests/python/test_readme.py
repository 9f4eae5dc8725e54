"""The README's usage examples run as written: each python block of its
"Usage" section is a program of its own, run in a fresh interpreter, and
leaves no file behind."""

import os
import re
import subprocess
import sys

import pytest

from helpers import PACKAGE_PARENT, TESTS_DIR

README = os.path.join(os.path.dirname(os.path.dirname(TESTS_DIR)), "README.md")


def usage_blocks():
    if not os.path.exists(README):
        return []
    text = open(README, encoding="utf-8").read()
    start = text.index("\n## Usage\n")
    end = text.index("\n## ", start + 1)
    return re.findall(r"```python\n(.*?)```", text[start:end], flags=re.S)


BLOCKS = usage_blocks()


@pytest.mark.skipif(not BLOCKS, reason="needs the repository's README")
@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_usage_example_runs_and_leaves_no_file(code, tmp_path):
    program = tmp_path / "example.py"
    program.write_text(code)
    maps = tmp_path / "maps"   # where the example's new maps go
    maps.mkdir()
    env = dict(os.environ, TMPDIR=str(maps), PYTHONPATH=PACKAGE_PARENT)
    r = subprocess.run([sys.executable, str(program)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr
    assert os.listdir(maps) == []
    assert sorted(os.listdir(tmp_path)) == ["example.py", "maps"]
