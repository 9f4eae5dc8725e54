"""The atomic updates on ClusterMap, against the session's real Redis Cluster:
the same decisions and results as quillmap (the tables of test_atomic.py),
races between processes, and lock() as a lease."""

import multiprocessing as mp
import os
import signal
import time
import uuid

import pytest

from helpers import join_all
from test_atomic import CONDITIONAL_STORES, ERRORS

cluster = pytest.importorskip("fennowick.cluster")
ClusterMap = cluster.ClusterMap
fork = mp.get_context("fork")


def fresh_namespace() -> str:
    return "a-" + uuid.uuid4().hex[:12]


@pytest.fixture(params=["pickle", "json", "msgpack", "orjson", "msgspec"])
def each(request, redis_cluster):
    pytest.importorskip(request.param) if request.param not in ("pickle", "json") else None
    d = ClusterMap(redis_cluster.url, namespace=fresh_namespace(), serializer=request.param)
    yield d
    d.unlink()
    d.close()


@pytest.fixture
def cm(redis_cluster):
    d = ClusterMap(redis_cluster.url, namespace=fresh_namespace())
    yield d
    d.unlink()
    d.close()


@pytest.mark.parametrize("before, call, result, after", CONDITIONAL_STORES)
def test_conditional_stores(each, before, call, result, after):
    if before is not None:
        each["k"] = before
    assert call(each) is result
    assert each.get("k") == ([True, after] if after is not None else [False])
    assert len(each) == (after is not None)


def test_increment_int_and_float(each):
    assert each.increment("n") == 1
    assert each.increment("n", 5) == 6
    assert each.increment("n", -2) == 4
    assert each.increment("f", 0.5, 1.0) == 1.5
    assert each.increment("f", 0.25) == 1.75
    assert each.increment("n", 0.5) == 4.5
    assert each["n"] == 4.5 and each["f"] == 1.75
    assert each.increment(key="m", delta=2, default=10) == 12
    if each.stats()["serializer"] != "orjson":  # orjson has no ints past 64 bits
        assert each.increment("big", 1, 2 ** 63 - 1) == 2 ** 63  # past HINCRBY's range: the script loop
    assert each.increment_many(["a", "b", "a", "a", "f"], 2) == [2, 2, 4, 6, 3.75]
    assert each.increment_many([]) == []
    # the stored bytes are the serializer's own: compare_and_set by value works after increments
    assert each.compare_and_set("a", 6, 7) and each.compare_and_set("f", 3.75, 0.1)


@pytest.mark.parametrize("call, error, text, n_after", ERRORS)
def test_errors_change_nothing(cm, call, error, text, n_after):
    cm["s"] = "text"
    cm["n"] = 1
    with pytest.raises(error, match=text):
        call(cm)
    assert dict(cm.items()) == {"s": "text", "n": n_after}


def _increments(url, ns, keys, count):
    d = ClusterMap(url, namespace=ns)
    for i in range(count):
        d.increment(keys[i % len(keys)])
    os._exit(0)


@pytest.mark.parametrize("serializer", ["pickle", "json"])  # the script loop, and HINCRBY
@pytest.mark.parametrize("nkeys", [1, 100])
def test_eight_processes_lose_no_increment(redis_cluster, serializer, nkeys):
    ns = fresh_namespace()
    d = ClusterMap(redis_cluster.url, namespace=ns, serializer=serializer)
    keys = [f"c-{i}" for i in range(nkeys)]
    ps = [fork.Process(target=_increments, args=(redis_cluster.url, ns, keys, 500)) for _ in range(8)]
    for p in ps:
        p.start()
    try:
        assert join_all(ps, timeout=300) == [0] * 8
        assert sum(d[k] for k in keys) == 4000
        assert all(d[k] == 4000 // nkeys for k in keys)
    finally:
        d.unlink()


def _cas_rounds(url, ns, rounds, me):
    d = ClusterMap(url, namespace=ns)
    wins = 0
    while (v := d["token"]) < rounds:
        if d.compare_and_set("token", v, v + 1):
            wins += 1
        d.add(("claim", v), me)
    d[("wins", me)] = wins
    os._exit(0)


def test_compare_and_set_races_have_one_winner_per_round(redis_cluster):
    ns = fresh_namespace()
    d = ClusterMap(redis_cluster.url, namespace=ns)
    d["token"] = 0
    ps = [fork.Process(target=_cas_rounds, args=(redis_cluster.url, ns, 300, me)) for me in range(4)]
    for p in ps:
        p.start()
    try:
        assert join_all(ps, timeout=300) == [0] * 4
        assert d["token"] == 300
        assert sum(d[("wins", me)] for me in range(4)) == 300
        assert all(d[("claim", v)] in range(4) for v in range(300))
    finally:
        d.unlink()


def _transforms(url, ns, me, count):
    d = ClusterMap(url, namespace=ns)
    for i in range(count):
        d.transform("log", lambda v: v + [[me, i]], [])
    os._exit(0)


def test_transform_under_contention_keeps_every_update(redis_cluster):
    ns = fresh_namespace()
    d = ClusterMap(redis_cluster.url, namespace=ns)
    ps = [fork.Process(target=_transforms, args=(redis_cluster.url, ns, me, 100)) for me in range(4)]
    for p in ps:
        p.start()
    try:
        assert join_all(ps, timeout=300) == [0] * 4
        assert sorted(map(tuple, d["log"])) == sorted((me, i) for me in range(4) for i in range(100))
    finally:
        d.unlink()


def _hold_lease(url, ns, ready):
    d = ClusterMap(url, namespace=ns)
    lk = d.lock("job", lease=0.5)
    lk.acquire()
    d["job"] = "half done"
    ready.set()
    time.sleep(600)


def test_lease_is_renewed_while_held_and_runs_out_when_the_holder_dies(redis_cluster):
    ns = fresh_namespace()
    d = ClusterMap(redis_cluster.url, namespace=ns)
    ready = fork.Event()
    holder = fork.Process(target=_hold_lease, args=(redis_cluster.url, ns, ready))
    holder.start()
    try:
        assert ready.wait(60)
        lk = d.lock("job", timeout=1.2, lease=0.5)
        with pytest.raises(TimeoutError):  # held past two lease lengths: renewed
            with lk:
                pass
        assert lk.locked()
        os.kill(holder.pid, signal.SIGKILL)
        killed = time.monotonic()
        assert lk.acquire(timeout=30)
        waited = time.monotonic() - killed
        assert waited < 0.5 + 0.3  # the lease, plus the poll and the server's expiry
        assert d["job"] == "half done"
        lk.release()
        with d.lock("job") as again:
            assert d.lock("job").acquire(blocking=False) is False
            with pytest.raises(RuntimeError):
                again.acquire()
        assert not again.locked()
    finally:
        holder.kill()
        join_all([holder])
        d.unlink()


def test_a_lease_that_ran_out_says_so(cm):
    lk = cm.lock("x", lease=0.2)
    lk.acquire()
    lk._stop.set()  # stop renewing, as a stalled holder would
    lk._renewer.join()
    time.sleep(0.4)
    assert cm.lock("x").acquire(blocking=False)  # someone else got in
    with pytest.raises(cluster.LeaseLost):
        lk.release()
