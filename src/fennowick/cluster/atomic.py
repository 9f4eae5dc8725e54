"""Updates of one entry that are atomic on the server: compare_and_set, add,
replace, increment(_many), transform, and lock() as a lease.

Each is one command or one script on the entry's bucket, so it runs inside the
one hash slot of that bucket, as a single step of the master that owns it:
- compare_and_set compares the stored bytes with the expected bytes in a script
  (equal as stored: the same serialized bytes, as in quillmap);
- add is HSETNX; replace a script that stores only over an existing field;
- increment uses HINCRBY where the stored bytes are the integer's decimal text
  (json, orjson and msgspec store an int so, and HINCRBY writes the same text
  back), inside a script that first stores the default when the field is
  absent and answers false, changing nothing, when the field is not an integer
  HINCRBY can take (a float, a bool, more than 64 bits): those, and pickle's and
  msgpack's binary forms, go through the compare-and-set loop below. HINCRBYFLOAT
  is never used: its text for a float is not the serializer's (0.1 becomes
  0.10000000000000001, 3.0 becomes 3).
- increment of other values and transform: read the bytes, compute the new
  value here, store it with the compare-and-set script; a refused store answers
  with the bytes it lost to, and the loop goes on from them.

lock(key) is a lease, not a lock that dies with its holder: SET NX PX with a
random token, renewed by a thread every third of the lease while the block
runs, released by a script that deletes the key only while it still holds the
token. A holder that dies stops renewing, and the lock is free once the lease
runs out (at most `lease` seconds later). A holder stalled longer than the lease
(a paused process, a network partition) loses it, and another may enter: the
block's end then raises LeaseLost.
"""

from __future__ import annotations

import os
import threading
import time
from typing import Any, Callable, Iterable, Literal

from fennowick.cluster.connection import Connection
from fennowick.cluster.errors import ClusterError

# {stored?, current bytes (absent: nothing)}
CAS = ("local v = redis.call('HGET', KEYS[1], ARGV[1]) "
       "if v == ARGV[2] then redis.call('HSET', KEYS[1], ARGV[1], ARGV[3]) return {1} end "
       "if v then return {0, v} end return {0}")
REPLACE = ("if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 1 then "
           "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) return 1 end return 0")
# the new integer, or false (nothing changed) when the field holds no integer HINCRBY takes
INCRBY = ("local v = redis.call('HGET', KEYS[1], ARGV[1]) "
          "local s = v or ARGV[3] "
          "local n = tonumber(s) "
          "if not n or string.format('%d', n) ~= s then return false end "
          "if not v then redis.call('HSET', KEYS[1], ARGV[1], ARGV[3]) end "
          "local ok, r = pcall(redis.call, 'HINCRBY', KEYS[1], ARGV[1], ARGV[2]) "
          "if not ok then return false end "
          "return r")
RELEASE = "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0"
RENEW = "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0"

_DECIMAL_INTS = ("json", "orjson", "msgspec")
_INT64 = range(-(1 << 63), 1 << 63)
_MISSING = object()


class LeaseLost(ClusterError):
    """A lock()'s lease ran out (or was taken over) before its block ended."""


def _number(what: str, function: str, x: Any) -> None:
    if not isinstance(x, (int, float)):
        raise TypeError(f"{function}() {what} must be int or float, not {type(x).__name__}")


class AtomicOps(Connection):
    """The atomic updates of ClusterMap (its base; ClusterMap gives the codec and the buckets)."""

    _serializer: str
    _namespace: str
    _loads: Callable[[bytes], Any]

    def _encode(self, obj: Any) -> bytes:
        raise NotImplementedError

    def _bucket(self, kb: bytes) -> bytes:
        raise NotImplementedError

    def compare_and_set(self, key: Any, expected: Any, value: Any) -> bool:
        """Store value only if key holds expected (the same serialized bytes), as one step on the server."""
        self._check()
        kb, eb, vb = self._encode(key), self._encode(expected), self._encode(value)
        bucket = self._bucket(kb)
        return self._command(bucket, "EVAL", CAS, 1, bucket, kb, eb, vb)[0] == 1

    def add(self, key: Any, value: Any) -> bool:
        """Store value only if key is absent (HSETNX); whether it stored."""
        self._check()
        kb, vb = self._encode(key), self._encode(value)
        bucket = self._bucket(kb)
        return self._command(bucket, "HSETNX", bucket, kb, vb) == 1

    def replace(self, key: Any, value: Any) -> bool:
        """Store value only if key is present; whether it stored."""
        self._check()
        kb, vb = self._encode(key), self._encode(value)
        bucket = self._bucket(kb)
        return self._command(bucket, "EVAL", REPLACE, 1, bucket, kb, vb) == 1

    def _rmw(self, key: Any, kb: bytes, step: Callable[[Any], Any], default: Any) -> Any:
        """Read, compute, store if unchanged; again from the bytes a refused store lost to."""
        bucket = self._bucket(kb)
        current = self._single(bucket, "HGET", bucket, kb)
        while True:
            if current is None:
                if default is _MISSING:
                    raise KeyError(key)
                new = step(default)
                if self._command(bucket, "HSETNX", bucket, kb, self._encode(new)) == 1:
                    return new
                current = self._single(bucket, "HGET", bucket, kb)
                continue
            new = step(self._loads(current))
            r = self._command(bucket, "EVAL", CAS, 1, bucket, kb, current, self._encode(new))
            if r[0] == 1:
                return new
            current = r[1] if len(r) > 1 else None

    def _fast_increment(self, delta: Any, default: Any) -> bool:
        return (self._serializer in _DECIMAL_INTS and type(delta) is int and type(default) is int
                and delta in _INT64 and default in _INT64)

    def increment(self, key: Any, delta: int | float = 1, default: int | float = 0) -> Any:
        """Add delta to the number under key (default when absent) on the server; the new value."""
        self._check()
        _number("delta", "increment", delta)
        _number("default", "increment", default)
        kb = self._encode(key)
        if self._fast_increment(delta, default):
            bucket = self._bucket(kb)
            r = self._command(bucket, "EVAL", INCRBY, 1, bucket, kb, str(delta), self._encode(default))
            if r is not None:
                return int(r)
        return self._rmw(key, kb, lambda v: _add(v, delta, "increment"), default)

    def increment_many(self, keys: Iterable[Any], delta: int | float = 1, default: int | float = 0) -> list[Any]:
        """increment for every key, in order; pipelined per master where HINCRBY serves. Each is atomic,
        the batch is not: an error stops it with the keys before incremented."""
        self._check()
        _number("delta", "increment_many", delta)
        _number("default", "increment_many", default)
        keys = list(keys)
        if not self._fast_increment(delta, default):
            return [self._increment_loop(k, delta, default, "increment_many") for k in keys]
        out: list[Any] = []
        db = self._encode(default)
        for start in range(0, len(keys), 1000):
            chunk = keys[start:start + 1000]
            kbs = [self._encode(k) for k in chunk]
            # one key once per round: a key met again waits for the next round, so that results stay in order
            seen: set[bytes] = set()
            cut = len(kbs)
            for i, kb in enumerate(kbs):
                if kb in seen:
                    cut = i
                    break
                seen.add(kb)
            commands = [(self._bucket(kb), ("EVAL", INCRBY, 1, self._bucket(kb), kb, str(delta), db))
                        for kb in kbs[:cut]]
            results = self._grouped(commands, write=True)
            for key, kb, r in zip(chunk, kbs, results):
                out.append(int(r) if r is not None else self._increment_loop(key, delta, default, "increment_many"))
            if cut < len(chunk):
                out.extend(self.increment_many(chunk[cut:] + keys[start + 1000:], delta, default))
                return out
        return out

    def _increment_loop(self, key: Any, delta: Any, default: Any, function: str) -> Any:
        return self._rmw(key, self._encode(key), lambda v: _add(v, delta, function), default)

    def transform(self, key: Any, function: Callable[[Any], Any], default: Any = _MISSING) -> Any:
        """Store function(current value) (default when absent; KeyError without one) and return it,
        as a compare-and-set loop: function may run more than once and must have no side effects."""
        self._check()
        if not callable(function):
            raise TypeError(f"transform() function must be callable, not {type(function).__name__}")
        return self._rmw(key, self._encode(key), function, default)

    def lock(self, key: Any, timeout: float | None = None, *, lease: float = 10.0) -> "ClusterLease":
        """A lease on key for a critical section across processes and hosts (see ClusterLease)."""
        self._check()
        if timeout is not None and not timeout >= 0:
            raise ValueError("timeout must be None or a non-negative number of seconds")
        if not lease > 0:
            raise ValueError("lease must be a positive number of seconds")
        kb = self._encode(key)
        return ClusterLease(self, key, self._bucket(kb) + b":lock:" + kb, timeout, lease)


def _add(v: Any, delta: Any, function: str) -> Any:
    if not isinstance(v, (int, float)):
        raise TypeError(f"{function}() needs an int or float value, the key holds {type(v).__name__}")
    return v + delta


class ClusterLease:
    """ClusterMap.lock(key): a lease, renewed while held.

    `with d.lock(key, timeout=5):` waits at most timeout seconds (None: for ever;
    TimeoutError then), holds a key next to the entry's bucket (SET NX PX with a
    random token) and renews it every lease/3 seconds from a thread until the
    block ends, then deletes it if it still holds the token. A holder that dies
    leaves the lock until the lease runs out (at most `lease` seconds). If the
    lease was lost meanwhile (the holder stalled for longer than the lease, or
    could not reach the cluster), another holder may have entered: the block's
    end raises LeaseLost. Advisory, as quillmap's lock: it keeps out other
    holders of the key's lock, not plain reads and writes. Not reentrant."""

    def __init__(self, owner: Any, key: Any, lock_key: bytes, timeout: float | None, lease: float) -> None:
        self._owner = owner
        self.key = key
        self._lock_key = lock_key
        self._timeout = timeout
        self._lease_ms = max(1, int(lease * 1000))
        self._token: bytes | None = None
        self._stop = threading.Event()
        self._renewer: threading.Thread | None = None
        self._lost = False

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        """Take the lease, waiting while another holder has it (as threading.Lock.acquire)."""
        if self._token is not None:
            raise RuntimeError("this lock object already holds its key's lease (the lock is not reentrant)")
        if not blocking and timeout != -1:
            raise ValueError("can't specify a timeout for a non-blocking call")
        token = os.urandom(16)
        deadline = None if timeout is None or timeout < 0 else time.monotonic() + timeout
        pause = 0.001
        o = self._owner
        while True:
            if o._command(self._lock_key, "SET", self._lock_key, token, "NX", "PX", self._lease_ms):
                break
            if not blocking or (deadline is not None and time.monotonic() >= deadline):
                return False
            time.sleep(pause if deadline is None else max(0.0, min(pause, deadline - time.monotonic())))
            pause = min(pause * 2, 0.05)
        self._token, self._lost = token, False
        self._stop.clear()
        self._renewer = threading.Thread(target=self._renew, args=(token,), daemon=True,
                                         name="ClusterLease renewal")
        self._renewer.start()
        return True

    def _renew(self, token: bytes) -> None:
        o = self._owner
        while not self._stop.wait(self._lease_ms / 3000):
            try:
                if not o._single(self._lock_key, "EVAL", RENEW, 1, self._lock_key, token, self._lease_ms):
                    self._lost = True
                    return
            except Exception:
                pass  # retried at the next beat; the lease may run out meanwhile

    def release(self) -> None:
        """End the lease; RuntimeError when this object does not hold it, LeaseLost when it ran out meanwhile."""
        token = self._token
        if token is None:
            raise RuntimeError("release unlocked lock")
        self._token = None
        self._stop.set()
        if self._renewer is not None:
            self._renewer.join()
            self._renewer = None
        deleted = self._owner._command(self._lock_key, "EVAL", RELEASE, 1, self._lock_key, token)
        if self._lost or not deleted:
            raise LeaseLost(f"the lease on key {self.key!r} ran out before it was released: "
                            "another holder may have entered meanwhile")

    def locked(self) -> bool:
        """Whether anyone (this object included) holds the key's lease now."""
        return self._token is not None or bool(self._owner._single(self._lock_key, "EXISTS", self._lock_key))

    def __enter__(self) -> "ClusterLease":
        timeout = -1 if self._timeout is None else self._timeout
        if not self.acquire(timeout=timeout):
            raise TimeoutError(f"key {self.key!r} not locked within {self._timeout} s: another holder has it")
        return self

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> Literal[False]:
        self.release()
        return False

    def __repr__(self) -> str:
        return f"<ClusterLease key={self.key!r} {'held' if self._token is not None else 'not held'}>"
