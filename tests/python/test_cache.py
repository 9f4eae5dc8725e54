"""fennowick.Cache in one process: diskcache's operations, expiry, the bound
with SIEVE eviction, the refusal of what cannot fit, computed-once re-entry,
and the accounting of bytes and entries against what the files hold."""

import asyncio
import os

import pytest

from fennowick import Cache
from fennowick.cache import ENTRY_OVERHEAD


@pytest.fixture
def cache():
    with Cache(max_bytes=1 << 20) as c:
        yield c


def accounted(c):
    """(bytes, entries) as the records in the data file sum them."""
    recs = list(c._data.values())
    return sum(r[2] for r in recs), len(recs)


# (operation, expected result) on a cache holding "a" -> 1 (live) and "old" -> 2 (expired)
OPERATIONS = [
    (lambda c: c.get("a"), 1),
    (lambda c: c["a"], 1),
    (lambda c: c.get("old", "d"), "d"),
    (lambda c: c.get("none", "d"), "d"),
    (lambda c: ("a" in c, "old" in c, "none" in c), (True, False, False)),
    (lambda c: c.add("a", 9), False),
    (lambda c: (c.add("old", 9), c.get("old")), (True, 9)),
    (lambda c: (c.add("new", 9), c.get("new")), (True, 9)),
    (lambda c: (c.incr("a"), c.incr("a", 5), c.decr("a", 2)), (2, 7, 5)),
    (lambda c: (c.incr("n"), c.incr("old", default=10)), (1, 11)),
    (lambda c: (c.delete("a"), c.delete("a"), "a" in c), (True, False, False)),
    (lambda c: (c.pop("a"), c.pop("a", "d"), c.pop("old", "d")), (1, "d", "d")),
    (lambda c: (c.touch("a", 100), c.touch("old", 100), c.touch("none")), (True, False, False)),
    (lambda c: (c.touch("a", -1), c.get("a")), (True, None)),
    (lambda c: c.get_many(["a", "old", "none"], 0), [1, 0, 0]),
    (lambda c: (c.set_many({"x": 1, "y": 2}), c.get_many(["x", "y"])), ([], [1, 2])),
    (lambda c: (c.clear(), len(c), c.get("a")), (2, 0, None)),
    (lambda c: c.get("a", expire_time=True)[1] is None, True),
]


@pytest.mark.parametrize("op, expected", OPERATIONS)
def test_operations(cache, op, expected):
    cache.set("a", 1)
    cache.set("old", 2, expire=-1)
    assert op(cache) == expected
    assert accounted(cache) == (cache.stats()["bytes"], len(cache))


def test_incr_of_missing_key_without_default_raises(cache):
    with pytest.raises(KeyError):
        cache.incr("nothing", default=None)


@pytest.mark.parametrize("expire, per_entry, live", [(None, None, True), (-1, None, False),
                                                     (100, None, True), (-1, 100, True), (100, -1, False)])
def test_default_and_per_entry_expiry(expire, per_entry, live):
    with Cache(max_bytes=1 << 20, expire=expire) as c:
        c.set("k", "v", expire=per_entry)
        assert ("k" in c) is live and c.get("k") == ("v" if live else None)


def test_expired_entries_are_reclaimed_by_writers_without_pressure():
    """No bound is reached: the sweep run by sets takes the expired entries away."""
    with Cache(max_bytes=64 << 20) as c:
        for i in range(3000):
            c.set(("gone", i), i, expire=-1)
        for i in range(3000):
            c.set(("kept", i), i)
        s = c.stats()
        assert s["expirations"] > 0 and s["evictions"] == 0
        assert len(c) < 6000 and accounted(c) == (s["bytes"], s["entries"])


@pytest.mark.parametrize("bound", [dict(max_bytes=1 << 18), dict(max_bytes=1 << 20, max_entries=100)])
def test_the_bound_holds_and_accounting_is_exact(bound):
    with Cache(**bound) as c:
        for i in range(5000):
            c.set(i, os.urandom(i % 700))
        s = c.stats()
        assert s["bytes"] <= c.max_bytes and s["evictions"] > 0
        assert c.max_entries is None or s["entries"] <= c.max_entries
        assert accounted(c) == (s["bytes"], s["entries"])
        assert c.get(4999) is not None  # the newest entry survives


def test_sieve_keeps_visited_entries():
    with Cache(max_bytes=1 << 20, max_entries=10) as c:
        for i in range(10):
            c.set(i, i)
        for i in range(5):
            assert c.get(i) == i
        for i in range(10, 15):
            c.set(i, i)
        assert [i for i in range(15) if i in c] == [0, 1, 2, 3, 4, 10, 11, 12, 13, 14]


def test_large_values_evict_and_never_raise_for_room():
    """Values of up to a fifth of the bound, whose chunks fill the arena before the count does."""
    with Cache(max_bytes=1 << 20) as c:
        for i in range(400):
            c.set(i, os.urandom(1000 + (i * 7919) % 200000))
        assert c.stats()["bytes"] <= c.max_bytes and c.get(399) is not None


def test_a_value_too_large_is_refused_without_emptying_the_cache(cache):
    for i in range(100):
        cache.set(i, "small")
    with pytest.raises(ValueError, match="value too large for this cache"):
        cache.set("big", b"x" * (cache.max_bytes // 2))
    assert len(cache) == 100 and "big" not in cache and cache.stats()["evictions"] == 0


def test_entry_size_counts_key_value_and_overhead(cache):
    cache.set("k", b"")
    assert cache.stats()["bytes"] == accounted(cache)[0] >= ENTRY_OVERHEAD


def test_reopened_by_path_with_its_recorded_bounds(tmp_path):
    where = tmp_path / "c"
    with Cache(where, max_bytes=1 << 20, max_entries=50, expire=30) as c:
        c.set("k", "v")
    assert sorted(os.listdir(where)) == ["data.qm", "fifo.qm", "meta.qm"]
    with Cache(where, max_bytes=1 << 30) as d:
        assert (d.get("k"), d.max_bytes, d.max_entries, d.expire) == ("v", 1 << 20, 50, 30)
    with Cache(where, readonly=True) as r:
        assert r.get("k") == "v"
        with pytest.raises(PermissionError):
            r.set("k", "w")
    with pytest.raises(FileNotFoundError):
        Cache(tmp_path / "missing", create=False)


def test_temporary_cache_removes_its_files():
    c = Cache(max_bytes=1 << 20)
    where = c.directory
    c.set("k", 1)
    c.close()
    assert not os.path.exists(where) and c.closed


@pytest.mark.parametrize("kwargs, message", [
    (dict(max_bytes=10), "max_bytes must be at least 65536"),
    (dict(max_entries=0), "max_entries must be at least 1"),
    (dict(eviction_policy="lru"), "eviction_policy must be 'sieve'"),
])
def test_bad_arguments(kwargs, message):
    with pytest.raises(ValueError, match=message):
        Cache(**kwargs)


def test_get_or_set_and_memoize_compute_once(cache):
    calls = []

    @cache.memoize(expire=60)
    def square(x, *, plus=0):
        calls.append(x)
        return x * x + plus

    assert [square(3), square(3), square(4), square(3, plus=1)] == [9, 9, 16, 10]
    assert calls == [3, 4, 3]
    assert cache.get_or_set("k", lambda: 1) == 1 and cache.get_or_set("k", lambda: 2) == 1


def test_a_function_asking_for_its_own_key_gets_a_clear_error(cache):
    with pytest.raises(RuntimeError, match=r"key 'r' is being computed by this very call"):
        cache.get_or_set("r", lambda: cache.get_or_set("r", lambda: 1))
    assert "r" not in cache and cache.get_or_set("r", lambda: 2) == 2  # the lock was let go

    async def inner():
        return await cache.aget_or_set("s", lambda: cache.aget_or_set("s", lambda: 1))
    with pytest.raises(RuntimeError, match=r"key 's' is being computed by this very call"):
        asyncio.run(inner())


def test_early_refresh_recomputes_before_expiry(cache):
    """beta so large that XFetch always picks the entry: every call recomputes, none waits."""
    cache.set("k", 0, expire=1000, delta=1.0)
    assert cache.get_or_set("k", lambda: 1, expire=1000, beta=1e9) == 1
    assert cache.get_or_set("k", lambda: 2, expire=1000) == 1   # beta=0: served as stored


def test_async_memoize_and_operations(cache):
    calls = []

    @cache.memoize()
    async def fetch(x):
        calls.append(x)
        await asyncio.sleep(0)
        return x + 1

    async def main():
        await cache.aset("a", 1)
        return await cache.aget("a"), await fetch(1), await fetch(1), await cache.aget("none", "d")
    assert asyncio.run(main()) == (1, 2, 2, "d") and calls == [1]


def test_stats_count_this_process(cache):
    cache.set("a", 1)
    cache.get("a")
    cache.get("b")
    s = cache.stats()
    assert (s["hits"], s["misses"], s["sets"], s["entries"]) == (1, 1, 1, 1)


def test_coroutines_of_one_process_compute_a_key_once(cache):
    calls = []

    async def compute():
        calls.append(1)
        await asyncio.sleep(0.05)
        return "v"

    async def main():
        return await asyncio.gather(*(cache.aget_or_set("k", compute) for _ in range(5)))
    assert asyncio.run(main()) == ["v"] * 5 and calls == [1]


def test_a_full_arena_makes_room_by_evicting(cache):
    """The map's arena refuses a write before the count reaches the bound
    (here: filled behind the cache's back): the set evicts and tries again."""
    for i in range(50):
        cache.set(i, b"v" * 5000)
    with pytest.raises(RuntimeError, match="Cannot allocate memory"):
        for i in range(100000):
            cache._data[("junk", i)] = b"j" * 4000
    for i in range(50, 80):
        cache.set(i, b"v" * 5000)
    s = cache.stats()
    assert s["evictions"] > 0 and s["bytes"] < cache.max_bytes // 2 and cache.get(79) == b"v" * 5000
    for key in list(cache._data.keys()):   # nothing of the cache's own left to evict
        if isinstance(key, int):
            cache.delete(key)
    with pytest.raises(RuntimeError, match="Cannot allocate memory"):
        for i in range(100000):
            cache._data[("more junk", i)] = b"j" * 4000
    with pytest.raises(ValueError, match="no room for key 'last' even in an empty cache"):
        cache.set("last", b"v" * 5000)
    assert len(cache) == cache.stats()["entries"] and cache.stats()["bytes"] == 0


@pytest.mark.parametrize("serializer", ["pickle", "json", "orjson", "msgpack", "msgspec"])
def test_every_serializer_of_the_map(serializer):
    """Records read back from json or msgpack are lists: every path that
    rewrites one (touch, incr, eviction) must take them."""
    pytest.importorskip({"json": "json", "msgspec": "msgspec"}.get(serializer, serializer))
    with Cache(max_bytes=1 << 20, max_entries=20, serializer=serializer) as c:
        for i in range(100):
            c.set(f"k{i}", {"i": i}, expire=100)
            c.incr("n")
            c.get("n")
        assert (c.get("n"), c.get("k99"), c.touch("k99", 50), c.pop("k99")) == (100, {"i": 99}, True, {"i": 99})
        assert c.get_or_set("g", lambda: [1, 2]) == [1, 2] and len(c) <= 20
        assert accounted(c) == (c.stats()["bytes"], len(c))
