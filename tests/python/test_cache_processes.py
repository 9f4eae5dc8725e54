"""fennowick.Cache across real processes: expiry seen by another process,
the bound kept while others read, single flight, a killed computer replaced by
a waiter, stale-while-revalidate, an async wait that leaves the loop running,
statistics summed over processes.

Child bodies are module-level functions run through helpers.exit_with (exit
code 0: passed, 1: a failed check, 2: an error); the spawn start method
imports this module by name. A second small map, `signals`, carries the
handshakes between processes."""

import asyncio
import multiprocessing as mp
import os
import signal
import time

import pytest

from fennowick import Cache
from fennowick.quillmap import quillmap
from helpers import SMALL, exit_with, join_all

BOUND = dict(max_bytes=1 << 19, max_entries=400)


def wait_for(signals, key, timeout=60.0):
    """Poll for a handshake key; the timeout only stops a broken test from hanging."""
    end = time.monotonic() + timeout
    while key not in signals:
        assert time.monotonic() < end, f"no {key!r} within {timeout} s"
        time.sleep(0.002)


def start(how, fn, *args):
    p = mp.get_context(how).Process(target=exit_with, args=(fn, *args))
    p.start()
    return p


@pytest.fixture
def where(tmp_path):
    return str(tmp_path / "cache")


@pytest.fixture
def signals():
    with quillmap(**SMALL, temporary=True) as s:
        yield s


# ---- bodies run in child processes ------------------------------------------

def see_expiry(where):
    with Cache(where) as c:
        assert c.get("live") == "v" and "gone" not in c and c.get("gone", "d") == "d"


def write_and_read(where, seed, count):
    with Cache(where) as c:
        for i in range(count):
            k = (seed * 7919 + i * 104729) % 3000
            if seed % 2:
                c.set(k, os.urandom(k % 900))
            else:
                v = c.get(k)
                assert v is None or len(v) == k % 900


def compute_once(where, signals_name, keys, requests):
    signals = quillmap(signals_name)
    with Cache(where) as c:
        for i in range(requests):
            k = keys[i % len(keys)]

            def work():
                signals.increment(("calls", k))
                time.sleep(0.01)
                return ("value", k)
            assert c.get_or_set(k, work, timeout=60) == ("value", k)


def compute_and_hang(where, signals_name):
    signals = quillmap(signals_name)

    def work():
        signals["computing"] = os.getpid()
        time.sleep(600)
    with Cache(where) as c:
        c.get_or_set("k", work, timeout=60)


def wait_and_compute(where, signals_name):
    signals = quillmap(signals_name)
    with Cache(where) as c:
        signals["waiting"] = True
        assert c.get_or_set("k", lambda: "from the waiter", timeout=60) == "from the waiter"


def recompute_until_told(where, signals_name, stale):
    signals = quillmap(signals_name)

    def work():
        signals["computing"] = True
        wait_for(signals, "go")
        return "new"
    with Cache(where) as c:
        assert c.get_or_set("k", work, expire=100, stale=stale) == "new"


def serve_stale(where):
    with Cache(where) as c:
        assert c.get_or_set("k", lambda: "must not be computed", stale=True) == "old"


def count_ops(where, hits, misses):
    with Cache(where) as c:
        c.set(("mine", os.getpid()), 1)
        for _ in range(hits):
            assert c.get(("mine", os.getpid())) == 1
        for _ in range(misses):
            assert c.get("nothing") is None


def write_forever(where, signals_name):
    signals = quillmap(signals_name)
    with Cache(where) as c:
        for i in range(10 ** 9):
            c.set(("forever", i % 5000), os.urandom(i % 500))
            if i == 2000:
                signals["writing"] = True


def count_inherited(cache, hits):
    """A forked child using the parent's Cache object: its counts are its own."""
    for _ in range(hits):
        assert cache.get("shared") == 1
    cache.close()


# ---- the tests ---------------------------------------------------------------

@pytest.mark.parametrize("how", ["fork", "spawn"])
def test_expiry_is_seen_by_another_process(where, how):
    with Cache(where, **BOUND) as c:
        c.set("live", "v", expire=100)
        c.set("gone", "v", expire=100)
        c.touch("gone", -1)
        assert join_all([start(how, see_expiry, where)]) == [0]


def test_eviction_keeps_the_bound_while_others_read(where):
    with Cache(where, **BOUND) as c:
        ps = [start("fork", write_and_read, where, seed, 3000) for seed in range(4)]
        assert join_all(ps) == [0] * 4
        s = c.stats()
        recs = list(c._data.values())
        assert s["evictions"] > 0 and s["bytes"] <= c.max_bytes and s["entries"] <= c.max_entries
        assert (sum(r[2] for r in recs), len(recs)) == (s["bytes"], s["entries"])


def test_a_writer_killed_while_evicting_leaves_the_cache_usable(where, signals):
    """SIGKILL lands anywhere in a set or an eviction (the eviction lock
    included): the other writers finish, and the bound is kept after it."""
    with Cache(where, **BOUND) as c:
        victim = start("fork", write_forever, where, signals.name)
        others = [start("fork", write_and_read, where, seed, 3000) for seed in (1, 3)]
        wait_for(signals, "writing")
        os.kill(victim.pid, signal.SIGKILL)
        assert join_all([victim, *others]) == [-signal.SIGKILL, 0, 0]
        for i in range(500):
            c.set(("after", i), i)
        assert len(c) <= c.max_entries and c.get(("after", 499)) == 499


def test_single_flight_computes_each_key_once(where, signals):
    keys = ["a", "b", "c", 1, (2, "two")]
    with Cache(where, **BOUND):
        ps = [start("fork", compute_once, where, signals.name, keys, 25) for _ in range(8)]
        assert join_all(ps) == [0] * 8
    assert {k: signals.get_value(("calls", k)) for k in keys} == {k: 1 for k in keys}


def test_a_killed_computer_is_replaced_by_a_waiter(where, signals):
    with Cache(where, **BOUND) as c:
        computer = start("fork", compute_and_hang, where, signals.name)
        wait_for(signals, "computing")
        waiter = start("spawn", wait_and_compute, where, signals.name)
        wait_for(signals, "waiting")
        os.kill(computer.pid, signal.SIGKILL)
        assert join_all([computer, waiter]) == [-signal.SIGKILL, 0]
        assert c.get("k") == "from the waiter"


@pytest.mark.parametrize("how", ["fork", "spawn"])
def test_stale_value_served_while_one_process_recomputes(where, signals, how):
    with Cache(where, **BOUND) as c:
        c.set("k", "old", expire=100)
        c.touch("k", -1)
        computer = start(how, recompute_until_told, where, signals.name, True)
        wait_for(signals, "computing")
        # The computer holds the key until "go": a reader that waited for it would never end.
        assert join_all([start(how, serve_stale, where)]) == [0]
        signals["go"] = True
        assert join_all([computer]) == [0] and c.get("k") == "new"


def test_async_wait_for_another_process_keeps_the_loop_running(where, signals):
    with Cache(where, **BOUND) as c:
        computer = start("fork", recompute_until_told, where, signals.name, False)
        wait_for(signals, "computing")

        async def main():
            waiting = asyncio.ensure_future(c.aget_or_set("k", lambda: "must not be computed"))
            ticks = 0
            for _ in range(5):   # this coroutine must run while the other waits
                await asyncio.sleep(0.01)
                ticks += 1
            assert not waiting.done()
            signals["go"] = True
            return ticks, await asyncio.wait_for(waiting, 60)
        assert asyncio.run(main()) == (5, "new")
        assert join_all([computer]) == [0]


def test_stats_are_summed_over_processes(where):
    with Cache(where, **BOUND) as c:
        c.set("shared", 1)
        ps = [start("fork", count_ops, where, 3, 2) for _ in range(3)]
        ps.append(start("fork", count_inherited, c, 4))
        assert join_all(ps) == [0] * 4
        c.get("nothing")
        s = c.stats()
        assert (s["hits"], s["misses"], s["sets"], s["entries"]) == (13, 7, 4, 4)
        # the closed ones folded into one key; this process's own published by stats()
        assert sorted(map(str, (k for k in c._meta.keys() if k[0] == "stats"))) == \
            sorted(map(str, [("stats", "retired"), ("stats",) + c._token]))
