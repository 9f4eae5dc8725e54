"""The walk over a namespace's entries behind keys(), values() and items():
bucket by bucket with HSCAN, each entry once however the cluster changes meanwhile."""

from __future__ import annotations

from typing import Any, Iterator

from fennowick.cluster.connection import Connection
from fennowick.cluster.errors import ClusterUnavailable

SCAN_COUNT = 1000


def walk(conn: Connection, buckets: list[bytes]) -> Iterator[tuple[bytes, bytes]]:
    """Every entry present for the whole walk, once: HSCAN bucket by bucket.

    HSCAN returns every field present for a whole scan, and may return one
    twice when the hash is resized meanwhile; the fields already given of
    the bucket under way are remembered, so none comes twice. A cursor is a
    position in one node's table (each node hashes with a seed of its own),
    so a bucket's scan stays on the node it began on; when that node stops
    serving the bucket (a failover, a slot moved by a resharding: the node
    is gone or redirects), the bucket is scanned again from the start on
    its new master, also without repeats.
    """
    def restart(bucket: bytes) -> tuple[Any, Any, Any]:
        node = conn._rc.get_node_from_key(bucket)
        cursor, flat = node.redis_connection.execute_command("HSCAN", bucket, 0, "COUNT", SCAN_COUNT)
        return node, cursor, flat

    for bucket in buckets:
        seen: set[bytes] = set()
        cursor, node = 0, None
        while True:
            conn._check()
            try:
                if node is None:
                    node, cursor, flat = restart(bucket)
                else:
                    cursor, flat = node.redis_connection.execute_command("HSCAN", bucket, cursor, "COUNT",
                                                                         SCAN_COUNT)
            except Exception as e:
                error = conn._translate(e)  # a redirect (MOVED, ASK) is ClusterUnavailable too
                if not isinstance(error, ClusterUnavailable):
                    if error is e:
                        raise
                    raise error from e
                node, cursor, flat = conn._run(lambda: restart(bucket))
            if isinstance(flat, dict):
                flat = [x for kv in flat.items() for x in kv]
            for j in range(0, len(flat), 2):
                kb = flat[j]
                if kb not in seen:
                    seen.add(kb)
                    yield kb, flat[j + 1]
            cursor = int(cursor)
            if cursor == 0:
                break
