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


def main(argv=None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", default=",".join(SYSTEMS))
    args = ap.parse_args(argv)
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
