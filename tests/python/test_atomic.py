"""Updates that are atomic across processes: compare_and_set, add, replace,
increment(_many), transform, pop, setdefault, and the per-key lock that dies
with its holder.
What both backends promise (the decisions, the errors, races that lose no
update) runs on each, through the `new_dict` fixture of conftest.py: a map
file and a namespace of a real Redis Cluster; test_cluster_atomic.py has the
cluster's lease.
Races run in real processes (fork) with a timeout on every join."""

import multiprocessing as mp
import os
import signal
import time

import pytest

from fennowick import open_dict
from fennowick.quillmap import quillmap
from helpers import SMALL, join_all

fork = mp.get_context("fork")
SERIALIZERS = [s for s in ("pickle", "msgpack", "orjson", "json", "msgspec")
               if s in ("pickle", "json") or __import__("importlib").util.find_spec(s)]


@pytest.fixture(params=SERIALIZERS)
def each(request):
    d = quillmap(**SMALL, serializer=request.param)
    d.serializer_name = request.param
    yield d
    d.close()


@pytest.fixture(params=SERIALIZERS)
def serializer(request):
    return request.param


@pytest.fixture
def either_each(new_dict, serializer):
    """A fresh dictionary of each backend under each serializer."""
    return new_dict(serializer=serializer)


# ---- single process: what each operation decides ------------------------------

CONDITIONAL_STORES = [
    (None, lambda d: d.add("k", 2), True, 2),
    (1, lambda d: d.add("k", 2), False, 1),
    (None, lambda d: d.replace("k", 2), False, None),
    (1, lambda d: d.replace("k", 2), True, 2),
    (None, lambda d: d.compare_and_set("k", 1, 2), False, None),
    (1, lambda d: d.compare_and_set("k", 1, 2), True, 2),
    (1, lambda d: d.compare_and_set("k", 3, 2), False, 1),
    ([1, "x"], lambda d: d.compare_and_set("k", [1, "x"], "y"), True, "y"),
    ("x" * 500, lambda d: d.compare_and_set("k", "x" * 499 + "y", 2), False, "x" * 500),
    ("x" * 500, lambda d: d.compare_and_set("k", "x" * 500, 2), True, 2),
]


@pytest.mark.parametrize("before, call, result, after", CONDITIONAL_STORES)
def test_conditional_stores(either_each, before, call, result, after):
    d = either_each
    if before is not None:
        d["k"] = before
    assert call(d) is result
    assert d.get("k") == ([True, after] if after is not None else [False])
    assert len(d) == (after is not None)


def test_equal_means_equal_as_stored(small):
    small["k"] = 1
    assert small.compare_and_set("k", 1.0, 2) is False  # pickle: 1 and 1.0 are other bytes
    assert small.compare_and_set("k", True, 2) is False
    assert small.compare_and_set("k", 1, 2) is True


def test_increment_int_and_float(either_each, serializer):
    d = either_each
    assert d.increment("n") == 1
    assert d.increment("n", 5) == 6
    assert d.increment("n", -2) == 4
    assert d.increment("f", 0.5, 1.0) == 1.5
    assert d.increment("f", 0.25) == 1.75
    assert d.increment("n", 0.5) == 4.5
    assert d["n"] == 4.5 and d["f"] == 1.75
    assert d.increment(key="m", delta=2, default=10) == 12
    if serializer != "orjson":  # orjson has no ints past 64 bits
        assert d.increment("big", 1, 2 ** 63 - 1) == 2 ** 63
    assert d.increment_many(["a", "b", "a", "a", "f"], 2) == [2, 2, 4, 6, 3.75]
    assert d.increment_many([]) == []
    # the stored bytes are the serializer's own: compare_and_set by value works after increments
    assert d.compare_and_set("a", 6, 7) and d.compare_and_set("f", 3.75, 0.1)


ERRORS = [
    (lambda d: d.increment("s"), TypeError, "the key holds str", 1),
    (lambda d: d.increment("n", "1"), TypeError, "delta must be int or float, not str", 1),
    (lambda d: d.increment("n", 1, None), TypeError, "default must be int or float, not NoneType", 1),
    # a batch stops at the failing key, the earlier ones done
    (lambda d: d.increment_many(["n", "s", "n"]), TypeError, "the key holds str", 2),
    (lambda d: d.increment_many(5), TypeError, "not iterable", 1),
    (lambda d: d.transform("absent", lambda v: v), KeyError, "absent", 1),
    (lambda d: d.transform("n", 5), TypeError, "must be callable", 1),
    (lambda d: d.compare_and_set("n", 1), TypeError, "compare_and_set", 1),
    (lambda d: d.lock("n", timeout=-1), ValueError, "non-negative", 1),
]


BOUNDARIES = [0, 1, 127, 128, 255, 256, 65535, 65536, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 1, 2 ** 32, 2 ** 40,
              2 ** 53, 2 ** 63 - 2]
BOUNDARIES += [-b for b in BOUNDARIES[1:]] + [-31, -32, -33, -128, -129, -32768, -32769, -(2 ** 63)]


def test_increments_store_the_serializers_own_bytes(each):
    # Ints are added under the bucket lock in the serializer's encoding: the
    # stored bytes must be exactly dumps's, on both sides of every boundary of
    # the encodings (compare_and_set compares bytes), and past 64 bits the
    # general way takes over.
    for start in BOUNDARIES:
        for delta in (-1, 1):
            if not -(2 ** 63) <= start + delta < 2 ** 63:
                continue  # past 64 bits: below
            each["k"] = start
            assert each.increment("k", delta) == start + delta
            assert each.compare_and_set("k", start + delta, "checked"), (start, delta)
    assert each.increment("fresh", -5, 2 ** 31) == 2 ** 31 - 5
    assert each.compare_and_set("fresh", 2 ** 31 - 5, 0)
    each["k"] = 2 ** 63 - 1
    if each.serializer_name in ("pickle", "json", "msgspec"):  # ints past 64 bits
        assert each.increment("k") == 2 ** 63
        assert each.compare_and_set("k", 2 ** 63, 0)
    each["k"] = True  # a bool is an int to Python, not to the encodings
    assert each.increment("k") == 2 and each["k"] == 2


@pytest.mark.parametrize("call, error, text, n_after", ERRORS)
def test_errors_change_nothing(either, call, error, text, n_after):
    either["s"] = "text"
    either["n"] = 1
    with pytest.raises(error, match=text):
        call(either)
    assert dict(either.items()) == {"s": "text", "n": n_after}


def test_transform_reads_default_and_stores_the_result(small):
    assert small.transform("t", lambda v: v + ["a"], []) == ["a"]
    assert small.transform("t", lambda v: v + ["b"]) == ["a", "b"]
    with pytest.raises(ZeroDivisionError):
        small.transform("t", lambda v: 1 / 0)
    assert small["t"] == ["a", "b"]


def test_closed_map_refuses(small):
    name = small.name
    small.close()
    for call in (lambda: small.add(1, 2), lambda: small.increment(1), lambda: small.lock(1),
                 lambda: small.transform(1, abs, 0)):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert name


# ---- processes ---------------------------------------------------------------

# How much each race does: a cluster operation is a network round trip, some
# 20 to 40 times a local one, so its races are shorter.
RACES = {
    "quillmap": {"increments": 5000, "rounds": 2000, "racers": 6, "transforms": 300},
    "cluster": {"increments": 500, "rounds": 300, "racers": 4, "transforms": 100},
}


def _increment_loop(name, keys, count):
    d = open_dict(name=name)
    for i in range(count):
        d.increment(keys[i % len(keys)])
    os._exit(0)


@pytest.mark.parametrize("serializer", ["pickle", "json"])  # the cluster: a script loop, and HINCRBY
@pytest.mark.parametrize("nkeys", [1, 100])
def test_eight_processes_lose_no_increment(new_dict, backend, serializer, nkeys):
    d = new_dict(serializer=serializer)
    count = RACES[backend]["increments"]
    keys = [f"counter-{i}" for i in range(nkeys)]
    procs = [fork.Process(target=_increment_loop, args=(d.name, keys, count)) for _ in range(8)]
    for p in procs:
        p.start()
    assert join_all(procs, timeout=300) == [0] * 8
    assert sum(d[k] for k in keys) == 8 * count
    assert all(d[k] == 8 * count // nkeys for k in keys)


def _cas_rounds(name, rounds, me):
    d = open_dict(name=name)
    wins = 0
    while True:
        v = d["token"]
        if v >= rounds:
            break
        if d.compare_and_set("token", v, v + 1):
            wins += 1
            d[("winner", v)] = me
        # every process also tries to claim the round; only one may
        d.add(("claim", v), me)
    d[("wins", me)] = wins
    os._exit(0)


def test_compare_and_set_races_have_one_winner_per_round(either, backend):
    d = either
    rounds, racers = RACES[backend]["rounds"], RACES[backend]["racers"]
    d["token"] = 0
    procs = [fork.Process(target=_cas_rounds, args=(d.name, rounds, i)) for i in range(racers)]
    for p in procs:
        p.start()
    assert join_all(procs, timeout=300) == [0] * racers
    assert d["token"] == rounds
    assert sum(d[("wins", i)] for i in range(racers)) == rounds
    assert all(d.get(("winner", v))[0] for v in range(rounds))
    assert all(d[("claim", v)] in range(racers) for v in range(rounds))


def _transform_loop(name, me, count):
    d = open_dict(name=name)
    for i in range(count):
        d.transform("log", lambda v: v + ((me, i),), ())
    os._exit(0)


def test_transform_under_contention_keeps_every_update(either, backend):
    d = either
    count = RACES[backend]["transforms"]
    procs = [fork.Process(target=_transform_loop, args=(d.name, me, count)) for me in range(4)]
    for p in procs:
        p.start()
    assert join_all(procs, timeout=300) == [0] * 4
    log = d["log"]
    assert sorted(log) == sorted((me, i) for me in range(4) for i in range(count))
    for me in range(4):  # each process's own updates in its order
        assert [i for m, i in log if m == me] == list(range(count))


def _post(name, me, count):
    d = quillmap(name)
    for i in range(count):
        d.transform("inbox", lambda v: v + ((me, i),), ())
    os._exit(0)


def _drain(name, stop, out):
    d = quillmap(name)
    taken = []
    while not stop.is_set() or "inbox" in d:
        taken += d.pop("inbox", ())
    out.put(taken)
    out.close()
    out.join_thread()  # os._exit would drop what the queue has not sent yet
    os._exit(0)


def test_pop_takes_exactly_what_it_removes_while_others_append():
    # A mailbox: posters append to one value while drainers pop it whole. A
    # pop that returned what it read, not what it removed, would lose the
    # items appended in between.
    d = quillmap(**SMALL)
    stop, out = fork.Event(), fork.Queue()
    posters = [fork.Process(target=_post, args=(d.name, me, 1500)) for me in range(2)]
    drainers = [fork.Process(target=_drain, args=(d.name, stop, out)) for _ in range(2)]
    for p in posters + drainers:
        p.start()
    assert join_all(posters, timeout=300) == [0, 0]
    stop.set()
    taken = [item for _ in drainers for item in out.get(timeout=300)]
    assert join_all(drainers, timeout=60) == [0, 0]
    assert sorted(taken) == sorted((me, i) for me in range(2) for i in range(1500))
    assert "inbox" not in d


def _claim_defaults(name, me, keys, start, out):
    d = quillmap(name)
    start.wait(60)
    out.put([d.setdefault(k, me) for k in range(keys)])
    out.close()
    out.join_thread()
    os._exit(0)


def test_setdefault_gives_every_racer_the_value_stored():
    d = quillmap(**SMALL)
    start, out = fork.Event(), fork.Queue()
    procs = [fork.Process(target=_claim_defaults, args=(d.name, me, 3000, start, out)) for me in range(4)]
    for p in procs:
        p.start()
    start.set()
    results = [out.get(timeout=300) for _ in procs]
    assert join_all(procs, timeout=60) == [0] * 4
    stored = [d[k] for k in range(3000)]
    assert all(r == stored for r in results)
    assert len(d) == 3000


# ---- the per-key lock ----------------------------------------------------------

def _locked_increments(name, count):
    d = quillmap(name)
    for _ in range(count):
        with d.lock("k"):
            v = d["k"]
            d["k"] = v + 1  # two steps, made atomic by the lock
    os._exit(0)


def test_lock_makes_a_read_then_write_exclusive():
    d = quillmap(**SMALL)
    d["k"] = 0
    procs = [fork.Process(target=_locked_increments, args=(d.name, 300)) for _ in range(4)]
    for p in procs:
        p.start()
    assert join_all(procs, timeout=300) == [0] * 4
    assert d["k"] == 1200


def _hold_and_die(name, ready):
    d = quillmap(name)
    lk = d.lock("job")
    lk.acquire()
    d["job"] = "half done"
    ready.set()
    time.sleep(600)


def test_lock_of_a_killed_holder_goes_to_the_next_waiter_at_once():
    d = quillmap(**SMALL)
    d["job"] = "not started"
    ready = fork.Event()
    holder = fork.Process(target=_hold_and_die, args=(d.name, ready))
    holder.start()
    try:
        assert ready.wait(60)
        lk = d.lock("job", timeout=0.2)
        with pytest.raises(TimeoutError):
            with lk:
                pass
        assert lk.locked()
        os.kill(holder.pid, signal.SIGKILL)
        killed = time.monotonic()
        assert lk.acquire(timeout=30)
        waited = time.monotonic() - killed
        assert d["job"] == "half done"
        lk.release()
    finally:
        holder.kill()
        join_all([holder])
    assert waited < 0.1, f"took {waited * 1000:.1f} ms"


def _hold_fork_and_wait(name, ready):
    d = quillmap(name)
    held = d.lock("a")
    held.acquire()
    grandchild = os.fork()
    if grandchild == 0:
        time.sleep(600)
        os._exit(0)
    d["grandchild"] = grandchild
    ready.set()
    time.sleep(600)
    held.release()


def test_lock_is_not_reentrant_and_a_fork_child_does_not_keep_it(small):
    with small.lock("a") as lk:
        assert small.lock("a").acquire(blocking=False) is False  # even in the same thread
        assert small.lock("b").acquire(blocking=False) is True   # another key is free
        with pytest.raises(RuntimeError):
            lk.acquire()
    assert "not held" in repr(lk) and lk.key == "a"
    with pytest.raises(RuntimeError):
        lk.release()
    # A holder that forked and then died: its child must not keep the lock.
    ready = fork.Event()
    holder = fork.Process(target=_hold_fork_and_wait, args=(small.name, ready))
    holder.start()
    try:
        assert ready.wait(60)
        assert lk.acquire(blocking=False) is False
        holder.kill()
        assert lk.acquire(timeout=30), "the holder's forked child kept the lock"
        lk.release()
    finally:
        holder.kill()
        if small.get("grandchild")[0]:  # it holds the holder's sentinel pipe open: first
            os.kill(small["grandchild"], signal.SIGKILL)
        join_all([holder])
