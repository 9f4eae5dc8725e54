"""The errors of the cluster backend, and how a redis-py error becomes one of them."""

from __future__ import annotations

from typing import Any

# What a node says when it refuses a client's credentials, or has none.
AUTH_TEXTS = ("NOAUTH", "WRONGPASS", "invalid username-password pair", "must be called with the client already "
              "authenticated", "Authentication required", "NOPERM")


class ClusterError(ConnectionError):
    """The cluster could not do what was asked (base of this module's errors)."""


class ClusterUnavailable(ClusterError):
    """No answer from the cluster, or no working master for a key, within the time allowed."""


class ClusterAuthError(ClusterError, PermissionError):
    """The cluster refused the credentials."""


class NotReplicated(ClusterError):
    """A write was applied on its master but fewer replicas than asked confirmed it in
    time (or the master stepped down meanwhile): it may be lost in a failover."""


# They are fennowick.cluster's errors: that is where users import them from, and
# where a pickled one is found again.
for _cls in (ClusterError, ClusterUnavailable, ClusterAuthError, NotReplicated):
    _cls.__module__ = "fennowick.cluster"
del _cls


def translate(errors: Any, where: str, e: BaseException) -> BaseException:
    """The error of this module that `e` (raised by redis-py, whose exceptions are
    `errors`) means, for the cluster at `where` (a URL without password); `e`
    itself when it is none of the cluster's doing."""
    x = errors
    auth = (x.AuthenticationError, x.AuthorizationError, x.NoPermissionError, x.AuthenticationWrongNumberOfArgsError)
    cause: BaseException | None = e
    seen: set[int] = set()
    while cause is not None and id(cause) not in seen:  # the cluster client wraps what a node said
        seen.add(id(cause))
        text = str(cause)
        if isinstance(cause, auth) or any(s in text for s in AUTH_TEXTS):
            return ClusterAuthError(f"the cluster at {where} refused the credentials: {e}")
        cause = cause.__cause__ or cause.__context__
    if isinstance(e, (x.ConnectionError, x.TimeoutError, x.ClusterError, x.RedisClusterException,
                      x.TryAgainError, x.AskError, x.ReadOnlyError, OSError)):
        return ClusterUnavailable(f"the cluster at {where} did not answer: {e}")
    if isinstance(e, x.RedisError):
        return ClusterError(f"the cluster at {where} refused a command: {e}")
    return e
