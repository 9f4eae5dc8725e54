"""A map whose arena is full still replaces a value by one that is no
larger: the new value is built in the map's reserve, which takes the old
value's chunks in exchange (crash points of this path: tests/crash)."""

import os

import pytest

from fennowick.quillmap import quillmap


def fill(d, size):
    """Insert until the arena refuses; returns the keys stored."""
    keys = []
    with pytest.raises(RuntimeError) as e:
        for i in range(1 << 20):
            d[i] = "v%06d" % i + "x" * size
            keys.append(i)
    return keys, e.value


@pytest.fixture
def full():
    d = quillmap(size=1 << 20, bucket_chunk_size_exponent=4)
    keys, _ = fill(d, 100)
    # Views that close give their caches back: fill again from a new view
    # until even a fresh one finds no room.
    for _ in range(20):
        e = quillmap(name=d.name)
        more = []
        try:
            for i in range(len(keys), len(keys) + 100000):
                e[i] = "v%06d" % i + "x" * 100
                more.append(i)
        except RuntimeError:
            pass
        e.close()
        keys += more
        if not more:
            break
    yield d, keys
    d.unlink()
    d.close()


def test_a_full_map_replaces_by_values_no_larger(full):
    d, keys = full
    n = len(d)
    with pytest.raises(RuntimeError) as e:
        d[-1] = "new"
    # The type and text callers of the format expect, and a note saying
    # which map is full and what to do.
    assert str(e.value) == "Cannot allocate memory" and not isinstance(e.value, OSError)
    (note,) = e.value.__notes__
    assert os.fsdecode(d.name) in note and "is full" in note and "quillmap(size=" in note
    for i in keys[:50]:
        d[i] = "w%06d" % i + "y" * 100      # the same size
    for i in keys[50:60]:
        d[i] = "s%06d" % i                  # smaller
    assert len(d) == n
    assert all(d[i] == "w%06d" % i + "y" * 100 for i in keys[:50])
    assert all(d[i] == "s%06d" % i for i in keys[50:60])
    assert all(d[i] == "v%06d" % i + "x" * 100 for i in keys[60:])
    with pytest.raises(RuntimeError):
        d[keys[70]] = "z" * 5000          # larger: no room, and the old value stays
    assert d[keys[70]] == "v%06d" % keys[70] + "x" * 100
    # Another process replaces too (its own view, the same reserve).
    e = quillmap(name=d.name)
    for i in keys[:50]:
        e[i] = "e%06d" % i + "z" * 100
    e.close()
    assert all(d[i] == "e%06d" % i + "z" * 100 for i in keys[:50])
