"""The type stubs accept what users write: the README's calls pass
`mypy --strict` (the stubs ship with the package)."""

import subprocess
import sys

import pytest

SNIPPETS = {
    "unlink by the object's name": "d = quillmap(size=64 << 20)\nunlink(d.name)\n",
    "reopen by name": "d = quillmap()\ne = quillmap(name=d.name, check_identity=False)\n",
    "a path's text": "import os\nd = quillmap()\nunlink(os.fsdecode(d.name))\n",
    "paths, options and get_value": (
        "import pathlib\nfrom fennowick.quillmap import MapFileNotFoundError\n"
        "with quillmap(name=pathlib.Path('/tmp/x.map'), create=True, temporary=True) as d:\n"
        "    n: int = d.get_value('k', 0)\n    p: str = d.path\n"
        "try:\n    quillmap(name='/nonexistent', hash_function=None)\nexcept MapFileNotFoundError as e:\n"
        "    print(e.filename, e.__notes__)\n"),
    "one dictionary per pool worker": (
        "from fennowick import open_dict, open_in_worker, worker_dict\n"
        "open_in_worker('redis://h:1/?namespace=n', size=1 << 20)\nw = worker_dict()\n"
        "e = open_dict(None, size=1 << 20, temporary=True)\n"),
    "atomic updates": (
        "d = quillmap()\n"
        "hits: int = d.increment('hits')\n"
        "total: float = d.increment('total', 2.5, default=0.0)\n"
        "news: list[int] = d.increment_many(['a', 'b'], 2)\n"
        "won: bool = d.add('owner', 'me') and d.compare_and_set('owner', 'me', 'you') and d.replace('x', 1)\n"
        "tags: list[str] = d.transform('tags', lambda t: t + ['new'], default=[])\n"
        "with d.lock('job', timeout=5) as lk:\n"
        "    assert lk.locked() and lk.key == 'job'\n"
        "lk2 = d.lock('job')\n"
        "if lk2.acquire(timeout=0.5):\n"
        "    lk2.release()\n"
    ),
    "atomic updates on a cluster": (
        "from fennowick.cluster import ClusterMap, LeaseLost\n"
        "c = ClusterMap('redis://127.0.0.1:7000', namespace='n')\n"
        "n: int = c.increment('hits', 2)\n"
        "ok: bool = c.compare_and_set('k', 1, 2) or c.add('k', 1) or c.replace('k', 3)\n"
        "xs: list[int] = c.transform('xs', lambda v: v + [1], default=[])\n"
        "try:\n"
        "    with c.lock('job', timeout=5, lease=30):\n"
        "        pass\n"
        "except LeaseLost:\n"
        "    pass\n"
    ),
}


@pytest.mark.parametrize("body", SNIPPETS.values(), ids=SNIPPETS.keys())
def test_snippets_pass_mypy_strict(tmp_path, body):
    pytest.importorskip("mypy")
    src = tmp_path / "user.py"
    src.write_text("from fennowick.quillmap import quillmap, unlink\n" + body)
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(src)],
                       capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
