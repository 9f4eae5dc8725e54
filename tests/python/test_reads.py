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

from fennowick import _inspect
from fennowick.quillmap import quillmap

from helpers import JOIN_TIMEOUT, SMALL, TESTS_DIR, child_env


def _child(code: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", code], env=child_env(PYTHONHASHSEED="0"), cwd=TESTS_DIR, text=True,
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


TORTURE_SECONDS = float(os.environ.get("QUILLMAP_TORTURE_SECONDS", "4"))


@pytest.mark.timeout(TORTURE_SECONDS + JOIN_TIMEOUT + 120)  # the long version outlasts the suite's limit
def test_torture_readers_never_see_torn_phantom_or_missing_values(tmp_path):
    seconds = TORTURE_SECONDS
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
    w = None
    try:
        while time.monotonic() < end:
            seed += 1
            w = _start(_writer, d.name, seed)
            time.sleep(rng.uniform(0.005, 0.08))
            os.kill(w, signal.SIGKILL)
            os.waitpid(w, 0)
            w = None
            killed += 1
    finally:
        if w is not None:  # the loop was interrupted: no writer outlives the test
            os.kill(w, signal.SIGKILL)
            os.waitpid(w, 0)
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


# ---- read-only views --------------------------------------------------------

WRITES = [
    ("insert", lambda d: d.insert("k", 1)),
    ("setitem", lambda d: d.__setitem__(3, "x")),
    ("delitem", lambda d: d.__delitem__(3)),
    ("pop", lambda d: d.pop(3)),
    ("remove", lambda d: d.remove(3)),
    ("setdefault", lambda d: d.setdefault("new", 1)),
    ("update", lambda d: d.update({"a": 1})),
    ("insert_many", lambda d: d.insert_many([("a", 1)])),
    ("clear", lambda d: d.clear()),
]


def _check_read_only_view(name: bytes, writer_pid: int):
    """In a child: a view of `name` that is read-only follows a writer's
    changes and refuses every write with PermissionError."""
    d = quillmap(name=name)
    assert d.readonly
    assert d[3] == "v3"
    assert len(list(d.keys())) >= 100
    for what, write in WRITES:
        try:
            write(d)
        except PermissionError as e:
            assert "read-only" in str(e), what
        else:
            raise AssertionError("%s went through a read-only view" % what)
    assert d[3] == "v3"
    # The writer goes on: the reader sees its new keys and the doublings.
    deadline = time.monotonic() + 60
    while d.get("last") != [True, "done"]:
        assert time.monotonic() < deadline, "never saw the writer's last key"
        time.sleep(0.01)
    assert all(d[i] == "v%d" % i for i in range(5000))
    d.close()


def _word_offsets(d, value: int) -> set:
    """Offsets of the 8-byte-aligned words of d's file that hold `value`."""
    data, want = _file_bytes(d.name), value.to_bytes(8, "little")
    return {o for o in range(0, len(data) - 7, 8) if data[o:o + 8] == want}


def test_read_only_view_reads_refuses_writes_and_writes_nothing():
    d = quillmap(size=1 << 26, bucket_chunk_size_exponent=4)
    for i in range(100):
        d[i] = "v%d" % i
    before = _file_bytes(d.name)
    ro = quillmap(name=d.name, readonly=True)
    assert ro.readonly and not d.readonly
    assert ro[3] == "v3" and 99 in ro and 100 not in ro and ro.get(100) == [False]
    assert sorted(ro.keys()) == list(range(100)) and len(ro) == 100
    ro.stats()
    assert _file_bytes(d.name) == before, "a read-only view wrote the file"
    for what, write in WRITES:
        with pytest.raises(PermissionError, match="read-only"):
            write(ro)
    for i in range(100, 3000):  # the table doubles under the read-only view
        d[i] = "v%d" % i
    assert ro[2999] == "v2999" and len(list(ro.items())) == 3000
    # len() is the exact count (the sum of the registry slots' counts, read
    # without joining), not the entry-count word, which a process killed
    # between its two updates leaves wrong: here it is made wrong by hand.
    estimate = _word_offsets(d, 3000)
    d[3000] = "v3000"
    registry = _inspect.walk(d.name)["registry_offset"]
    estimate = [o for o in _word_offsets(d, 3001) if o in estimate and o < registry]
    assert len(estimate) == 1
    fd = os.open(d.name, os.O_RDWR)
    try:
        os.pwrite(fd, (5).to_bytes(8, "little"), estimate[0])
        assert len(ro) == 3001 and len(d) == 3001
        os.pwrite(fd, (3001).to_bytes(8, "little"), estimate[0])
    finally:
        os.close(fd)
    with pytest.raises(ValueError, match="existing map"):
        quillmap(readonly=True)
    ro.close()
    d.unlink()


NO_MOUNT = 77  # the forked reader's exit code when this machine allows no bind mount


def _as_nobody(folder: str) -> str:
    """In the forked reader: nobody may read the 0444 file, not write it."""
    os.setgid(65534)
    os.setuid(65534)
    return folder


def _through_read_only_mount(folder: str) -> str:
    """In the forked reader: the same folder, bind-mounted read-only in a
    mount namespace of its own (nothing leaks to the test's mounts)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    mounted = folder + ".ro"
    try:
        if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
            raise OSError(ctypes.get_errno(), "unshare")
        for cmd in (["mount", "--make-rprivate", "/"], ["mount", "--bind", folder, mounted],
                    ["mount", "-o", "remount,bind,ro", mounted]):
            subprocess.run(cmd, check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        os._exit(NO_MOUNT)
    return mounted


@pytest.mark.parametrize("deny", [_as_nobody, _through_read_only_mount])
def test_a_file_this_process_may_not_write_opens_read_only(deny):
    if os.geteuid() != 0:
        pytest.skip("needs root to hand the reader to another user or mount a folder")
    import shutil
    import tempfile
    base = quillmap(size=1 << 26, bucket_chunk_size_exponent=4)
    for i in range(100):
        base[i] = "v%d" % i
    folder = tempfile.mkdtemp(dir="/tmp")
    os.mkdir(folder + ".ro")
    os.chmod(folder, 0o755)
    path = os.path.join(folder, "map").encode()
    base.close()
    shutil.copyfile(base.name, path)
    os.unlink(base.name)
    if deny is _as_nobody:
        os.chmod(path, 0o444)
    d = quillmap(name=path)  # root writes it all the same
    reader = os.fork()
    if reader == 0:
        code = 1
        try:
            _check_read_only_view(os.path.join(deny(folder), "map").encode(), os.getppid())
            code = 0
        except BaseException:
            import traceback
            traceback.print_exc()
        os._exit(code)
    try:
        for i in range(100, 5000):
            d[i] = "v%d" % i
        d["last"] = "done"
        deadline = time.monotonic() + JOIN_TIMEOUT
        while True:
            pid, status = os.waitpid(reader, os.WNOHANG)
            if pid:
                code = os.waitstatus_to_exitcode(status)
                if code == NO_MOUNT:
                    pytest.skip("this machine allows no read-only bind mount")
                assert code == 0, "the read-only reader failed"
                break
            assert time.monotonic() < deadline, "reader still running"
            time.sleep(0.05)
    finally:
        try:
            os.kill(reader, signal.SIGKILL)
            os.waitpid(reader, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        d.close()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(folder + ".ro", ignore_errors=True)
