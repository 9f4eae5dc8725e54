"""A shared dictionary opened once per pool worker, without a respawn storm.

    from multiprocessing import Pool
    from fennowick import open_in_worker, worker_dict

    def task(i):
        d = worker_dict()          # this worker's dictionary (raises what opening it raised)
        d[i] = i * i

    with Pool(4, initializer=open_in_worker, initargs=(d.name,)) as pool:
        pool.map(task, range(1000))

`multiprocessing.Pool` starts a new worker whenever one exits, and a worker
whose initializer raises exits at once. An initializer that cannot open the
dictionary (a cluster that is down, a wrong password, a missing map file) so
makes the pool start workers without end, each failing the same way, while
pool.map() waits forever. `open_in_worker` keeps the error instead of raising
it; `worker_dict()` raises it in the first task, and pool.map() raises it in
the parent: one clear error.
"""

from __future__ import annotations

from typing import Any

__all__ = ["open_in_worker", "worker_dict"]

_opened: Any = None
_error: BaseException | None = None


def open_in_worker(name: Any, **options: Any) -> None:
    """Pool initializer: ``open_dict(name, **options)`` for this worker, keeping any error for ``worker_dict()``."""
    global _opened, _error
    from fennowick.cluster import open_dict
    try:
        _opened, _error = open_dict(name, **options), None
    except Exception as e:  # noqa: BLE001 - raised again by worker_dict(), in a task
        _opened, _error = None, e


def worker_dict() -> Any:
    """The dictionary open_in_worker opened in this process; what it raised, raised again."""
    if _error is not None:
        raise _error
    if _opened is None:
        raise RuntimeError("worker_dict() before open_in_worker(): pass initializer=open_in_worker to the Pool")
    return _opened
