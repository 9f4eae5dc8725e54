"""Reads that write nothing: lookups and walks of another process leave the
map file's bytes as they were, and readers racing writers that are killed at
random never see a torn, never-stored or missing value.

The torture below runs a few seconds in the suite; set
QUILLMAP_TORTURE_SECONDS (for example 300) for the long version:
    QUILLMAP_TORTURE_SECONDS=300 python -m pytest -q python/test_reads.py -k torture
"""

import hashlib
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from fennowick.quillmap import quillmap

from helpers import JOIN_TIMEOUT, PACKAGE_PARENT, SMALL, TESTS_DIR


def _child(code: str) -> subprocess.Popen:
    env = dict(os.environ, PYTHONHASHSEED="0")
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_PARENT, TESTS_DIR, env.get("PYTHONPATH")) if p)
    return subprocess.Popen([sys.executable, "-c", code], env=env, cwd=TESTS_DIR, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _file_bytes(path: bytes) -> bytes:
    with open(path, "rb") as f:
        return f.read()


READER = r"""
import sys
from fennowick.quillmap import quillmap
d = quillmap(name=sys.argv[1].encode() if len(sys.argv) > 1 else NAME)
print("open", flush=True)
assert sys.stdin.readline().strip() == "go"
n = 0
for i in range(100_000):
    k = i % 3000
    if i % 4 == 0:
        assert d.get(k) == [True, "v%d" % k] if k < 2000 else d.get(k) == [False]
    elif i % 4 == 1:
        assert (k in d) == (k < 2000)
    elif i % 4 == 2 and k < 2000:
        assert d[k] == "v%d" % k
    else:
        got = d.get_many([k, k + 1])
        assert got[0] == ([True, "v%d" % k] if k < 2000 else [False])
    n += 1
items = dict(d.items())
assert len(items) == 2000 and items[7] == "v7"
assert sorted(d.keys()) == list(range(2000))
assert len(d) == 2000
d.stats()
print("done", n, flush=True)
assert sys.stdin.readline().strip() == "exit"
"""


def test_a_second_process_reading_changes_no_byte_of_the_file():
    d = quillmap(**SMALL)
    for i in range(2000):
        d[i] = "v%d" % i
    p = _child("NAME = %r\n" % d.name + READER)
    try:
        assert p.stdout.readline().strip() == "open", p.stderr.read()
        before = _file_bytes(d.name)
        p.stdin.write("go\n")
        p.stdin.flush()
        line = p.stdout.readline().strip()
        assert line == "done 100000", p.stderr.read()
        after = _file_bytes(d.name)
        changed = sum(a != b for a, b in zip(before, after))
        assert before == after, "%d bytes of the file changed" % changed
        p.stdin.write("exit\n")
        p.stdin.flush()
        assert p.wait(JOIN_TIMEOUT) == 0, p.stderr.read()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
        d.unlink()


# ---- torture ----------------------------------------------------------------

def checked(key, seq: int) -> bytes:
    """A value that carries its own check: a digest of the rest at its end.
    Long and short values alternate, so replaces swap long and short chains."""
    length = 900 + seq % 700 if seq % 3 == 0 else seq % 50
    body = b"%r#%d#" % (key, seq) + bytes([seq % 251]) * length
    return body + hashlib.blake2b(body, digest_size=16).digest()


def intact(key, value: bytes) -> bool:
    body, digest = value[:-16], value[-16:]
    return body.startswith(b"%r#" % (key,)) and hashlib.blake2b(body, digest_size=16).digest() == digest


STABLE = 200  # keys 0..STABLE-1 are present throughout: never removed


def _writer(name: bytes, seed: int):
    d = quillmap(name=name)
    rng = random.Random(seed)
    seq = seed << 20
    while True:
        seq += 1
        k = rng.randrange(STABLE)
        d[k] = checked(k, seq)  # replace, long and short in turn
        x = ("x", rng.randrange(4000))  # removes, re-inserts, and growth
        if rng.random() < 0.4:
            d.pop(x, None)
        else:
            d[x] = checked(x, seq)


def _reader(name: bytes, seconds: float, out):
    d = quillmap(name=name)
    rng = random.Random(os.getpid())
    bad = absent = reads = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        k = rng.randrange(STABLE)
        got = d.get(k)
        reads += 1
        if not got[0]:
            absent += 1
        elif not intact(k, got[1]):
            bad += 1
        x = ("x", rng.randrange(4000))
        got = d.get(x)
        if got[0] and not intact(x, got[1]):
            bad += 1
        if reads % 2000 == 0:  # a walk now and then: every stable key once
            seen = [k for k in d.keys() if isinstance(k, int)]
            if sorted(seen) != list(range(STABLE)):
                absent += 1
    out.write("%d %d %d\n" % (bad, absent, reads))
    out.flush()


def _start(target, *args):
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            target(*args)
        except BaseException:
            import traceback
            traceback.print_exc()
            code = 2
        os._exit(code)
    return pid


def test_torture_readers_never_see_torn_phantom_or_missing_values(tmp_path):
    seconds = float(os.environ.get("QUILLMAP_TORTURE_SECONDS", "4"))
    d = quillmap(size=1 << 27, bucket_chunk_size_exponent=2)  # four buckets: many doublings
    for k in range(STABLE):
        d[k] = checked(k, 0)
    report = tmp_path / "reader.txt"
    out = open(report, "w")
    readers = [_start(_reader, d.name, seconds, out) for _ in range(2)]
    out.close()
    rng = random.Random(1)
    killed = 0
    end = time.monotonic() + seconds
    seed = 1
    try:
        while time.monotonic() < end:
            seed += 1
            w = _start(_writer, d.name, seed)
            time.sleep(rng.uniform(0.005, 0.08))
            os.kill(w, signal.SIGKILL)
            os.waitpid(w, 0)
            killed += 1
    finally:
        for r in readers:
            deadline = time.monotonic() + JOIN_TIMEOUT
            while time.monotonic() < deadline:
                pid, status = os.waitpid(r, os.WNOHANG)
                if pid:
                    assert os.waitstatus_to_exitcode(status) == 0
                    break
                time.sleep(0.05)
            else:
                os.kill(r, signal.SIGKILL)
                os.waitpid(r, 0)
                pytest.fail("reader still running")
    totals = [0, 0, 0]
    for line in report.read_text().split("\n"):
        if line:
            for i, v in enumerate(line.split()):
                totals[i] += int(v)
    bad, absent, reads = totals
    assert killed >= 3
    assert reads > 100
    assert (bad, absent) == (0, 0), "torn or phantom: %d, reported absent: %d (of %d reads)" % (bad, absent, reads)
    for k in range(STABLE):
        got = d.get(k)
        assert got[0] and intact(k, got[1])
    d.unlink()
