"""A dictionary whose hash table lives in a memory-mapped file, shared by many processes.

    from fennowick.quillmap import quillmap
    d = quillmap(size=64 << 20, bucket_chunk_size_exponent=10)  # a new map; d.name: its file's path (bytes)
    e = quillmap(name=d.name)           # the same map, from any process (serializer and hash as recorded)

``open_dict(name=...)`` opens either a map file or, given a ``redis://`` name, a
namespace of a Redis Cluster (``fennowick.cluster.ClusterMap``) with the same
operations: moving a program onto a cluster changes that one argument.
``open_in_worker`` and ``worker_dict`` open one per pool worker (see
``fennowick.workers``).

``fennowick.tolvane_base`` is the base type every shared container of the
package builds on (the backing file's ``name`` and the key hashing);
``fennowick.quillmap`` is the dictionary.

Keys are compared by their serialized bytes, not by ``==``: ``1``, ``1.0`` and
``True`` are three keys; a ``frozenset`` key pickles in hash order and is not
found by processes with another string-hash seed; with pickle, ``(s, s)`` and
``(s, t)`` differ even when ``s == t`` (a repeated object becomes a
back-reference). Safe keys are ``str``, ``bytes``, ``int``, ``float``, ``None``
and tuples of distinct such objects; turn anything else into a canonical
``str`` or ``bytes`` first (``json.dumps(obj, sort_keys=True)``).

The package binds the extension module ``fennowick.quillmap``, not the type of
the same name: binding the type here would hide the module's namespace.
"""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError, version as _version

from fennowick import quillmap
from fennowick.cache import Cache  # a cache shared by processes: expiry, a bound, values computed once
from fennowick.cluster import open_dict  # a map file or a Redis Cluster namespace, by name (redis-py only if used)
from fennowick.workers import open_in_worker, worker_dict

try:
    __version__ = _version("fennowick")
except _PackageNotFoundError:  # pragma: no cover - imported from a tree that was never installed
    __version__ = "unknown"

__all__ = ["quillmap", "Cache", "open_dict", "open_in_worker", "worker_dict"]
