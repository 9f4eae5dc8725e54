"""The map never trusts a descriptor number that user code may close or
reuse: a process that closes every descriptor (as daemonizing code does), has
other files dup2'ed onto them, or is a forked child whose reopened files took
the old numbers, stays alive for everyone else, judges others through the map
file only, never holds a key's lock twice, and never writes a byte into
another file. Real processes throughout; every join is bounded."""

import errno
import os
import subprocess
import sys
import textwrap
import time

import pytest

from fennowick.quillmap import quillmap

from helpers import JOIN_TIMEOUT, SMALL, TESTS_DIR, child_env, exit_with, join_all
from test_liveness import BUCKET0, CTX, bucket0_lock_offset, cli_json, live_slot_of, set_word, slot_state

OTHER_BYTES = b"someone else\n"   # 13 bytes that no map operation may touch


def map_fds(path):
    """This process's descriptors that name the file `path`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == os.fsdecode(path):
                found.append(int(fd))
        except OSError:
            pass   # the listing's own descriptor, gone by now
    return found


def tamper(mode, path, other):
    """What user code does to the descriptors of a process that has the map
    at `path` open; `other` is an unrelated file."""
    numbers = map_fds(path)
    assert numbers, "the map has no descriptor to tamper with"
    if mode == "closerange":
        os.closerange(3, 65536)
    elif mode == "dup2":
        fd = os.open(other, os.O_RDWR)
        for n in numbers:
            os.dup2(fd, n)
        os.close(fd)
    elif mode == "reopen":   # closed, then new files take the old numbers
        os.closerange(3, 65536)
        opened = [os.open(other, os.O_RDWR) for _ in range(max(numbers) - 2)]
        assert set(numbers) <= set(opened), (numbers, opened)
    else:
        raise AssertionError(mode)
    # The test runner's capture files had numbers above 2 as well: a traceback
    # goes to the descriptors 1 and 2 the process still has.
    sys.stdout, sys.stderr = open(1, "w", closefd=False), open(2, "w", closefd=False)


MODES = ["closerange", "dup2", "reopen"]


@pytest.fixture
def other(tmp_path):
    """An unrelated file, checked at the end to be untouched."""
    path = tmp_path / "other"
    path.write_bytes(OTHER_BYTES)
    yield str(path)
    assert path.read_bytes() == OTHER_BYTES


# ---- a live process is never declared dead, and never declares others dead ----

COUNT = 1500


def tampering_writer(name, mode, other):
    d = quillmap(name=name)
    d["attached"] = True
    tamper(mode, name, other)
    for i in range(COUNT):
        d.increment("n")
        d[("t", i)] = "v" * (i % 60) + str(i)   # chunks taken from the arena as it goes
    d.close()


def churner(name, rounds):
    for _ in range(rounds):
        d = quillmap(name=name)   # each open recovers the slots of dead processes
        d.increment("n")
        d.close()


@pytest.mark.parametrize("mode", MODES)
def test_a_process_that_loses_its_descriptors_stays_alive(mode, other):
    d = quillmap(**SMALL)
    name = d.name
    d["n"] = 0
    rounds = 150
    procs = [CTX.Process(target=exit_with, args=(tampering_writer, name, mode, other))]
    procs += [CTX.Process(target=exit_with, args=(churner, name, rounds)) for _ in range(2)]
    for p in procs:
        p.start()
    assert join_all(procs) == [0, 0, 0]
    assert d["n"] == COUNT + 2 * rounds
    assert len(d) == COUNT + 2
    assert all(d[("t", i)] == "v" * (i % 60) + str(i) for i in range(COUNT))
    code, report = cli_json("check", name.decode())
    assert code == 0 and report["ok"] and not report["in_use"], report
    d.unlink()
    d.close()


def write_bucket0(name, mode, other, ready, done):
    d = quillmap(name=name)
    d[-1] = "attached"
    tamper(mode, name, other)
    ready.set()
    for k in BUCKET0:   # waits on the live holder of bucket 0's lock
        d[k] = "again"
    done.set()
    d.close()


@pytest.mark.parametrize("mode", MODES)
def test_a_live_holder_is_waited_on_through_replaced_descriptors(mode, other):
    d = quillmap(**SMALL)
    name = d.name
    for i in range(100):
        d[i] = str(i)
    d.close()
    holder_ready, holder_stop = CTX.Event(), CTX.Event()
    holder = CTX.Process(target=exit_with, args=(hold_open, name, holder_ready, holder_stop))
    holder.start()
    assert holder_ready.wait(JOIN_TIMEOUT)
    with open(name, "rb") as f:
        index, held_by = live_slot_of(f, holder.pid)
        lock = bucket0_lock_offset(f)
    set_word(name, lock, 1 << 32 | held_by)   # the live holder is inside bucket 0
    ready, done = CTX.Event(), CTX.Event()
    writer = CTX.Process(target=exit_with, args=(write_bucket0, name, mode, other, ready, done))
    writer.start()
    assert ready.wait(JOIN_TIMEOUT)
    # Its liveness is asked after 2 ms and every 20 ms: a writer that judged
    # the holder dead would be done long before this.
    assert not done.wait(2)
    with open(name, "rb") as f:
        assert slot_state(f, index) >> 8 == ((held_by >> 33) << 15 | (held_by >> 16 & 0x7FFF))
        assert slot_state(f, index) & 0xFF == 1, "a live holder's slot was recovered"
    set_word(name, lock, 0)   # the holder lets go
    assert join_all([writer]) == [0]
    holder_stop.set()
    assert join_all([holder]) == [0]
    m = quillmap(name=name)
    assert len(m) == 102 and [m[k] for k in BUCKET0] == ["again"] * len(BUCKET0)
    m.unlink()
    m.close()


def hold_open(name, ready, stop):
    d = quillmap(name=name)
    d[-2] = "holder"
    ready.set()
    assert stop.wait(JOIN_TIMEOUT)
    d.close()


# ---- a key's lock is never held twice ----------------------------------------

def child_tries_the_held_lock(d, mode, other, flag):
    tamper(mode, d.name, other)
    d["child"] = "here"   # the inherited view claims a slot of its own
    assert d.lock("k").acquire(timeout=0.3) is False, "the key's lock was held twice"
    assert d.lock("k").locked()
    with d.lock("other key", timeout=JOIN_TIMEOUT):
        assert d.get("child") == [True, "here"]
    flag.set()


@pytest.mark.parametrize("mode", MODES)
def test_a_forked_child_never_takes_its_parents_key_lock(mode, other):
    d = quillmap(**SMALL)
    flag = CTX.Event()
    with d.lock("k"):
        p = CTX.Process(target=exit_with, args=(child_tries_the_held_lock, d, mode, other, flag))
        p.start()
        assert join_all([p]) == [0]
    assert flag.is_set()
    assert d["child"] == "here" and len(d) == 1
    d.unlink()
    d.close()


def lock_and_flip(name, mode, other, rounds):
    d = quillmap(name=name)
    if mode:
        tamper(mode, name, other)
    for _ in range(rounds):
        with d.lock("k", timeout=JOIN_TIMEOUT):
            assert d["inside"] == 0, "two holders of one key's lock"
            d["inside"] = 1
            time.sleep(0.002)   # long enough for a second holder to show
            d["inside"] = 0
            d.increment("count")
    d.close()


@pytest.mark.parametrize("mode", MODES)
def test_a_key_lock_has_one_holder_across_tampering_processes(mode, other):
    d = quillmap(**SMALL)
    d["inside"] = 0
    procs = [CTX.Process(target=exit_with, args=(lock_and_flip, d.name, m, other, 100)) for m in (mode, None)]
    for p in procs:
        p.start()
    assert join_all(procs) == [0, 0]
    assert d["count"] == 200
    d.unlink()
    d.close()


# ---- no descriptor free -------------------------------------------------------

NO_DESCRIPTOR = textwrap.dedent("""
    import errno, os, resource, sys
    from fennowick.quillmap import quillmap
    name = sys.argv[1]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
    spare = []
    try:
        while True:
            spare.append(os.open("/dev/null", os.O_RDONLY))
    except OSError as e:
        assert e.errno == errno.EMFILE
    def attempt(**kw):
        try:
            quillmap(**kw)
        except OSError as e:
            print(e.errno, e.strerror)
        else:
            print("opened")
    attempt(name=name)
    attempt(size=1 << 24, bucket_chunk_size_exponent=4)
    os.close(spare.pop())   # one free: the open goes as far as the view's own description
    attempt(name=name)
""")


def test_opening_with_no_descriptor_free_says_what_failed():
    d = quillmap(**SMALL)
    name = d.name.decode()
    r = subprocess.run([sys.executable, "-c", NO_DESCRIPTOR, name], env=child_env(), cwd=TESTS_DIR,
                       capture_output=True, text=True, timeout=JOIN_TIMEOUT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    expected = [f"no descriptor free to open {name} (Too many open files)",
                f"no descriptor free to create a map file in {os.path.dirname(name)} (Too many open files)",
                "cannot open a descriptor of the map file for its liveness lock: no descriptor free"]
    assert len(lines) == len(expected), lines
    for line, end in zip(lines, expected):
        number, text = line.split(" ", 1)
        assert int(number) == errno.EMFILE and text.endswith(end), (line, end)
    d.unlink()
    d.close()
