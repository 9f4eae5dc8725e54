"""What only ClusterMap's atomic updates have, against the session's real Redis
Cluster: lock() as a lease. The decisions, errors and races that both
backends share run on each in test_atomic.py."""

import multiprocessing as mp
import os
import signal
import time
import uuid

import pytest

from helpers import join_all

cluster = pytest.importorskip("fennowick.cluster")
ClusterMap = cluster.ClusterMap
fork = mp.get_context("fork")


def fresh_namespace() -> str:
    return "a-" + uuid.uuid4().hex[:12]


@pytest.fixture
def cm(redis_cluster):
    d = ClusterMap(redis_cluster.url, namespace=fresh_namespace())
    yield d
    d.unlink()
    d.close()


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
