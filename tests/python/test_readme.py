"""The Python examples of the README and of the manual's pages run as
written: every block fenced as ```python is a program of its own, run in a
fresh interpreter, and leaves no file behind. A fragment that cannot run on
its own is fenced as ```{code-block} python instead (docs/docs.md)."""

import glob
import os
import re
import subprocess
import sys

import pytest

from helpers import PACKAGE_PARENT, TESTS_DIR

ROOT = os.path.dirname(os.path.dirname(TESTS_DIR))
PAGES = [os.path.join(ROOT, "README.md"), *sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))]


def python_blocks():
    """(page:block number, code) of every runnable example."""
    blocks = []
    for page in filter(os.path.exists, PAGES):
        text = open(page, encoding="utf-8").read()
        for i, code in enumerate(re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)):
            blocks.append((f"{os.path.relpath(page, ROOT)}:{i}", code))
    return blocks


BLOCKS = python_blocks()


def test_the_readme_and_the_manual_have_examples_that_run():
    if not os.path.exists(PAGES[0]):
        pytest.skip("needs the repository's README")
    pages = {name.split(":")[0] for name, _ in BLOCKS}
    assert {"README.md", "docs/usage.md", "docs/atomic.md", "docs/processes.md"} <= pages


@pytest.mark.skipif(not BLOCKS, reason="needs the repository's README and docs/")
@pytest.mark.parametrize("code", [c for _, c in BLOCKS], ids=[n for n, _ in BLOCKS])
def test_example_runs_and_leaves_no_file(code, tmp_path):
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
