"""The quillmap dictionary over a Redis Cluster, for data that outgrows one host.

    from fennowick.cluster import ClusterMap
    d = ClusterMap("redis://10.0.0.5:7000", namespace="jobs")
    d.insert("answer", 42)          # -> 1
    d.get("answer")                 # -> [True, 42]
    e = ClusterMap(d.name)          # the same entries, from any process on any host

or, picking the backend from one argument (`open_dict`, below):

    d = open_dict(name=os.environ.get("JOBS_MAP"))   # a map file's path, or a redis:// name

Layout. A namespace `ns` keeps its entries in `buckets` Redis hashes (256 by
default), named ``fq:{ns:b}`` for b in 0..buckets-1, and a record
``fq:{ns}:meta`` of the serializer and bucket count it was made with. An entry
lives in the field named by its key's serialized bytes of bucket
``crc32(key bytes) % buckets``: keys are the same key when their serialized
bytes are equal, as in quillmap. The braces are Redis hash tags: each bucket
sits in one hash slot, the buckets of a namespace are spread over the slots,
so over the masters. Nothing outside the ``fq:{ns...`` keys is ever touched.

Why hashes. Each write is one command on one key (HSET, HDEL, a short script
for pop and setdefault), atomic on its own, and Redis counts a hash's fields
itself: len() is the sum of the buckets' HLEN, exact at once and cheap (one
pipelined round per master, whatever the number of entries), with no counter
that a lost reply or a failover could put out of step with the entries.

Consistency. Redis replicates asynchronously: a write acknowledged by a master
that fails before its replica has it is lost when the replica takes over.
`wait_replicas=n` sends WAIT after each write on the same connection and
raises `NotReplicated` when fewer than n replicas confirm it within
`wait_timeout` seconds, or when the master steps down while waiting (the
write was applied by the master but is not known to be safe: it is lost if
that master fails, or has been replaced, before a replica has it). Reads go to the masters, so a process reads its own writes.

Iteration. keys(), values() and items() walk the buckets with HSCAN: never an
error because of concurrent changes, every entry present for the whole walk
comes, and none comes twice in one walk; entries changed meanwhile may come or
not.

Failures. Every operation is retried while the cluster reorganizes (a
failover, a slot moved), for at most `retry_for` seconds, then raises
`ClusterUnavailable`. A wrong password raises `ClusterAuthError`. Both, and
`NotReplicated`, derive from `ClusterError`, itself a `ConnectionError`.
A write retried after a lost reply is done again: inserts are idempotent; a
remove may then report 0 for an entry it did remove (and an increment retried
so may count twice).

Atomic updates (atomic.py). compare_and_set, add, replace, increment,
increment_many and transform are each one step on the server within the
entry's slot, as on quillmap; lock(key) is a lease with renewal (ClusterLease),
not a lock that dies with its holder.
"""

from __future__ import annotations

import json
import os
import pickle
import zlib
from typing import Any, Callable, Iterable, Iterator
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

from fennowick.cluster.atomic import AtomicOps, ClusterLease, LeaseLost
from fennowick.cluster.connection import Connection, public as _public, remember_password, split_name as _split_name, \
    with_password
from fennowick.cluster.errors import ClusterAuthError, ClusterError, ClusterUnavailable, NotReplicated
from fennowick.cluster.scripts import DEFAULT_BUCKETS, FORMAT, POP as _POP, SERIALIZERS, \
    SETDEFAULT as _SETDEFAULT, bucket_keys, meta_key, read_record, record
from fennowick.cluster.walks import SCAN_COUNT, walk

__all__ = ["ClusterMap", "ClusterError", "ClusterUnavailable", "ClusterAuthError", "NotReplicated", "LeaseLost",
           "ClusterLease", "open_dict"]

BATCH = 1000  # commands per pipeline round in the batch operations

# The options of a local map that mean nothing here: accepted and ignored, so
# that one call opens either backend (open_dict).
LOCAL_OPTIONS = frozenset({"size", "bucket_chunk_size_exponent", "bucket_chunk_number", "chunk_size_exponent",
                           "hash_function", "check_identity", "create", "exclusive"})


def _codec(serializer: str) -> tuple[Callable[[Any], bytes], Callable[[bytes], Any]]:
    """dumps and loads giving the bytes quillmap stores for the same serializer."""
    if serializer == "pickle":
        return pickle.dumps, pickle.loads
    if serializer == "json":
        return (lambda o: json.dumps(o).encode()), json.loads
    if serializer == "orjson":
        import orjson
        return orjson.dumps, orjson.loads
    if serializer == "msgpack":
        import msgpack
        return msgpack.dumps, msgpack.loads
    if serializer == "msgspec":
        import msgspec.json
        return msgspec.json.encode, msgspec.json.decode
    raise ValueError("Invalid serializer!")


class ClusterMap(AtomicOps, Connection):
    """A dictionary over a Redis Cluster, with quillmap's operations and results.

    `url` reaches any node (``redis://host:port``, ``rediss://`` for TLS,
    ``redis://:password@host:port``); a `name` of another ClusterMap (the URL
    with ``?namespace=``) works too. Entries of one `namespace` never mix with
    another's. A new namespace records its `serializer` (default pickle) and
    `buckets` (default 256); opening an existing one adopts them, and naming
    different ones raises ValueError.

    `wait_replicas=n` makes every write wait until n replicas have it (WAIT,
    at most `wait_timeout` seconds, else NotReplicated); `timeout` bounds each
    connection attempt and reply, `retry_for` the time an operation goes on
    retrying while the cluster reorganizes before ClusterUnavailable.

    A URL without a password (such as another ClusterMap's `name`) gets the
    password this process, or the process that started it, connected to the
    same server with: kept in memory (forked children copy it) and in the
    environment variable FENNOWICK_CLUSTER_PASSWORDS (spawned children, and
    any program this process starts, inherit it).

    `temporary=True`: when this client made the namespace, close() (or the
    end of a with block) in this process unlinks it.

    The options of a local map (size, bucket_chunk_size_exponent,
    bucket_chunk_number, chunk_size_exponent, hash_function, check_identity,
    create, exclusive) are accepted and ignored, so that the same call opens
    either backend: Redis sizes its hashes itself, keys are placed by a CRC32
    of their serialized bytes (and equal when those bytes are), and a
    namespace is made on first use.
    """

    def __init__(self, url: str, *, namespace: str | None = None, serializer: str | None = None,
                 buckets: int | None = None, wait_replicas: int = 0, wait_timeout: float = 1.0,
                 timeout: float = 5.0, retry_for: float = 15.0, temporary: bool = False,
                 **local_options: Any) -> None:
        self._rc = None
        self._temporary_pid = None
        if not isinstance(url, str):
            raise TypeError(f"url must be str, not {type(url).__name__}")
        unknown = sorted(set(local_options) - LOCAL_OPTIONS)
        if unknown:
            raise TypeError(f"ClusterMap() got an unexpected keyword argument {unknown[0]!r}")
        base, in_url = _split_name(url)
        if namespace is None:
            namespace = in_url
        elif in_url is not None and in_url != namespace:
            raise ValueError(f"namespace {namespace!r} differs from the URL's {in_url!r}")
        if not isinstance(namespace, str) or not namespace:
            raise ValueError("a namespace (non-empty str) is required")
        if "{" in namespace or "}" in namespace:
            raise ValueError("a namespace may not contain '{' or '}'")
        if serializer is not None and serializer not in SERIALIZERS:
            raise ValueError("Invalid serializer!")
        if buckets is not None and (not isinstance(buckets, int) or not 1 <= buckets <= 16384):
            raise ValueError("buckets must be an int from 1 to 16384")
        if not isinstance(wait_replicas, int) or wait_replicas < 0:
            raise ValueError("wait_replicas must be an int >= 0")
        if timeout <= 0 or retry_for < 0 or wait_timeout <= 0:
            raise ValueError("timeout and wait_timeout must be > 0, retry_for >= 0")
        scheme = urlsplit(base).scheme
        if scheme not in ("redis", "rediss"):
            raise ValueError(f"url must start with redis:// or rediss://, not {url!r}")
        base = with_password(base)
        self._url = base
        self._namespace = namespace
        self._wait = wait_replicas
        self._wait_ms = max(1, int(wait_timeout * 1000))
        self._timeout = float(timeout)
        self._retry_for = float(retry_for)
        self._closed = False
        self._options = dict(wait_replicas=wait_replicas, wait_timeout=wait_timeout, timeout=timeout,
                             retry_for=retry_for)
        self._connect(base, wait_timeout)
        try:
            self._serializer, self._buckets, created = self._adopt(serializer, buckets)
        except BaseException:
            self._rc.close()
            raise
        remember_password(base)  # known good now: names of this server get it back
        if temporary and created:
            self._temporary_pid = os.getpid()
        self._dumps, self._loads = _codec(self._serializer)
        self._keys = bucket_keys(namespace, self._buckets)

    def _adopt(self, serializer: str | None, buckets: int | None) -> tuple[str, int, bool]:
        """The namespace's record: made now when there is none (then True), else read and compared."""
        meta = meta_key(self._namespace)
        mine = record(serializer, buckets)
        made = []

        def step():
            if self._rc.execute_command("SET", meta, mine, "NX"):
                made.append(True)  # a retried SET after a lost reply finds it made: counted once
            return self._rc.execute_command("GET", meta)

        found = self._run(step)
        return (*read_record(self._namespace, found, serializer, buckets), bool(made))

    def _encode(self, obj: Any) -> bytes:
        b = self._dumps(obj)
        if isinstance(b, str):
            b = b.encode()
        if not isinstance(b, bytes):
            raise TypeError(f"Expected bytes, got {type(b).__name__}")
        return b

    def _bucket(self, kb: bytes) -> bytes:
        return self._keys[zlib.crc32(kb) % self._buckets]

    # --- quillmap's operations ---

    def insert(self, input_key: Any, input_value: Any) -> int:
        """Store the entry (replacing the value of an equal key): 1."""
        self._check()
        kb, vb = self._encode(input_key), self._encode(input_value)
        bucket = self._bucket(kb)
        self._command(bucket, "HSET", bucket, kb, vb)
        return 1

    def get(self, input_key: Any) -> list[Any]:
        """[True, value] when the key is present, else [False]."""
        self._check()
        kb = self._encode(input_key)
        bucket = self._bucket(kb)
        v = self._single(bucket, "HGET", bucket, kb)
        return [False] if v is None else [True, self._loads(v)]

    def remove(self, input_key: Any) -> int:
        """1 when the entry was there and is removed, else 0."""
        self._check()
        kb = self._encode(input_key)
        bucket = self._bucket(kb)
        return int(self._command(bucket, "HDEL", bucket, kb))

    def expansion(self, parallelism: int = 0) -> int:
        """Nothing to do: Redis grows its hashes by itself. Returns 0, so code written for quillmap runs."""
        self._check()
        return 0

    # --- the dict protocol ---

    def __len__(self) -> int:
        self._check()
        return sum(self._grouped([(k, ("HLEN", k)) for k in self._keys], write=False))

    def __contains__(self, key: object) -> bool:
        self._check()
        kb = self._encode(key)
        bucket = self._bucket(kb)
        return bool(self._single(bucket, "HEXISTS", bucket, kb))

    def __getitem__(self, key: Any) -> Any:
        r = self.get(key)
        if not r[0]:
            raise KeyError(key)
        return r[1]

    def get_value(self, key: Any, default: Any = None, /) -> Any:
        """The value of key, or default when the key is absent: what dict.get(key, default) does.
        (get(key) answers [True, value] or [False] instead, as quillmap's does.)"""
        r = self.get(key)
        return r[1] if r[0] else default

    def __setitem__(self, key: Any, value: Any) -> None:
        self.insert(key, value)

    def __delitem__(self, key: Any) -> None:
        if not self.remove(key):
            raise KeyError(key)

    _MISSING = object()

    def pop(self, key: Any, default: Any = _MISSING, /) -> Any:
        """Remove the entry and return its value (one atomic step); default or KeyError when absent."""
        self._check()
        kb = self._encode(key)
        bucket = self._bucket(kb)
        v = self._command(bucket, "EVAL", _POP, 1, bucket, kb)
        if v is None:
            if default is ClusterMap._MISSING:
                raise KeyError(key)
            return default
        return self._loads(v)

    def setdefault(self, key: Any, default: Any = None, /) -> Any:
        """The value of key, storing default first when absent (one atomic step)."""
        self._check()
        kb, vb = self._encode(key), self._encode(default)
        bucket = self._bucket(kb)
        v = self._command(bucket, "EVAL", _SETDEFAULT, 1, bucket, kb, vb)
        return default if v is None else self._loads(v)

    def update(self, other: Any = (), /) -> None:
        """Insert the pairs of a mapping or of an iterable of (key, value) pairs."""
        self._insert_pairs(other, "dictionary update")

    def clear(self) -> None:
        """Remove every entry of the namespace (each bucket at once; the record stays)."""
        self._check()
        self._grouped([(k, ("UNLINK", k)) for k in self._keys], write=True)

    def insert_many(self, pairs: Any) -> int:
        """Insert many pairs (or a mapping's items), pipelined per master: the number stored.

        A bad pair raises after the pairs before it are stored, as in quillmap.
        """
        return self._insert_pairs(pairs, "insert_many")

    def _insert_pairs(self, pairs: Any, what: str) -> int:
        self._check()
        items = ((k, pairs[k]) for k in pairs.keys()) if hasattr(pairs, "keys") else pairs
        stored = 0
        commands: list[tuple[bytes, tuple]] = []
        try:
            for i, item in enumerate(items):
                try:
                    pair = list(item)
                except TypeError:
                    raise TypeError(f"cannot convert {what} sequence element #{i} to a sequence") from None
                if len(pair) != 2:
                    raise ValueError(f"{what} sequence element #{i} has length {len(pair)}; 2 is required")
                kb, vb = self._encode(pair[0]), self._encode(pair[1])
                bucket = self._bucket(kb)
                commands.append((bucket, ("HSET", bucket, kb, vb)))
                if len(commands) == BATCH:
                    batch, commands = commands, []
                    self._grouped(batch, write=True)
                    stored += len(batch)
        finally:
            if commands:  # the pairs before a bad one are stored, as in quillmap
                batch, commands = commands, []
                self._grouped(batch, write=True)
                stored += len(batch)
        return stored

    def get_many(self, keys: Iterable[Any]) -> list[list[Any]]:
        """get for many keys, pipelined per master: the results in the keys' order."""
        self._check()
        out: list[list[Any]] = []
        commands: list[tuple[bytes, tuple]] = []

        def flush():
            for v in self._grouped(commands, write=False):
                out.append([False] if v is None else [True, self._loads(v)])
            commands.clear()

        for key in keys:
            kb = self._encode(key)
            bucket = self._bucket(kb)
            commands.append((bucket, ("HGET", bucket, kb)))
            if len(commands) == BATCH:
                flush()
        if commands:
            flush()
        return out

    def __iter__(self) -> Iterator[Any]:
        return self.keys()

    def keys(self) -> Iterator[Any]:
        """The keys, as a one-shot iterator walking the buckets one at a time with HSCAN.

        Never an error because of concurrent changes; every entry present for the
        whole walk comes, and no entry comes twice in one walk (also when its
        bucket is resized or its master fails over meanwhile). Entries inserted
        or removed meanwhile may come or not. values() and items() walk the same way.
        """
        self._check()
        return (self._loads(k) for k, _ in walk(self, self._keys))

    def values(self) -> Iterator[Any]:
        self._check()
        return (self._loads(v) for _, v in walk(self, self._keys))

    def items(self) -> Iterator[tuple[Any, Any]]:
        self._check()
        return ((self._loads(k), self._loads(v)) for k, v in walk(self, self._keys))

    # --- life of this client ---

    @property
    def name(self) -> str:
        """A URL naming this dictionary (without the password): ClusterMap(name) and open_dict(name=...) open it."""
        base = _public(self._url)
        parts = urlsplit(base)
        query = parse_qsl(parts.query, keep_blank_values=True) + [("namespace", self._namespace)]
        return urlunsplit(parts._replace(path=parts.path or "/", query=urlencode(query)))

    @property
    def namespace(self) -> str:
        return self._namespace

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Close this client's connections (idempotent); the entries stay in the cluster, unless this
        client made the namespace with temporary=True (in this process): then it is unlinked first."""
        if not self._closed:
            try:
                if self._temporary_pid is not None and self._temporary_pid == os.getpid():
                    self._temporary_pid = None
                    self.unlink()
            finally:
                self._closed = True
                if self._rc is not None:
                    self._rc.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_rc", None) is not None and not self._closed:
                self.close()
        except Exception:
            pass

    def __enter__(self) -> "ClusterMap":
        self._check()
        return self

    def __exit__(self, exc_type: Any, exc_value: Any, traceback: Any) -> bool:
        self.close()
        return False

    def unlink(self) -> None:
        """Delete the namespace: every entry and its record. This object stays usable."""
        self._check()
        keys = self._keys + [meta_key(self._namespace)]
        self._grouped([(k, ("UNLINK", k)) for k in keys], write=True)

    def stats(self) -> dict[str, Any]:
        """The namespace's figures: entries in all and per master, buckets, serializer, masters."""
        self._check()
        counts = self._grouped([(k, ("HLEN", k)) for k in self._keys], write=False)
        per_master: dict[str, int] = {}
        for k, n in zip(self._keys, counts):
            name = self._rc.get_node_from_key(k).name
            per_master[name] = per_master.get(name, 0) + int(n)
        return {
            "backend": "redis-cluster",
            "name": self.name,
            "namespace": self._namespace,
            "serializer": self._serializer,
            "buckets": self._buckets,
            "entries": sum(int(n) for n in counts),
            "largest_bucket": max(int(n) for n in counts),
            "entries_per_master": per_master,
            "masters": len(self._rc.get_primaries()),
            "wait_replicas": self._wait,
        }

    def __repr__(self) -> str:
        if self._closed:
            return f"<ClusterMap name={self.name!r} closed>"
        try:
            entries: Any = len(self)
        except ClusterError:
            entries = "?"
        return f"<ClusterMap name={self.name!r} entries={entries} buckets={self._buckets}>"

    def __reduce__(self) -> tuple[Any, ...]:
        # The full URL (password included) goes along: a pickled ClusterMap is a
        # way to hand the dictionary to a worker process.
        return (_reopen, (self._url, self._namespace, self._serializer, self._buckets, self._options))


def _reopen(url: str, namespace: str, serializer: str, buckets: int, options: dict[str, Any]) -> ClusterMap:
    return ClusterMap(url, namespace=namespace, serializer=serializer, buckets=buckets, **options)


def open_dict(name: bytes | str | os.PathLike | None = None, **options: Any) -> Any:
    """A quillmap or a ClusterMap, chosen by `name`, so that moving is one line.

    - no name (None): a new local map, ``quillmap(**options)``;
    - a path (bytes, os.PathLike, or a str that is not a URL): the local map
      in that file, ``quillmap(name=..., **options)`` (``create=True`` makes
      it there when there is none);
    - ``redis://...`` or ``rediss://...``: ``ClusterMap(name, **options)``, the
      namespace given by ``?namespace=`` in the URL or by ``namespace=``; the
      options of a local map (size, bucket_chunk_size_exponent, ...) are
      accepted and ignored there, so the same call works for both.

    Either object's `name` opens it again here or in another process (a
    cluster's name gets back the password this process connected with).
    """
    if isinstance(name, str) and name.startswith(("redis://", "rediss://")):
        return ClusterMap(name, **options)
    from fennowick.quillmap import quillmap
    if name is None:
        return quillmap(**options)
    return quillmap(name=name, **options)
