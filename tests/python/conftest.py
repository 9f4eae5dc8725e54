"""Shared fixtures for the Python tests.

The dictionary API has two backends, a map file (quillmap) and a namespace of
a Redis Cluster (ClusterMap); a test of what both promise takes `either` (a
fresh empty dictionary of each backend) or `new_dict` (a maker of them, for
options), and so runs once per backend. The cluster's cases use the
session's cluster (redis_cluster.py) and are skipped where redis-py or
redis-server is missing.

Backing files outlive every process, so the whole session runs with TMPDIR
pointing at a private directory that is removed at the end. It is set at
import, before any map exists: the core reads the temporary directory once
per process, and child processes inherit the environment.
"""

import os
import shutil
import tempfile
import uuid

import pytest

pytest_plugins = ["redis_cluster"]  # the session's Redis Cluster, started on first use

_SESSION_TMP = tempfile.mkdtemp(prefix="quillmap-tests-")
os.environ["TMPDIR"] = _SESSION_TMP

import fennowick.quillmap as qm  # noqa: E402

from helpers import SMALL  # noqa: E402


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_SESSION_TMP, ignore_errors=True)


@pytest.fixture
def small():
    """A fresh small map, closed at the end of the test."""
    d = qm.quillmap(**SMALL)
    yield d
    d.__del__()


BACKENDS = ["quillmap", "cluster"]


@pytest.fixture(params=BACKENDS)
def backend(request):
    """The name of a backend; the cluster one brings the session's cluster up."""
    if request.param == "cluster":
        request.getfixturevalue("redis_cluster")
    return request.param


@pytest.fixture
def new_dict(backend, request):
    """new_dict(**options): a fresh empty dictionary of the backend (a small map
    file, or a new namespace of the session's cluster), removed at the end."""
    made = []

    def make(**options):
        if backend == "quillmap":
            d = qm.quillmap(**SMALL, **options)
        else:
            from fennowick.cluster import ClusterMap
            url = request.getfixturevalue("redis_cluster").url
            d = ClusterMap(url, namespace="t-" + uuid.uuid4().hex[:12], **options)
        made.append(d)
        return d

    yield make
    for d in made:
        _dispose(d)


def _dispose(d):
    """Removes a dictionary's entries and file or namespace, closed or not."""
    from fennowick import open_dict

    try:
        if d.closed:   # a closed object unlinks no more; open it again (this process knows the password)
            d = open_dict(name=d.name)
        d.unlink()
    except FileNotFoundError:
        pass           # a map file that the test removed itself
    d.close()


@pytest.fixture
def either(new_dict):
    """A fresh empty dictionary of each backend."""
    return new_dict()
