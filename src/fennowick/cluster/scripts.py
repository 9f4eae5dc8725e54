"""What runs on the server: the scripts that make one operation a single atomic
step on an entry's bucket, and the namespace's record (its format, serializer
and bucket count), made once by whoever comes first and read by every client."""

from __future__ import annotations

FORMAT = "fennowick-cluster-1"
DEFAULT_BUCKETS = 256
SERIALIZERS = ("pickle", "orjson", "msgpack", "json", "msgspec")

# pop and setdefault, each one atomic step on the entry's bucket.
POP = "local v = redis.call('HGET', KEYS[1], ARGV[1]) if v then redis.call('HDEL', KEYS[1], ARGV[1]) end return v"
SETDEFAULT = ("if redis.call('HSETNX', KEYS[1], ARGV[1], ARGV[2]) == 1 then return false end "
              "return redis.call('HGET', KEYS[1], ARGV[1])")


def meta_key(namespace: str) -> bytes:
    """The key of the namespace's record."""
    return f"fq:{{{namespace}}}:meta".encode()


def bucket_keys(namespace: str, buckets: int) -> list[bytes]:
    """The keys of the namespace's buckets, each its own hash tag (so its own slot)."""
    prefix = f"fq:{{{namespace}:"
    return [f"{prefix}{b}}}".encode() for b in range(buckets)]


def record(serializer: str | None, buckets: int | None) -> bytes:
    """The record a new namespace is made with."""
    return f"{FORMAT} {serializer or 'pickle'} {buckets or DEFAULT_BUCKETS}".encode()


def read_record(namespace: str, found: object, serializer: str | None, buckets: int | None) -> tuple[str, int]:
    """The serializer and bucket count of the record `found`, checked against those asked for (None: any)."""
    fields = found.decode("utf-8", "replace").split() if isinstance(found, bytes) else []
    if len(fields) != 3 or fields[0] != FORMAT or fields[1] not in SERIALIZERS or not fields[2].isdigit() \
            or not 1 <= int(fields[2]) <= 16384:
        raise ValueError(f"namespace {namespace!r} has a record this version does not read: {found!r}")
    if serializer is not None and serializer != fields[1]:
        raise ValueError(f"namespace {namespace!r} was made with serializer {fields[1]!r}, "
                         f"not {serializer!r}")
    if buckets is not None and buckets != int(fields[2]):
        raise ValueError(f"namespace {namespace!r} was made with {fields[2]} buckets, not {buckets}")
    return fields[1], int(fields[2])
