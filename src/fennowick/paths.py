"""Where a map made without a name puts its file.

The core decides it (``shm/region.cpp``, ``temporary_directory``): the first
of ``$TMPDIR``, ``/dev/shm``, ``$TEMP``, ``$TMP``, ``/tmp``, ``/var/tmp`` and
``/usr/tmp`` that is a directory this process may write and enter, with its
symbolic links resolved, else the working directory. TMPDIR wins when set;
otherwise the memory file system, because a map's pages are memory that
processes share and on a disk the kernel would write them back while the
processes work. The command line (``quillmap ls``) and the benchmarks ask
here, so that they look where the maps are.

The core reads the environment once per process, when it first makes a map
without a name; ``map_directory()`` reads it at every call. The two differ
only in a process that changes TMPDIR after its first such map.
"""

from __future__ import annotations

import os

__all__ = ["map_directory"]

_FIXED_CANDIDATES = ("/tmp", "/var/tmp", "/usr/tmp")


def map_directory() -> str:
    """The directory in which a new map without a name gets its file: the
    first writable directory of $TMPDIR, /dev/shm, $TEMP, $TMP, /tmp,
    /var/tmp and /usr/tmp, as an absolute path without symbolic links; the
    working directory when there is none."""
    env = os.environ
    for candidate in (env.get("TMPDIR"), "/dev/shm", env.get("TEMP"), env.get("TMP"), *_FIXED_CANDIDATES):
        if candidate and os.path.isdir(candidate) and os.access(candidate, os.W_OK | os.X_OK):
            return os.path.realpath(candidate)
    return os.getcwd()
