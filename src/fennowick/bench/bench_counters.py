"""Counters shared by processes: contended increments per second, side by side.

Workload: P processes (1, 2, 4) each add 1 to a shared counter N times, on one
key or spread over 100 keys; the rate is all increments over the time from the
common start to the last process's end. Every run's totals are checked.

Systems:
  quillmap      d.increment(key): compare-and-set under the key's bucket lock
  quillmap+lock multiprocessing.Lock around v = d.get(k); d[k] = v + 1 (one lock)
  lmdb          one write transaction per increment (get, +1, put)
  redis         INCR over a unix socket (a redis-server of its own, no persistence)
  manager       Manager().dict() with a Manager().Lock() around get and set

And uncontended, one process: d.increment(k) against d.insert(k, v) of the
same value (the cost of the read and the compare that make it atomic).

    python -m fennowick.bench.bench_counters [--n 20000] [--repeat 3] [--only quillmap,redis]

Values are pickled ints in quillmap and lmdb, decimal text in Redis. The median
of the rounds is shown; the machine's other load shows in the spread.
"""

from __future__ import annotations

import argparse
import multiprocessing as mp
import os
import pickle
import shutil
import statistics
import subprocess
import tempfile
import time
import timeit

from fennowick.quillmap import quillmap

CTX = mp.get_context("fork")
MAP = dict(size=1 << 27, bucket_chunk_size_exponent=12)
PROCESSES = (1, 2, 4)
KEYS = (1, 100)


# ---- each system: open(shared) in the child, then one increment per call ----

class Quillmap:
    name, scale = "quillmap", 1.0

    def setup(self, tmp):
        self.d = quillmap(**MAP)
        return self.d.name

    def child(self, name):
        d = quillmap(name)
        return d.increment

    def total(self, keys):
        return sum(self.d.get(k)[1] if self.d.get(k)[0] else 0 for k in keys)

    def teardown(self):
        self.d.unlink()
        self.d.close()


class QuillmapLock(Quillmap):
    name, scale = "quillmap+lock", 1.0

    def setup(self, tmp):
        self.lock = CTX.Lock()
        return super().setup(tmp)

    def child(self, name):
        d, lock = quillmap(name), self.lock

        def inc(k):
            with lock:
                r = d.get(k)
                d[k] = (r[1] if r[0] else 0) + 1
        return inc


class Lmdb:
    name, scale = "lmdb", 0.5

    def setup(self, tmp):
        import lmdb
        self.path = os.path.join(tmp, "counters.lmdb")
        lmdb.open(self.path, map_size=1 << 28).close()  # not open here while the children run (fork)
        return self.path

    def child(self, path):
        import lmdb
        env = lmdb.open(path, map_size=1 << 28, sync=False, metasync=False)
        dumps, loads = pickle.dumps, pickle.loads

        def inc(k):
            kb = dumps(k)
            with env.begin(write=True) as t:
                v = t.get(kb)
                t.put(kb, dumps((loads(v) if v is not None else 0) + 1))
        return inc

    def total(self, keys):
        import lmdb
        with lmdb.open(self.path, map_size=1 << 28) as env, env.begin() as t:
            return sum(pickle.loads(t.get(pickle.dumps(k)) or pickle.dumps(0)) for k in keys)

    def teardown(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Redis:
    name, scale = "redis", 0.5

    def setup(self, tmp):
        import redis
        self.sock = os.path.join(tmp, "redis.sock")
        self.proc = subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", self.sock, "--save", "", "--appendonly", "no",
             "--dir", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.r = redis.Redis(unix_socket_path=self.sock)
                self.r.ping()
                break
            except Exception:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.r.flushall()
        return self.sock

    def child(self, sock):
        import redis
        r = redis.Redis(unix_socket_path=sock)
        dumps = pickle.dumps
        return lambda k: r.incr(dumps(k))

    def total(self, keys):
        return sum(int(self.r.get(pickle.dumps(k)) or 0) for k in keys)

    def teardown(self):
        self.r.close()
        self.proc.terminate()
        self.proc.wait(10)


class Manager:
    name, scale = "manager", 0.05

    def setup(self, tmp):
        self.m = CTX.Manager()
        self.md, self.lock = self.m.dict(), self.m.Lock()
        return None

    def child(self, _):
        md, lock = self.md, self.lock

        def inc(k):
            with lock:
                md[k] = md.get(k, 0) + 1
        return inc

    def total(self, keys):
        return sum(self.md.get(k, 0) for k in keys)

    def teardown(self):
        self.m.shutdown()


SYSTEMS = [Quillmap, QuillmapLock, Lmdb, Redis, Manager]


def _worker(system, shared, keys, n, go, ends, me):
    inc = system.child(shared)
    go.wait()
    for i in range(n):
        inc(keys[i % len(keys)])
    ends[me] = time.monotonic()
    os._exit(0)


def contended(system, tmp, processes, nkeys, n) -> float:
    shared = system.setup(tmp)
    try:
        keys = [f"counter-{i}" for i in range(nkeys)]
        go, ends = CTX.Event(), CTX.Array("d", processes)
        ps = [CTX.Process(target=_worker, args=(system, shared, keys, n, go, ends, me)) for me in range(processes)]
        for p in ps:
            p.start()
        time.sleep(0.2)  # all children open their handles before the start
        start = time.monotonic()
        go.set()
        for p in ps:
            p.join(600)
            if p.exitcode != 0:
                p.kill()
                raise RuntimeError(f"{system.name}: a worker ended with {p.exitcode}")
        end = max(ends)
        got = system.total(keys)
        if got != processes * n:
            raise AssertionError(f"{system.name}: {got} of {processes * n} increments kept")
        return processes * n / (end - start)
    finally:
        system.teardown()


def uncontended(n: int) -> tuple[float, float]:
    d = quillmap(**MAP)
    try:
        d["k"] = 0
        ins = min(timeit.repeat(lambda: d.insert("k", 12345), number=n, repeat=5)) / n
        inc = min(timeit.repeat(lambda: d.increment("k"), number=n, repeat=5)) / n
        return ins, inc
    finally:
        d.unlink()
        d.close()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=20000, help="increments per process (scaled down for slow systems)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", default="", help="comma-separated system names")
    args = ap.parse_args()
    systems = [s() for s in SYSTEMS if not args.only or s.name in args.only.split(",")]
    tmp = tempfile.mkdtemp(prefix="bench-counters-")
    print(f"contended increments per second (median of {args.repeat}); {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.2f}")
    header = f"{'processes':>9} {'keys':>5} " + " ".join(f"{s.name:>14}" for s in systems)
    print(header)
    try:
        for nkeys in KEYS:
            for processes in PROCESSES:
                row = []
                for s in systems:
                    n = max(100, int(args.n * s.scale))
                    rates = [contended(s, tmp, processes, nkeys, n) for _ in range(args.repeat)]
                    row.append(statistics.median(rates))
                print(f"{processes:>9} {nkeys:>5} " + " ".join(f"{r:>14,.0f}" for r in row), flush=True)
        ins, inc = uncontended(100000)
        print(f"\nuncontended, one process: insert {ins * 1e9:.0f} ns, increment {inc * 1e9:.0f} ns "
              f"({inc / ins:.2f}x an insert of the same value)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
