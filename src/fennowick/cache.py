"""A cache shared by processes: expiry, a bound in bytes with SIEVE eviction,
and values computed once across processes, built on three maps.

Files. A cache is a directory, named by its path, holding three map files:

- ``data.qm``: the entries, key -> record ``(expire_at, seq, size, delta, value)``
  under the cache's serializer and hash, so a key is the same key as in a map.
  ``expire_at`` is a ``time.time()`` (0.0: never); ``seq`` the entry's place in
  the FIFO; ``size`` what it counts against ``max_bytes``; ``delta`` the seconds
  its value took to compute (0.0 when set directly), for early refresh.
- ``fifo.qm`` (pickle): the insertion-order FIFO of SIEVE. Slot ``seq > 0`` ->
  the key inserted with that number; the entry's visited flag is the key
  ``-seq``. Keying the flag by slot rather than by key makes it die with the
  slot: a key set again after an eviction starts unvisited, and removing a
  slot removes its flag with the same number, no key lookup needed.
- ``meta.qm`` (pickle): ``config`` (the bounds, written once by the maker;
  every opener reads it back), the counters ``tail`` (the last slot number
  given), ``head`` (no live slot below it), ``hand``, ``sweep`` and
  ``bytes`` (entries are the data map's own count), ``expiring`` (present
  once any entry was given an expiry), and ``("stats", pid, token)`` per process. Its lock ``"evict"``
  is the cache's one eviction lock.

Who writes what.

- A get writes nothing, but for a hit on an entry whose flag is clear: it adds
  the flag (one add of a key that is not there; a set flag is only read).
  An expired record reads as absent, at once in every process, because each
  reader compares ``expire_at`` with its own clock.
- A set of a new key takes a slot number (``increment("tail")``), writes the
  slot, then the record; the record's slot is written first so that the
  hand, which drops a slot whose key holds no record with its number, can
  only take the slot of a set in flight, and that set then checks its slot
  and takes a new one (``_keep_slot``). A set of a present key keeps its
  slot (one ``transform`` of the record). ``bytes`` changes by
  ``increment`` with what that very write replaced, so it stays exact.
- Eviction runs under the ``evict`` lock, one process at a time, when a write
  leaves ``bytes`` or ``entries`` past the bound, or when the map's arena
  refuses a write (``Cannot allocate memory``). The hand walks slots upward
  from ``hand``: a hole or a stale slot is dropped, an expired entry is
  removed, a visited one loses its flag and stays, the first unvisited one is
  evicted. Past the newest slot it wraps to ``head``, which first moves up
  over the holes; an old survivor that keeps ``head`` far below (more than
  twice the entries) is given a new slot at the tail, so that a lap of the
  hand costs at most about twice the entries.
- Expired entries and stale slots are also reclaimed by writers as they pass:
  every ``SWEEP_EVERY`` new keys, a writer that finds the lock free walks
  ``SWEEP_SLOTS`` slots from the ``sweep`` cursor, removing only expired
  entries and stale slots (when there may be any: ``_sweep_useful``). No
  background thread.

Statistics are counted per process, in memory, and published to
``("stats", pid, token)`` every ``STATS_EVERY`` operations, and folded into
``("stats", "retired")`` on close (a child made by fork starts its own);
``stats()`` sums every process's key, so a hit never writes shared memory for
its count, and the figures of a live process lag by at most that many
operations.
"""

from __future__ import annotations

import asyncio
import contextvars
import functools
import inspect
import math
import os
import pickle
import random
import shutil
import tempfile
import time
import weakref
from time import time as _now
from typing import Any, Callable, Iterable

from fennowick.quillmap import quillmap

__all__ = ["Cache", "ENOVAL"]

#: Bytes counted per entry beyond its serialized key and value: what the map
#: spends on a small entry beside them (bucket, records, links: 325 bytes in
#: all measured for an int key and a 16-byte value).
ENTRY_OVERHEAD = 300
EVICT_SLACK = 1   # eviction goes this many 128ths below the bound
SWEEP_EVERY = 256
SWEEP_SLOTS = 256
STATS_EVERY = 1024
_FULL = "Cannot allocate memory"
_REENTRY = "already holds the lock"
_KWARGS = "\0kwargs"  # separates positional from keyword arguments in a memoize key
_STAT_NAMES = ("hits", "misses", "sets", "deletes", "evictions", "expirations")


class _Missing:
    def __repr__(self) -> str:
        return "ENOVAL"


#: What get(..., default=ENOVAL) returns for a miss, as in diskcache.
ENOVAL: Any = _Missing()
_EXPIRE, _SEQ, _SIZE, _DELTA, _VALUE = range(5)
# Keys this task is computing with aget_or_set, to refuse re-entry clearly.
_computing: contextvars.ContextVar[frozenset] = contextvars.ContextVar("quillcache_computing", default=frozenset())


def _with(rec: Any, index: int, value: Any) -> tuple:
    """A copy of a record with one field changed (a record read back from
    json or msgpack is a list, not a tuple)."""
    rec = list(rec)
    rec[index] = value
    return tuple(rec)


def _sizer(serializer: str) -> Callable[[Any], int]:
    """len() of what the map stores for an object under `serializer`, near enough to count bytes."""
    if serializer == "pickle":
        return lambda o: len(pickle.dumps(o, 5))
    if serializer == "json":
        import json
        return lambda o: len(json.dumps(o))
    if serializer == "orjson":
        import orjson
        return lambda o: len(orjson.dumps(o))
    if serializer == "msgpack":
        import msgpack
        return lambda o: len(msgpack.packb(o))
    if serializer == "msgspec":
        import msgspec
        return lambda o: len(msgspec.msgpack.encode(o))
    raise ValueError(f"unknown serializer {serializer!r}")


class Cache:
    """A cache whose entries live in memory-mapped files shared by every
    process that opens the same path (see the module's text for the layout)."""

    def __init__(self, path: str | os.PathLike | None = None, *, max_bytes: int = 1 << 28,
                 max_entries: int | None = None, expire: float | None = None, create: bool = True,
                 temporary: bool | None = None, readonly: bool = False, serializer: str = "pickle",
                 hash_function: Callable[[Any], int] | None = None, eviction_policy: str = "sieve",
                 mode: int = 0o600) -> None:
        if eviction_policy != "sieve":
            raise ValueError(f"eviction_policy must be 'sieve', not {eviction_policy!r}")
        if max_bytes < 1 << 16:
            raise ValueError(f"max_bytes must be at least 65536, not {max_bytes}")
        if max_entries is not None and max_entries < 1:
            raise ValueError(f"max_entries must be at least 1, not {max_entries}")
        self._made_dir = False
        if path is None:
            path = tempfile.mkdtemp(prefix="quillcache-", dir=_map_dir())
            self._made_dir = True
            temporary = True if temporary is None else temporary
        else:
            path = os.fspath(path)
            if isinstance(path, bytes):
                path = os.fsdecode(path)
            if not os.path.isdir(path):
                if not create or readonly:
                    raise FileNotFoundError(f"no cache at {path!r}")
                try:
                    os.mkdir(path, 0o700)
                    self._made_dir = True
                except FileExistsError:
                    pass
        self.directory = path
        self._temporary = bool(temporary) and self._made_dir
        opts = dict(create=create and not readonly, readonly=readonly, mode=mode)
        self._meta = quillmap(os.path.join(path, "meta.qm"), size=4 << 20, bucket_chunk_size_exponent=6, **opts)
        if not readonly:
            est = max_bytes // ENTRY_OVERHEAD if max_entries is None else min(max_entries, max_bytes // ENTRY_OVERHEAD)
            self._meta.add("config", {"max_bytes": max_bytes, "max_entries": max_entries, "expire": expire,
                                      "serializer": serializer, "entries_estimate": max(est, 64)})
        config = self._meta["config"]
        self.max_bytes: int = config["max_bytes"]
        self.max_entries: int | None = config["max_entries"]
        self.expire: float | None = expire if expire is not None else config["expire"]
        est = config["entries_estimate"]
        chunks = max(1, est // 2048 + 1)
        self._data = quillmap(os.path.join(path, "data.qm"), size=2 * self.max_bytes + (4 << 20),
                              bucket_chunk_size_exponent=10, bucket_chunk_number=chunks,
                              serializer=config["serializer"], hash_function=hash_function, **opts)
        self._fifo = quillmap(os.path.join(path, "fifo.qm"), size=700 * est + (4 << 20),
                              bucket_chunk_size_exponent=10, bucket_chunk_number=chunks * 2, **opts)
        self._size = _sizer(config["serializer"])
        self._readonly = readonly
        self._token = (os.getpid(), random.getrandbits(48))
        self._counts = dict.fromkeys(_STAT_NAMES, 0)
        self._ops = 0
        self._new_keys = 0
        self._expiring = False   # this process has recorded "expiring" in meta
        self._closed = False
        _open_caches.add(self)

    # ---- reads ---------------------------------------------------------------

    def _record(self, key: Any) -> tuple | None:
        """The key's live record, or None (absent or expired); marks it
        visited. The hit path is written out in one function: each call
        saved is a tenth of a lookup."""
        rec = self._data.get_value(key)
        self._ops += 1
        if self._ops >= STATS_EVERY:
            self._publish()
        if rec is None or (rec[0] and rec[0] <= _now()):
            self._counts["misses"] += 1
            return None
        self._counts["hits"] += 1
        # The flag is read first: a set flag costs a lock-free read, no write.
        if not self._readonly and -rec[1] not in self._fifo:
            self._fifo.add(-rec[1], True)
        return rec

    def _visit(self, seq: int) -> None:
        if not self._readonly and -seq not in self._fifo:
            self._fifo.add(-seq, True)

    def get(self, key: Any, default: Any = None, *, expire_time: bool = False) -> Any:
        """The value of `key`, or `default` when it is absent or expired;
        with expire_time=True, a pair (value, expire_at or None)."""
        # _record written out again: the hit path is the cache's hottest.
        rec = self._data.get_value(key)
        self._ops += 1
        if self._ops >= STATS_EVERY:
            self._publish()
        if rec is None or (rec[0] and rec[0] <= _now()):
            self._counts["misses"] += 1
            return (default, None) if expire_time else default
        self._counts["hits"] += 1
        if not self._readonly and -rec[1] not in self._fifo:
            self._fifo.add(-rec[1], True)
        return (rec[_VALUE], rec[_EXPIRE] or None) if expire_time else rec[_VALUE]

    def __getitem__(self, key: Any) -> Any:
        rec = self._record(key)
        if rec is None:
            raise KeyError(key)
        return rec[_VALUE]

    def __contains__(self, key: Any) -> bool:
        rec = self._data.get_value(key)
        return rec is not None and not (rec[_EXPIRE] and rec[_EXPIRE] <= time.time())

    def get_many(self, keys: Iterable[Any], default: Any = None) -> list[Any]:
        """The values of `keys` in order, `default` for each one absent or expired."""
        return [self.get(k, default) for k in keys]

    def __len__(self) -> int:
        """Entries stored, expired ones not yet reclaimed included (as diskcache counts)."""
        return len(self._data)

    # ---- writes --------------------------------------------------------------

    def _deadline(self, expire: float | None) -> float:
        expire = self.expire if expire is None else expire
        return time.time() + expire if expire is not None else 0.0

    def set(self, key: Any, value: Any, expire: float | None = None, *, delta: float = 0.0) -> bool:
        """Store `value` under `key`, expiring after `expire` seconds (the
        cache's default when None); evicts to make room; always True."""
        self._check_writable()
        size = self._entry_size(key, value)
        self._store(key, (self._deadline(expire), 0, size, delta, value), only_if_absent=False)
        return True

    __setitem__ = set

    def add(self, key: Any, value: Any, expire: float | None = None) -> bool:
        """Store `value` only if `key` is absent (or expired): True if stored."""
        self._check_writable()
        size = self._entry_size(key, value)
        return self._store(key, (self._deadline(expire), 0, size, 0.0, value), only_if_absent=True)

    def set_many(self, mapping: Any, expire: float | None = None) -> list[Any]:
        """Store every pair of a mapping or iterable of pairs; returns [] (no key failed), as diskcache."""
        pairs = mapping.items() if hasattr(mapping, "items") else mapping
        for k, v in pairs:
            self.set(k, v, expire)
        return []

    def _entry_size(self, key: Any, value: Any) -> int:
        size = self._size((key, value)) + ENTRY_OVERHEAD
        if size > self.max_bytes // 2 or self.max_entries == 0:
            raise ValueError(f"value too large for this cache: key and value take {size} bytes, and an entry "
                             f"may take at most half of max_bytes ({self.max_bytes // 2})")
        return size

    def _store(self, key: Any, rec: tuple, *, only_if_absent: bool) -> bool:
        """Write a record (its seq chosen here), account for it, keep the bound."""
        for _ in range(64):
            try:
                old, new, kept = self._write(key, rec, only_if_absent)
                break
            except RuntimeError as e:
                if str(e) != _FULL:
                    raise
                if not self._make_room(force=True):
                    raise ValueError(f"no room for key {key!r} even in an empty cache: {rec[_SIZE]} bytes "
                                     f"do not fit in max_bytes={self.max_bytes}") from None
        else:  # pragma: no cover - 64 evictions that each freed too little
            raise RuntimeError(f"Cannot allocate memory: no room for key {key!r} after evicting")
        if kept:
            return False
        self._counts["sets"] += 1
        self._tick()
        if old is None:
            self._keep_slot(key, new)
            self._new_keys += 1
        grew = new[_SIZE] - (old[_SIZE] if old else 0)
        if old is not None and grew <= 0:
            if grew:
                self._meta.increment("bytes", grew)
        elif self._account(grew, 0 if old else 1):
            self._make_room(force=False)
        elif self._new_keys % SWEEP_EVERY == 0 and old is None and self._sweep_useful():
            self._sweep()
        if rec[_EXPIRE] and not self._expiring:
            self._expiring = True
            self._meta["expiring"] = True
        return True

    def _write(self, key: Any, rec: tuple, only_if_absent: bool) -> tuple[tuple | None, tuple, bool]:
        """Store `rec` for `key`: (the record replaced or None, the record
        stored, whether add() found the key live and stored nothing). First a
        read and one conditional write (add or compare_and_set); when another
        writer came between, transform, which retries on the stored bytes."""
        old = self._data.get_value(key)
        now = _now()
        live = old is not None and not (old[_EXPIRE] and old[_EXPIRE] <= now)
        if live and only_if_absent:
            return old, old, True
        if old is None:
            seq = self._meta.increment("tail")
            self._fifo[seq] = key
            new = rec[:_SEQ] + (seq,) + rec[_SEQ + 1:]
            if self._data.add(key, new):
                return None, new, False
            self._drop_slot(seq)
        else:   # a live entry, or an expired one whose slot is reused, keeps its slot
            new = rec[:_SEQ] + (old[_SEQ],) + rec[_SEQ + 1:]
            if self._data.compare_and_set(key, old, new):
                return old, new, False
        return self._write_racing(key, rec, only_if_absent, now)

    def _write_racing(self, key: Any, rec: tuple, only_if_absent: bool, now: float):
        slot = [0]
        seen: list = [None, False]   # the record replaced; whether add() found it live

        def write(old):
            seen[:] = [old, False]
            if old is not None:
                if only_if_absent and not (old[_EXPIRE] and old[_EXPIRE] <= now):
                    seen[1] = True
                    return old
                return rec[:_SEQ] + (old[_SEQ],) + rec[_SEQ + 1:]
            if not slot[0]:
                slot[0] = self._meta.increment("tail")
                self._fifo[slot[0]] = key
            return rec[:_SEQ] + (slot[0],) + rec[_SEQ + 1:]

        new = self._data.transform(key, write, None)
        if slot[0] and (seen[1] or new[_SEQ] != slot[0]):
            self._drop_slot(slot[0])   # taken by a try that found the entry present after all
        return seen[0], new, seen[1]

    def _account(self, dbytes: int, dentries: int) -> bool:
        """Apply a change of bytes and entries; True when past the bound."""
        total = self._meta.increment("bytes", dbytes) if dbytes else self._meta.get_value("bytes", 0)
        # Entries are the data map's own count (kept exact by the map, read in
        # 30 ns), so a set pays for one shared counter, not two.
        if dentries > 0 and self.max_entries is not None and len(self._data) > self.max_entries:
            return True
        return total > self.max_bytes

    def _keep_slot(self, key: Any, rec: tuple) -> None:
        """After inserting `rec`: if the hand dropped its slot meanwhile (it
        found no record yet), give the entry a new one, so that no entry is
        left out of the FIFO."""
        while self._fifo.get_value(rec[_SEQ], None) is None:
            seq = self._meta.increment("tail")
            self._fifo[seq] = key
            new = rec[:_SEQ] + (seq,) + rec[_SEQ + 1:]
            if not self._data.compare_and_set(key, rec, new):
                self._fifo.pop(seq, None)  # replaced or removed since: its writer or remover owns it now
                return
            rec = new

    def _drop_slot(self, seq: int) -> None:
        self._fifo.pop(seq, None)
        self._fifo.pop(-seq, None)

    def _remove(self, key: Any) -> tuple | None:
        """Remove `key`'s record, accounting for it; returns the record removed."""
        rec = self._data.pop(key, None)
        if rec is not None:
            self._account(-rec[_SIZE], -1)
        return rec

    def delete(self, key: Any) -> bool:
        """Remove `key`: True if it was present (expired or not)."""
        self._check_writable()
        self._counts["deletes"] += 1
        return self._remove(key) is not None

    def __delitem__(self, key: Any) -> None:
        if not self.delete(key):
            raise KeyError(key)

    def pop(self, key: Any, default: Any = None) -> Any:
        """Remove `key` and return its value (`default` when absent or expired)."""
        self._check_writable()
        rec = self._remove(key)
        if rec is None or (rec[_EXPIRE] and rec[_EXPIRE] <= time.time()):
            return default
        return rec[_VALUE]

    def touch(self, key: Any, expire: float | None = None) -> bool:
        """Give a live `key` a new expiry: True if it was present."""
        self._check_writable()
        deadline = self._deadline(expire)
        now = time.time()

        def retime(old):
            if old is None or (old[_EXPIRE] and old[_EXPIRE] <= now):
                return old
            return _with(old, _EXPIRE, deadline)
        try:
            new = self._data.transform(key, retime)
        except KeyError:
            return False
        return new[_EXPIRE] == deadline

    def incr(self, key: Any, delta: int = 1, default: int | None = 0) -> int:
        """Add `delta` to the int at `key` and return it; an absent key starts
        from `default` (KeyError when default is None). Atomic across processes."""
        self._check_writable()
        while True:
            rec = self._record(key)
            if rec is None:
                if default is None:
                    raise KeyError(key)
                if self.add(key, default + delta):
                    return default + delta
                continue
            value = rec[_VALUE] + delta
            new = _with(_with(rec, _SIZE, self._entry_size(key, value)), _VALUE, value)
            if self._data.compare_and_set(key, rec, new):
                if new[_SIZE] != rec[_SIZE]:
                    self._account(new[_SIZE] - rec[_SIZE], 0)
                return value

    def decr(self, key: Any, delta: int = 1, default: int | None = 0) -> int:
        """incr(key, -delta, default)."""
        return self.incr(key, -delta, default)

    def clear(self) -> int:
        """Remove every entry; returns how many were removed."""
        self._check_writable()
        removed = 0
        with self._meta.lock("evict"):
            for key in list(self._data.keys()):
                if self._remove(key) is not None:
                    removed += 1
        return removed

    # ---- eviction ------------------------------------------------------------

    def _over(self, slack: int = 0) -> bool:
        """Whether the cache holds more than its bound, less `slack` 1/128ths of it."""
        if self.max_entries is not None and len(self._data) > self.max_entries - (self.max_entries * slack >> 7):
            return True
        return self._meta.get_value("bytes", 0) > self.max_bytes - (self.max_bytes * slack >> 7)

    def _make_room(self, *, force: bool) -> bool:
        """Evict under the eviction lock down to 1/128th below the bound (so
        that the lock is taken once per many sets, not at every one past the
        bound), and, when forced by a full arena, at least a few entries:
        whether any went."""
        evicted = 0
        with self._meta.lock("evict"):
            while self._over(EVICT_SLACK) or (force and evicted < 8):
                if not self._evict_one():
                    break
                evicted += 1
        return evicted > 0

    def _evict_one(self) -> bool:
        """Run the hand to the next entry to go and remove it. Caller holds
        the eviction lock. False when the FIFO holds no entry."""
        meta = self._meta
        seq = max(meta.get_value("hand", 1), meta.get_value("head", 1))
        tail = meta.get_value("tail", 0)
        lapped = 0
        while True:
            if seq > tail and seq > (tail := meta.get_value("tail", 0)):
                lapped += 1
                if lapped > 2:
                    return False
                seq = self._wrap()
                continue
            key, expired = self._reap(seq, time.time())
            if expired or (key is not ENOVAL and self._fifo.pop(-seq, None) is None):
                if not expired:
                    self._evict(key, seq, "evictions")
                meta["hand"] = seq + 1
                return True
            seq += 1

    def _reap(self, seq: int, now: float) -> tuple[Any, bool]:
        """The key of the live entry in FIFO slot `seq` (ENOVAL when there is
        none), and whether an expired entry was evicted from it. A stale slot
        (its entry gone, or filed under a later slot) is dropped on the way.
        Caller holds the eviction lock."""
        key = self._fifo.get_value(seq, ENOVAL)
        if key is ENOVAL:
            return ENOVAL, False
        rec = self._data.get_value(key)
        if rec is None or rec[_SEQ] != seq:
            self._drop_slot(seq)
            return ENOVAL, False
        if rec[_EXPIRE] and rec[_EXPIRE] <= now:
            self._evict(key, seq, "expirations")
            return ENOVAL, True
        return key, False

    def _evict(self, key: Any, seq: int, why: str) -> None:
        rec = self._remove(key)
        self._drop_slot(seq)
        if rec is not None:
            self._counts[why] += 1
            if rec[_SEQ] != seq:
                self._fifo.pop(-rec[_SEQ], None)

    def _wrap(self) -> int:
        """Move `head` up over holes and give far-behind survivors new slots; the hand restarts there."""
        meta = self._meta
        head, tail = meta.get_value("head", 1), meta.get_value("tail", 0)
        entries = len(self._data)
        while head <= tail:
            key = self._fifo.get_value(head, ENOVAL)
            if key is not ENOVAL:
                if tail - head <= 2 * entries + 1024:
                    break
                rec = self._data.get_value(key)
                if rec is not None and rec[_SEQ] == head:
                    self._reslot(key, rec)
                else:
                    self._drop_slot(head)
            head += 1
        meta["head"] = head
        return head

    def _reslot(self, key: Any, rec: tuple) -> None:
        seq = self._meta.increment("tail")
        self._fifo[seq] = key
        if self._fifo.pop(-rec[_SEQ], None) is not None:
            self._fifo[-seq] = True
        if self._data.compare_and_set(key, rec, _with(rec, _SEQ, seq)):
            self._drop_slot(rec[_SEQ])
        else:
            self._drop_slot(seq)

    def _sweep_useful(self) -> bool:
        """Whether a sweep may find something: some entry was ever given an
        expiry, or the FIFO holds more than a slot and a flag per entry (stale
        slots of removed entries). Otherwise a sweep would cost every set of
        a new key two reads for nothing."""
        return len(self._fifo) > 2 * len(self._data) + SWEEP_SLOTS or bool(self._meta.get_value("expiring", False))

    def _sweep(self) -> None:
        """Reclaim expired entries and stale slots from the sweep cursor on,
        if no other process is evicting."""
        lock = self._meta.lock("evict")
        if not lock.acquire(blocking=False):
            return
        try:
            meta = self._meta
            seq = max(meta.get_value("sweep", 1), meta.get_value("head", 1))
            tail = meta.get_value("tail", 0)
            now = time.time()
            for _ in range(SWEEP_SLOTS):
                if seq > tail:
                    seq = self._wrap()
                    break
                self._reap(seq, now)
                seq += 1
            meta["sweep"] = seq
        finally:
            lock.release()

    # ---- computed once -------------------------------------------------------

    def _key_lock(self, key: Any, timeout: float | None):
        return self._data.lock(key, timeout=timeout)

    def _reentry(self, key: Any) -> RuntimeError:
        return RuntimeError(f"get_or_set: key {key!r} is being computed by this very call "
                            "(its function asked for its own key)")

    def _fresh(self, rec: tuple | None, beta: float) -> bool:
        """Whether a record may be served without recomputing: live, and not
        picked for early refresh (XFetch: now - delta*beta*ln(U) >= expiry)."""
        if rec is None:
            return False
        exp = rec[_EXPIRE]
        if not exp:
            return True
        now = time.time()
        if exp <= now:
            return False
        return not (beta > 0 and rec[_DELTA] > 0
                    and now - rec[_DELTA] * beta * math.log(random.random() or 1e-300) >= exp)

    def get_or_set(self, key: Any, function: Callable[[], Any], expire: float | None = None, *,
                   timeout: float | None = 60.0, stale: bool = False, beta: float = 0.0) -> Any:
        """The value of `key`; on a miss, `function()` is computed by one
        process while the others wait for it (TimeoutError after `timeout`
        seconds), and stored with `expire`. stale=True: while one process
        recomputes an expired value, the others are served the old one.
        beta > 0: recompute at random before expiry, more likely as it nears
        (beta=1 is the usual choice)."""
        rec = self._data.get_value(key)
        if self._fresh(rec, beta):
            return self._hit(rec)
        if rec is not None and (stale or rec[_EXPIRE] > time.time()):
            # A stale or early-refresh candidate: one process refreshes, the others serve it.
            lock = self._key_lock(key, timeout)
            if not self._try_acquire(lock, key):
                return self._hit(rec)
            try:
                again = self._data.get_value(key)
                if again is not None and again != rec and self._fresh(again, 0.0):
                    return self._hit(again)   # refreshed by another process meanwhile
                return self._compute(key, function, expire)
            finally:
                lock.release()
        self._counts["misses"] += 1
        self._tick()
        try:
            lock = self._key_lock(key, timeout)
            with lock:
                rec = self._data.get_value(key)
                if self._fresh(rec, 0.0):
                    return self._hit(rec)
                return self._compute(key, function, expire)
        except RuntimeError as e:
            if _REENTRY in str(e):
                raise self._reentry(key) from None
            raise

    def _try_acquire(self, lock, key: Any) -> bool:
        try:
            return lock.acquire(blocking=False)
        except RuntimeError as e:
            if _REENTRY in str(e):
                raise self._reentry(key) from None
            raise

    def _hit(self, rec: tuple) -> Any:
        self._counts["hits"] += 1
        self._tick()
        self._visit(rec[_SEQ])
        return rec[_VALUE]

    def _compute(self, key: Any, function: Callable[[], Any], expire: float | None) -> Any:
        start = time.perf_counter()
        value = function()
        self.set(key, value, expire, delta=time.perf_counter() - start)
        return value

    def memoize(self, name: str | None = None, expire: float | None = None, *, typed: bool = False,
                timeout: float | None = 60.0, stale: bool = False, beta: float = 0.0) -> Callable:
        """A decorator: calls with the same arguments are computed once across
        processes (get_or_set on a key made of the function's name and arguments).
        On a coroutine function, the wrapper is a coroutine function too."""
        if callable(name):
            raise TypeError("memoize is called as @cache.memoize(), with parentheses")

        def decorator(func):
            base = name or f"{func.__module__}.{func.__qualname__}"

            def make_key(args, kwargs):
                key = (base,) + args
                if kwargs:
                    key += (_KWARGS,) + tuple(sorted(kwargs.items()))
                if typed:
                    key += tuple(type(a).__name__ for a in args)
                return key

            if inspect.iscoroutinefunction(func):
                @functools.wraps(func)
                async def awrapper(*args, **kwargs):
                    return await self.aget_or_set(make_key(args, kwargs), lambda: func(*args, **kwargs),
                                                  expire, timeout=timeout, stale=stale, beta=beta)
                awrapper.__cache_key__ = lambda *a, **k: make_key(a, k)
                return awrapper

            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                return self.get_or_set(make_key(args, kwargs), lambda: func(*args, **kwargs), expire,
                                       timeout=timeout, stale=stale, beta=beta)
            wrapper.__cache_key__ = lambda *a, **k: make_key(a, k)
            return wrapper
        return decorator

    # ---- async ---------------------------------------------------------------

    async def aget(self, key: Any, default: Any = None) -> Any:
        """get(): a read that never waits (no lock), so it runs on the loop."""
        return self.get(key, default)

    async def aset(self, key: Any, value: Any, expire: float | None = None) -> bool:
        """set(): runs on the loop (it waits only for another process's eviction, a few microseconds)."""
        return self.set(key, value, expire)

    async def aget_or_set(self, key: Any, function: Callable[[], Any], expire: float | None = None, *,
                          timeout: float | None = 60.0, stale: bool = False, beta: float = 0.0) -> Any:
        """get_or_set() for coroutines: `function` may return an awaitable.
        Waiting for another process's computation happens in a thread
        (asyncio.to_thread), so the event loop keeps running."""
        if key in _computing.get():
            raise self._reentry(key)
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            rec = self._data.get_value(key)
            if self._fresh(rec, beta):
                return self._hit(rec)
            lock = self._key_lock(key, 0)
            # A coroutine of this very thread may hold the kernel lock: this
            # thread's second try is answered False, not waited on.
            if lock.acquire(blocking=False):
                try:
                    rec = self._data.get_value(key)
                    if self._fresh(rec, 0.0):
                        return self._hit(rec)
                    return await self._acompute(key, function, expire)
                finally:
                    lock.release()
            if rec is not None and (stale or rec[_EXPIRE] > time.time()):
                return self._hit(rec)
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise TimeoutError(f"aget_or_set: key {key!r} still being computed after {timeout} s")
            await asyncio.to_thread(self._wait_for, key, 0.05 if left is None else min(left, 0.05))

    def _wait_for(self, key: Any, timeout: float) -> None:
        """In a worker thread: wait until the computing holder lets go of the
        key's lock (or `timeout` passes), without keeping it."""
        lock = self._data.lock(key, timeout=timeout)
        if lock.acquire():
            lock.release()
        else:
            time.sleep(0)

    async def _acompute(self, key: Any, function: Callable[[], Any], expire: float | None) -> Any:
        token = _computing.set(_computing.get() | {key})
        try:
            start = time.perf_counter()
            value = function()
            if inspect.isawaitable(value):
                value = await value
            self.set(key, value, expire, delta=time.perf_counter() - start)
            return value
        finally:
            _computing.reset(token)

    # ---- statistics and life -------------------------------------------------

    def _tick(self) -> None:
        self._ops += 1
        if self._ops >= STATS_EVERY:
            self._publish()

    def _publish(self) -> None:
        self._ops = 0
        if not self._readonly and any(self._counts.values()):
            self._meta[("stats",) + self._token] = dict(self._counts)

    def _retire_stats(self) -> None:
        """Fold this process's counts into ("stats", "retired") and drop its
        own key, so that processes that come and go (workers recycled by
        gunicorn's max_requests) do not fill meta.qm with a key each."""
        counts = dict(self._counts)
        if self._readonly or not any(counts.values()):
            return
        self._meta.pop(("stats",) + self._token, None)
        self._meta.transform(("stats", "retired"),
                             lambda t: {n: t.get(n, 0) + counts[n] for n in _STAT_NAMES}, {})

    def _after_fork(self) -> None:
        # The child's counts start from zero under a key of its own; the
        # parent's stay the parent's to publish.
        self._token = (os.getpid(), random.getrandbits(48))
        self._counts = dict.fromkeys(_STAT_NAMES, 0)
        self._ops = 0

    def stats(self) -> dict[str, int]:
        """hits, misses, sets, deletes, evictions and expirations summed over
        every process that used the cache (each publishes its own every
        STATS_EVERY operations and on close; this process's are current),
        with the bytes and entries held now."""
        self._publish()
        total = dict.fromkeys(_STAT_NAMES, 0)
        for key, counts in self._meta.items():
            if isinstance(key, tuple) and key[0] == "stats":
                for name in _STAT_NAMES:
                    total[name] += counts.get(name, 0)
        if self._readonly:
            for name in _STAT_NAMES:
                total[name] += self._counts[name]
        total["bytes"] = int(self._meta.get_value("bytes", 0))
        total["entries"] = len(self._data)
        return total

    def _check_writable(self) -> None:
        if self._readonly:
            raise PermissionError(f"cache {self.directory!r} was opened readonly")

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Publish this process's statistics and close the maps; a temporary
        cache's files go when the object that made them closes."""
        if self._closed:
            return
        self._retire_stats()
        self._closed = True
        _open_caches.discard(self)
        for m in (self._data, self._fifo, self._meta):
            m.close()
        if self._temporary:
            shutil.rmtree(self.directory, ignore_errors=True)

    def __enter__(self) -> "Cache":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Cache({self.directory!r}, max_bytes={self.max_bytes})"


_open_caches: "weakref.WeakSet[Cache]" = weakref.WeakSet()


def _reset_after_fork() -> None:
    for cache in list(_open_caches):
        cache._after_fork()


os.register_at_fork(after_in_child=_reset_after_fork)


def _map_dir() -> str:
    from fennowick.paths import map_directory
    return map_directory()
