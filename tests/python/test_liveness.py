"""Whether a view's process lives is the kernel's word (an open-file-description
lock on its registry slot's byte), never a guess from process ids: a live
process is never recovered under its own feet, and a dead one (or a stale
lock word) is never waited on for ever. Real processes throughout; every wait
is bounded."""

import json
import multiprocessing as mp
import os
import signal
import struct
import subprocess
import sys
import textwrap
import time

import pytest

from fennowick.quillmap import quillmap

from helpers import ARENA, JOIN_TIMEOUT, SMALL, TESTS_DIR, child_env as env, registry_offset, u64

CTX = mp.get_context("fork")


def cli_json(*args):
    r = subprocess.run([sys.executable, "-m", "fennowick", *args, "--json"], env=env(), capture_output=True,
                       text=True, timeout=JOIN_TIMEOUT)
    return r.returncode, json.loads(r.stdout)


def slot_state(f, i):
    return u64(f, registry_offset(f) + 256 + 256 * i)


def live_slot_of(f, pid):
    """(index, holder id) of the live registry slot of process `pid`."""
    reg = registry_offset(f)
    for i in range(255):
        state = u64(f, reg + 256 + 256 * i)
        f.seek(reg + 256 + 256 * i + 8)
        if state & 0xFF == 1 and struct.unpack("<I", f.read(4))[0] == pid:
            gen = state >> 8
            return i, (gen >> 15) << 33 | (gen & 0x7FFF) << 16 | i
    raise AssertionError(f"no live slot of pid {pid}")


def bucket0_lock_offset(f):
    table = u64(f, ARENA + 66 + 56)
    return ARENA + u64(f, ARENA + table)


def set_word(name, off, value):
    with open(name, "r+b") as f:
        f.seek(off)
        f.write(struct.pack("<Q", value))


def get_in_child(name, keys, timeout):
    """In a fresh process, each key of filled() stored again with its own value
    (a write takes the bucket's lock, so it waits on a live holder and
    recovers a dead one; lookups take no lock), then [d.get(k) for k in keys],
    as text; None when it did not finish in time."""
    code = (f"from fennowick.quillmap import quillmap\nd = quillmap(name={name!r}.encode())\n"
            f"for k in {list(keys)!r}: d[k] = str(k)\n"
            f"print([d.get(k) for k in {list(keys)!r}])\nd.close()")
    try:
        r = subprocess.run([sys.executable, "-c", code], env=env(), capture_output=True, text=True,
                           timeout=timeout, cwd=TESTS_DIR)
    except subprocess.TimeoutExpired:
        return None
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


ALL = str([[True, str(i)] for i in range(100)])
# The keys of filled() that bucket 0 holds: those a lock on it keeps waiting.
BUCKET0 = [41, 45, 63]


def open_and_wait(name, ready):
    d = quillmap(name=name)
    ready.send(os.getpid())
    time.sleep(600)
    d.close()


def spawn_holder(name):
    """A process with the map open, and (index, holder id) of its slot."""
    here, there = CTX.Pipe()
    p = CTX.Process(target=open_and_wait, args=(name, there))
    p.start()
    assert here.poll(JOIN_TIMEOUT), "child never opened the map"
    pid = here.recv()
    with open(name, "rb") as f:
        return p, pid, live_slot_of(f, pid)


def filled(n=100):
    d = quillmap(**SMALL)
    for i in range(n):
        d[i] = str(i)
    return d


def held_map():
    """A filled map that this process has closed, a child that has it open
    (its process, pid, slot index and holder id), and the file offset of
    bucket 0's lock word."""
    d = filled()
    name = d.name
    d.close()
    p, pid, (index, holder) = spawn_holder(name)
    with open(name, "rb") as f:
        return name, p, pid, index, holder, bucket0_lock_offset(f)


# ---- live processes are never declared dead ----------------------------------

WRITER = textwrap.dedent("""
    import ctypes, os, sys, threading, time
    from fennowick.quillmap import quillmap
    name, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    d = quillmap(name=name.encode())
    def work():
        for i in range(count):
            d[("w", i)] = "v" * (i % 50) + str(i)
            if i % 100 == 99:
                time.sleep(0.02)
        open(name + ".done", "w").close()
        os._exit(0)
    t = threading.Thread(target=work)
    t.start()
    print(os.getpid(), flush=True)
    if mode == "pthread_exit":
        # The main thread ends; the process lives on in its worker.
        ctypes.CDLL(None).pthread_exit(None)
    t.join()
""")


def churn_until_done(name, proc, deadline):
    """Open and close views (each open recovers dead slots) and check the
    map until the writer is done; returns what the checks said of it."""
    seen = set()
    while proc.poll() is None and time.monotonic() < deadline:
        for _ in range(5):
            quillmap(name=name.encode()).close()
        code, report = cli_json("check", name)
        assert code in (0, 3) and not report.get("damaged"), report
        found = {s["liveness"] for s in report["live_slots"]}
        if "dead" in found:   # only once the writer has ended (it exits with its view open)
            assert proc.wait(5) == 0 and os.path.exists(name + ".done"), report
        seen |= found
    return seen


@pytest.mark.parametrize("mode", ["pthread_exit", "plain"])
def test_a_process_whose_main_thread_ended_is_alive(mode, tmp_path):
    d = quillmap(**SMALL)
    name = d.name.decode()
    count = 3000
    proc = subprocess.Popen([sys.executable, "-c", WRITER, name, str(count), mode], env=env(), cwd=TESTS_DIR,
                            stdout=subprocess.PIPE, text=True)
    try:
        pid = int(proc.stdout.readline())
        if mode == "pthread_exit":
            time.sleep(0.2)
            with open(f"/proc/{pid}/stat") as f:   # what fooled a liveness judged from /proc
                assert f.read().rsplit(")", 1)[1].split()[0] == "Z"
        seen = churn_until_done(name, proc, time.monotonic() + JOIN_TIMEOUT)
        assert proc.wait(JOIN_TIMEOUT) == 0
    finally:
        proc.kill()
        proc.wait()
    assert os.path.exists(name + ".done")
    os.unlink(name + ".done")
    assert "alive" in seen
    assert len(d) == count
    assert all(d[("w", i)] == "v" * (i % 50) + str(i) for i in range(count))
    d.unlink()
    d.close()


def unshare_works(*flags):
    try:
        return subprocess.run(["unshare", *flags, "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.parametrize("flags", [["--pid", "--fork"], ["--pid", "--fork", "--mount-proc"]],
                         ids=["host-proc", "own-proc"])
def test_a_process_in_another_pid_namespace_is_alive(flags):
    if not unshare_works(*flags):
        pytest.skip("unshare of a pid namespace is not permitted here")
    d = quillmap(**SMALL)
    name = d.name.decode()
    count = 3000
    proc = subprocess.Popen(["unshare", *flags, sys.executable, "-c", WRITER, name, str(count), "plain"],
                            env=env(), cwd=TESTS_DIR, stdout=subprocess.PIPE, text=True)
    try:
        assert int(proc.stdout.readline()) == 1   # its own pid namespace
        seen = churn_until_done(name, proc, time.monotonic() + JOIN_TIMEOUT)
        assert proc.wait(JOIN_TIMEOUT) == 0
    finally:
        proc.kill()
        proc.wait()
    os.unlink(name + ".done")
    assert "alive" in seen
    assert len(d) == count
    assert all(d[("w", i)] == "v" * (i % 50) + str(i) for i in range(count))
    d.unlink()
    d.close()


def test_a_forked_child_does_not_keep_its_dead_parent_alive():
    """The child inherits the parent's liveness descriptor; the fork handler
    closes it, so the parent's death is seen while the child lives on."""
    d = filled()
    name = d.name
    d.close()

    def parent(ready):
        m = quillmap(name=name)
        m[0]  # attached
        if os.fork() == 0:           # the long-lived child: never touches the map
            time.sleep(60)
            os._exit(0)
        ready.send(os.getpid())
        time.sleep(600)

    here, there = CTX.Pipe()
    p = CTX.Process(target=parent, args=(there,))
    p.start()
    assert here.poll(JOIN_TIMEOUT)
    pid = here.recv()
    with open(name, "rb") as f:
        _, holder = live_slot_of(f, pid)
        set_word(name, bucket0_lock_offset(f), 1 << 32 | holder)   # as if it died in a get of bucket 0
    os.kill(pid, signal.SIGKILL)
    while os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z":
        time.sleep(0.01)
    assert get_in_child(name.decode(), range(100), 30) == ALL
    code, report = cli_json("check", name.decode())
    assert code == 0 and report["ok"] and not report["needs_recovery"], (report["held_locks"], report["live_slots"], report["notes"])
    p.kill()   # its sentinel is held open by the grandchild, still asleep
    os.unlink(name)


# ---- dead processes and stale words are never waited on for ever --------------

def test_a_get_that_died_holding_its_lock_outlives_40000_reuses_of_its_slot():
    name, p, pid, index, holder, lock = held_map()
    set_word(name, lock, 1 << 32 | holder)   # a get of bucket 0, killed with its lock
    os.kill(p.pid, signal.SIGKILL)
    p.join(JOIN_TIMEOUT)
    start = time.monotonic()
    for _ in range(40000):
        quillmap(name=name).close()
    took = time.monotonic() - start
    with open(name, "rb") as f:
        state = slot_state(f, index)
        assert state & 0xFF == 0 and (state >> 8) - (holder >> 16 & 0x7FFF) > 32768, (state, holder, took)
        assert u64(f, lock) == 1 << 32 | holder   # nobody has waited on it yet
    # The slot's generation has moved on: the word is stale and released.
    assert get_in_child(name.decode(), range(100), 30) == ALL
    m = quillmap(name=name)
    assert [m.get(i) for i in range(100)] == [[True, str(i)] for i in range(100)]
    assert len(m) == 100
    m.unlink()
    m.close()


def steer_next_pid(pid):
    try:
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        return True
    except OSError:
        return False


def test_a_dead_holders_pid_reused_by_another_process_blocks_nothing():
    """The holder's pid goes to an unrelated process, and an earlier version's
    pid-named registry and arena lock words name a running process: neither
    keeps anyone waiting."""
    name, p, pid, index, holder, lock = held_map()
    set_word(name, lock, 1 << 32 | holder)
    os.kill(p.pid, signal.SIGKILL)
    p.join(JOIN_TIMEOUT)
    sleeper = None
    for _ in range(20):   # other processes may take the pid first
        if not steer_next_pid(pid):
            pytest.skip("cannot steer the next pid (/proc/sys/kernel/ns_last_pid)")
        s = subprocess.Popen(["sleep", "120"])
        if s.pid == pid:
            sleeper = s
            break
        s.kill()
        s.wait()
    if sleeper is None:
        pytest.skip("the dead holder's pid could not be given to another process")
    try:
        # The registry slot still names that pid, now a running stranger's.
        with open(name, "rb") as f:
            reg = registry_offset(f)
            f.seek(reg + 256 + 256 * index + 8)
            assert struct.unpack("<I", f.read(4))[0] == pid
        legacy = 1 << 32 | 0x80000000 | pid
        set_word(name, reg + 16, legacy)                     # the old registry lock
        with open(name, "r+b") as f:
            f.seek(16)
            f.write(struct.pack("<I", 0x80000000 | pid))     # the arena lock, pid-named
        assert get_in_child(name.decode(), range(100), 30) == ALL
        m = quillmap(name=name)
        m[1000] = "x" * 5000   # takes chunks from the arena
        assert len(m) == 101 and m[0] == "0"
        m.close()
        code, report = cli_json("check", name.decode())
        assert code == 0 and report["ok"], report
    finally:
        sleeper.kill()
        sleeper.wait()
    os.unlink(name)


def test_a_stopped_holder_is_alive_and_waited_on():
    name, p, pid, index, holder, lock = held_map()
    os.kill(pid, signal.SIGSTOP)
    try:
        set_word(name, lock, 1 << 32 | holder)   # it holds bucket 0, and is stopped
        code, report = cli_json("check", name.decode())
        assert code == 0 and report["in_use"], report
        (slot,) = [s for s in report["live_slots"] if s["index"] == index]
        assert (slot["liveness"], slot["process"]) == ("alive", "stopped")
        (held,) = report["held_locks"]
        assert (held["liveness"], held["process"]) == ("alive", "stopped")
        # A write to bucket 0 waits on it; one to another bucket does not.
        assert get_in_child(name.decode(), [k for k in range(100) if k not in BUCKET0], 30) is not None
        waiter = subprocess.Popen([sys.executable, "-c",
                                   f"from fennowick.quillmap import quillmap\n"
                                   f"d = quillmap(name={name!r})\n"
                                   f"for k in range(100): d[k] = str(k)\n"
                                   f"print([d.get(k) for k in range(100)])"],
                                  env=env(), cwd=TESTS_DIR, stdout=subprocess.PIPE, text=True)
        time.sleep(3)
        assert waiter.poll() is None, "a stopped holder was treated as dead"
        set_word(name, lock, 0)   # it lets go once continued
        os.kill(pid, signal.SIGCONT)
        out, _ = waiter.communicate(timeout=JOIN_TIMEOUT)
        assert out.strip() == ALL
    finally:
        os.kill(pid, signal.SIGCONT)
        os.kill(pid, signal.SIGKILL)
        p.join(JOIN_TIMEOUT)
    m = quillmap(name=name)
    assert len(m) == 100
    m.unlink()
    m.close()


def opener_closer(name, stop):
    while not stop.is_set():
        quillmap(name=name).close()


def test_processes_killed_while_opening_and_closing_views_block_nothing():
    d = filled()
    name = d.name
    stop = CTX.Event()
    rng = __import__("random").Random(25)
    for _ in range(30):
        p = CTX.Process(target=opener_closer, args=(name, stop))
        p.start()
        time.sleep(rng.uniform(0.02, 0.2))
        os.kill(p.pid, signal.SIGKILL)
        p.join(JOIN_TIMEOUT)
    for i in range(100, 200):
        d[i] = str(i)
    assert len(d) == 200 and all(d[i] == str(i) for i in range(200))
    d.close()
    code, report = cli_json("check", name.decode())
    assert code == 0 and report["ok"] and not report["in_use"], report
    os.unlink(name)


def test_a_dead_holders_damaged_identity_fields_change_nothing():
    """The pid, start time, pid namespace and boot in a slot are shown by
    check, never used to decide: damaged, the dead holder is still found
    dead (once: "unknown", waited on for ever)."""
    name, p, pid, index, holder, lock = held_map()
    with open(name, "rb") as f:
        slot = registry_offset(f) + 256 + 256 * index
    set_word(name, lock, 1 << 32 | holder)
    os.kill(p.pid, signal.SIGKILL)
    p.join(JOIN_TIMEOUT)
    with open(name, "r+b") as f:
        f.seek(slot + 8)
        f.write(os.urandom(4 + 4 + 8 + 8 + 8))   # pid, reserved, start time, pid namespace, boot
    assert get_in_child(name.decode(), range(100), 30) == ALL
    code, report = cli_json("check", name.decode())
    assert code == 0 and report["ok"], report
    os.unlink(name)
