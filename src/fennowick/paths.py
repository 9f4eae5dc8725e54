"""Where a map made without a name puts its file.

The core decides it (``shm/region.cpp``, ``temporary_directory``): the first
of ``$TMPDIR``, ``/dev/shm``, ``$TEMP``, ``$TMP``, ``/tmp``, ``/var/tmp`` and
``/usr/tmp`` that is a directory this process may write and enter, with its
symbolic links resolved, else the working directory. TMPDIR wins when set;
otherwise the memory file system, because a map's pages are memory that
processes share and on a disk the kernel would write them back while the
processes work. The command line (``quillmap ls``) and the benchmarks ask
here, so that they look where the maps are.

The core decides, once per process (when it is first asked); this module
only asks it, so that the rule is written in one place.
"""

from __future__ import annotations

from fennowick.quillmap import map_directory as _core_map_directory

__all__ = ["map_directory"]


def map_directory() -> str:
    """The directory in which a new map without a name gets its file: the
    first writable directory of $TMPDIR, /dev/shm, $TEMP, $TMP, /tmp,
    /var/tmp and /usr/tmp, as an absolute path without symbolic links; the
    working directory when there is none. The core's own answer."""
    return _core_map_directory()
