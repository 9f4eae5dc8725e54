"""A cache's get hit and set from Python, in microseconds, side by side.

Workload: one process; 1,000 int keys with 16-byte str values stored first;
then get hits on a key, sets that replace a key's value, sets of new keys
(within the bound, no eviction), and sets past the bound (each one evicts).
The median of `--repeat` rounds of `--n` operations is shown.

Systems:
  fennowick.Cache   this package's cache (three map files in the map directory)
  quillmap          the bare map (d.get_value, d[k] = v): the floor under the cache
  diskcache.Cache   SQLite in the map directory, its defaults (eviction policy
                    least-recently-stored: a get writes nothing)
  cachetools        TTLCache in this process only (no sharing)

    python -m fennowick.bench.bench_cache [--n 100000] [--repeat 5] [--only cache,diskcache]
    python -m fennowick.bench.bench_cache --flight   # single flight and the hand-over after a kill

--misses: miss ratio on a Zipf(1.0) trace of 400,000 requests over 20,000
keys, every cache bounded at 10 % of the keys: this cache (max_entries),
one LRU of the same size, and 8 LRUs of an eighth each that split the trace
round-robin (8 workers with a cache each).

--scaling: P processes (1, 2, 4, 8) each run 100,000 operations on one
shared cache, a Zipf(0.99) choice over 100,000 keys, a get and on a miss a set
(a cache's own loop), bounded at a quarter of the keys; per-process
operations per second, against one process alone.

--flight: 8 processes x 1,000 get_or_set over 100 keys (a 1 ms function),
counting the calls in a map; then a computing process is SIGKILLed while
another waits for the key, and the time from the kill to the waiter's own
computation is shown (median of 10).
"""

from __future__ import annotations

import argparse
import itertools
import shutil
import statistics
import tempfile
import timeit

from fennowick.paths import map_directory

VALUE = "v" * 16
KEYS = 1000


def fennowick_cache(where):
    from fennowick import Cache
    c = Cache(max_bytes=256 << 20)
    small = Cache(max_bytes=1 << 20)   # full from the start: every new key evicts one
    return c, small, c.close, small.close


def bare_map(where):
    from fennowick.quillmap import quillmap
    d = quillmap(size=256 << 20, bucket_chunk_size_exponent=12, temporary=True)
    return d, None, d.close, None


def disk_cache(where):
    import diskcache
    c = diskcache.Cache(where + "/big")
    small = diskcache.Cache(where + "/small", size_limit=1 << 20, cull_limit=1)
    return c, small, c.close, small.close


def cachetools_ttl(where):
    import cachetools
    return cachetools.TTLCache(10 ** 7, ttl=3600), cachetools.TTLCache(2400, ttl=3600), None, None


SYSTEMS = {"cache": fennowick_cache, "quillmap": bare_map, "diskcache": disk_cache, "cachetools": cachetools_ttl}


def getter(c):
    return c.get_value if hasattr(c, "get_value") else c.get


def setter(c):
    return c.set if hasattr(c, "set") else c.__setitem__


def measure(make, n: int, repeat: int) -> dict[str, float]:
    where = tempfile.mkdtemp(prefix="bench-cache-", dir=map_directory())
    c, small, close, close_small = make(where)
    try:
        get, put = getter(c), setter(c)
        for k in range(KEYS):
            put(k, VALUE)
        fresh = itertools.count(KEYS)
        ops = {"get hit": lambda: get(500), "set (replace)": lambda: put(500, VALUE),
               "set (new key)": lambda: put(next(fresh), VALUE)}
        if small is not None:
            put_small, more = setter(small), itertools.count()
            for _ in range(10_000):   # past the bound, so that every set below evicts
                put_small(next(more), VALUE)
            ops["set (evicting)"] = lambda: put_small(next(more), VALUE)
        return {name: statistics.median(timeit.repeat(op, number=n, repeat=repeat)) / n * 1e6
                for name, op in ops.items()}
    finally:
        for f in (close, close_small):
            if f:
                f()
        shutil.rmtree(where, ignore_errors=True)


def _flight_worker(where, counts_name, requests, keys):
    import os
    import time
    from fennowick import Cache
    from fennowick.quillmap import quillmap
    counts = quillmap(counts_name)
    with Cache(where) as c:
        for i in range(requests):
            k = (i * 7 + os.getpid()) % keys

            def work():
                counts.increment("calls")
                time.sleep(0.001)
                return k
            c.get_or_set(k, work)
    os._exit(0)


def _hang(where, started_name):
    import os
    import time
    from fennowick import Cache
    from fennowick.quillmap import quillmap
    started = quillmap(started_name)
    with Cache(where) as c:
        c.get_or_set("k", lambda: started.__setitem__("computing", 1) or time.sleep(600))
    os._exit(0)


def _take_over(where, started_name):
    import os
    import time
    from fennowick import Cache
    from fennowick.quillmap import quillmap
    started = quillmap(started_name)
    with Cache(where) as c:
        started["waiting"] = 1
        c.get_or_set("k", lambda: started.__setitem__("took_over", time.time()))
    os._exit(0)


def _scaling_worker(where, seed, ops, keys, out):
    import os
    import random
    import time
    from fennowick import Cache
    rng = random.Random(seed)
    weights = [1 / (i + 1) ** 0.99 for i in range(keys)]
    trace = rng.choices(range(keys), weights=weights, k=ops)
    with Cache(where) as c:
        start = time.perf_counter()
        for k in trace:
            if c.get(k) is None:
                c.set(k, VALUE)
        out.put(ops / (time.perf_counter() - start))
    out.close()
    out.join_thread()   # the queue's feeder thread must flush before os._exit
    os._exit(0)


def scaling(ops: int = 100_000, keys: int = 100_000) -> None:
    import multiprocessing as mp
    from fennowick import Cache
    ctx = mp.get_context("fork")
    alone = None
    for procs in (1, 2, 4, 8):
        with Cache(max_bytes=256 << 20, max_entries=keys // 4) as c:
            out = ctx.Queue()
            ps = [ctx.Process(target=_scaling_worker, args=(c.directory, w, ops, keys, out)) for w in range(procs)]
            for p in ps:
                p.start()
            rates = [out.get(timeout=120) for _ in ps]
            for p in ps:
                p.join(60)
            per = statistics.mean(rates)
            alone = alone or per
            print(f"{procs} processes: {per:,.0f} ops/s per process ({per / alone:.2f} of one alone), "
                  f"{sum(rates):,.0f} in all")


def misses(requests: int = 400_000, keys: int = 20_000, alpha: float = 1.0) -> None:
    import random
    from collections import OrderedDict
    from fennowick import Cache
    rng = random.Random(42)
    weights = [1 / (i + 1) ** alpha for i in range(keys)]
    trace = rng.choices(range(keys), weights=weights, k=requests)
    size = keys // 10

    def lru_misses(sub, capacity):
        lru, missed = OrderedDict(), 0
        for k in sub:
            if k in lru:
                lru.move_to_end(k)
            else:
                missed += 1
                lru[k] = 1
                if len(lru) > capacity:
                    lru.popitem(last=False)
        return missed

    with Cache(max_bytes=64 << 20, max_entries=size) as c:
        missed = 0
        for k in trace:
            if c.get(k) is None:
                missed += 1
                c.set(k, 1)
    one = lru_misses(trace, size)
    eight = sum(lru_misses(trace[w::8], size // 8) for w in range(8))
    print(f"miss ratio, Zipf({alpha}) {requests} requests over {keys} keys, {size} entries: "
          f"Cache (SIEVE) {missed / requests:.4f}, one LRU {one / requests:.4f}, "
          f"8 LRUs of {size // 8} {eight / requests:.4f}")


def flight() -> None:
    import multiprocessing as mp
    import os
    import signal
    import time
    from fennowick import Cache
    from fennowick.quillmap import quillmap
    ctx = mp.get_context("fork")
    with Cache(max_bytes=64 << 20) as c, quillmap(size=1 << 22, bucket_chunk_size_exponent=4,
                                                   temporary=True) as counts:
        ps = [ctx.Process(target=_flight_worker, args=(c.directory, counts.name, 1000, 100)) for _ in range(8)]
        start = time.perf_counter()
        for p in ps:
            p.start()
        for p in ps:
            p.join(300)
        print(f"single flight: 8 processes x 1000 requests over 100 keys: {counts.get_value('calls')} calls "
              f"(exit codes {[p.exitcode for p in ps]}), {time.perf_counter() - start:.2f} s")
    handovers = []
    for _ in range(10):
        with Cache(max_bytes=1 << 20) as c, quillmap(size=1 << 22, bucket_chunk_size_exponent=4,
                                                      temporary=True) as s:
            hang = ctx.Process(target=_hang, args=(c.directory, s.name))
            hang.start()
            while "computing" not in s:
                time.sleep(0.001)
            waiter = ctx.Process(target=_take_over, args=(c.directory, s.name))
            waiter.start()
            while "waiting" not in s:
                time.sleep(0.001)
            time.sleep(0.02)   # the waiter is in the kernel's wait by now
            killed = time.time()
            os.kill(hang.pid, signal.SIGKILL)
            waiter.join(60)
            hang.join(60)
            handovers.append((s.get_value("took_over") - killed) * 1e3)
    handovers.sort()
    print(f"hand-over after SIGKILL of the computing process: median {handovers[5]:.2f} ms, "
          f"max {handovers[-1]:.2f} ms over 10")


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", default=",".join(SYSTEMS))
    ap.add_argument("--flight", action="store_true", help="single flight and the hand-over after a kill")
    ap.add_argument("--scaling", action="store_true", help="1 to 8 processes on one cache")
    ap.add_argument("--misses", action="store_true", help="miss ratio against LRUs on a Zipf trace")
    args = ap.parse_args(argv)
    if args.flight:
        flight()
        return
    if args.scaling:
        scaling()
        return
    if args.misses:
        misses()
        return
    rows = {}
    for name in args.only.split(","):
        try:
            rows[name] = measure(SYSTEMS[name], args.n, args.repeat)
        except ModuleNotFoundError as e:
            print(f"{name}: skipped ({e})")
    columns = ["get hit", "set (replace)", "set (new key)", "set (evicting)"]
    print(f"microseconds per operation, median of {args.repeat} x {args.n}")
    print("| system | " + " | ".join(columns) + " |")
    print("| --- |" + " --- |" * len(columns))
    for name, r in rows.items():
        print(f"| {name} | " + " | ".join(f"{r[c]:.2f}" if c in r else "-" for c in columns) + " |")


if __name__ == "__main__":
    main()
