"""The cluster client's connection: the URL and its password, the commands sent
to the master of a bucket's slot, pipelines per master, WAIT for replicas, and
the retries while the cluster reorganizes (a failover, a slot moved)."""

from __future__ import annotations

import time
from typing import Any, Callable
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

from fennowick.cluster.errors import ClusterUnavailable, NotReplicated, translate


def redis_module():
    try:
        import redis
        import redis.cluster
    except ImportError as e:  # pragma: no cover - depends on the installation
        raise ImportError("ClusterMap needs redis-py: pip install 'fennowick[cluster]'") from e
    return redis


def split_name(url: str) -> tuple[str, str | None]:
    """A URL without its `namespace` query parameter, and that parameter."""
    parts = urlsplit(url)
    query = parse_qsl(parts.query, keep_blank_values=True)
    namespace = None
    rest = []
    for k, v in query:
        if k == "namespace":
            namespace = v
        else:
            rest.append((k, v))
    return urlunsplit(parts._replace(query=urlencode(rest))), namespace


def public(url: str) -> str:
    """The URL without its password."""
    parts = urlsplit(url)
    if parts.password is None:
        return url
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    netloc = (f"{parts.username}@" if parts.username else "") + host + (f":{parts.port}" if parts.port else "")
    return urlunsplit(parts._replace(netloc=netloc))


class Connection:
    """The plumbing of ClusterMap: set by its constructor are `_url` (with the
    password), `_rc` (the cluster client), `_errors` (redis-py's exceptions),
    `_wait`/`_wait_ms` (WAIT's replicas and time), `_retry_for`, `_closed`."""

    _url: str
    _rc: Any
    _errors: Any
    _wait: int
    _wait_ms: int
    _timeout: float
    _retry_for: float
    _closed: bool

    def _connect(self, base: str, wait_timeout: float) -> None:
        redis = redis_module()
        self._errors = redis.exceptions
        try:
            self._rc = redis.cluster.RedisCluster.from_url(
                base, socket_timeout=self._timeout + wait_timeout, socket_connect_timeout=self._timeout,
                retry=redis.retry.Retry(redis.backoff.NoBackoff(), 0), require_full_coverage=False)
        except Exception as e:
            raise self._translate(e) from e

    def _translate(self, e: BaseException) -> BaseException:
        return translate(self._errors, public(self._url), e)

    def _check(self) -> None:
        if self._closed:
            raise ValueError("operation on a closed ClusterMap")

    def _run(self, step: Callable[[], Any]) -> Any:
        """step(), again while the cluster reorganizes, for at most retry_for seconds."""
        self._check()
        deadline = time.monotonic() + self._retry_for
        pause = 0.02
        while True:
            try:
                return step()
            except NotReplicated:
                raise
            except Exception as e:
                error = self._translate(e)
                if not isinstance(error, ClusterUnavailable) or time.monotonic() + pause > deadline:
                    if error is e:
                        raise
                    raise error from e
            self._refresh()
            time.sleep(pause)
            pause = min(pause * 2, 0.5)

    def _refresh(self) -> None:
        try:
            self._rc.nodes_manager.initialize()
        except Exception:
            pass  # the next attempt says what is wrong

    def _node_client(self, key: bytes):
        return self._rc.get_node_from_key(key).redis_connection

    def _single(self, key: bytes, *args: Any) -> Any:
        """One command on a bucket, sent straight to the master of its slot (half the
        client-side time of the cluster client's routing). A redirect (the slot
        moved or is moving) goes through the cluster client, which follows it and
        learns the new layout."""
        def step():
            try:
                return self._node_client(key).execute_command(*args)
            except self._errors.AskError:  # MovedError too
                return self._rc.execute_command(*args)
        return self._run(step)

    def _command(self, key: bytes, *args: Any) -> Any:
        """One write on a bucket, followed by WAIT on the same connection when asked."""
        if not self._wait:
            return self._single(key, *args)

        def step():
            p = self._node_client(key).pipeline(transaction=False)
            p.execute_command(*args)
            p.execute_command("WAIT", self._wait, self._wait_ms)
            (result,), acked = self._waited(p.execute(raise_on_error=False))
            return result, acked

        result, acked = self._run(step)
        self._confirm(acked)
        return result

    @staticmethod
    def _waited(out: list[Any]) -> tuple[list[Any], int]:
        """The replies of a pipeline that ends with WAIT: those of its commands (raising the
        first error among them) and the number of replicas that confirmed. A master that
        steps down to replica while waiting (its replica took over) ends the WAIT with
        UNBLOCKED: no replica confirmed, and the write is lost with the old master's data."""
        *results, acked = out
        for r in results:
            if isinstance(r, Exception):
                raise r
        if isinstance(acked, Exception):
            if "UNBLOCKED" not in str(acked):
                raise acked
            acked = 0
        return results, int(acked)

    def _confirm(self, acked: int) -> None:
        if acked < self._wait:
            raise NotReplicated(f"{acked} of {self._wait} replicas confirmed the write within {self._wait_ms} ms")

    def _grouped(self, commands: list[tuple[bytes, tuple]], write: bool) -> list[Any]:
        """Commands on buckets, pipelined per master; their results in order."""
        results: list[Any] = [None] * len(commands)
        pending = list(range(len(commands)))

        short: list[int] = []

        def step() -> None:
            groups: dict[str, tuple[Any, list[int]]] = {}
            for i in pending:
                node = self._rc.get_node_from_key(commands[i][0])
                if node.name not in groups:
                    groups[node.name] = (node.redis_connection, [])
                groups[node.name][1].append(i)
            for client, idx in groups.values():
                p = client.pipeline(transaction=False)
                for i in idx:
                    p.execute_command(*commands[i][1])
                if write and self._wait:
                    p.execute_command("WAIT", self._wait, self._wait_ms)
                    out, acked = self._waited(p.execute(raise_on_error=False))
                    short.append(acked)
                else:
                    out = p.execute()
                for i, r in zip(idx, out):
                    results[i] = r
                done = set(idx)
                pending[:] = [i for i in pending if i not in done]

        self._run(step)
        if short:
            self._confirm(min(short))  # every group was sent; then say whether one fell short
        return results
