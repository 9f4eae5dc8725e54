"""A map whose arena is full still replaces a value by one that is no
larger: the new value is built in the map's reserve, which takes the old
value's chunks in exchange (crash points of this path: tests/crash). Every
way of storing says so as it does on a map with room, and removes still
remove."""

import os

import pytest

from fennowick.quillmap import quillmap

# What the fixture stores before it fills the map, for the operations below.
BEFORE = {"int": 10, "float": 1.5, "text": "t" * 100, "other": "o" * 100}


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
    d.update(BEFORE)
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
    # The last chunks: a view that keeps what it took (open until the end)
    # adds small entries until a hundred in a row fail, some of them only
    # for want of a node. Then a fresh view finds not one chunk.
    last = quillmap(name=d.name)
    failed, i = 0, len(keys)
    while failed < 100:
        try:
            last[i] = None
            failed = 0
        except RuntimeError:
            failed += 1
        i += 1
    yield d, keys
    last.close()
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


def set_item(m, k, v):
    m[k] = v


def del_item(m, k):
    del m[k]


NEW = "n" * 100
# (name, operation on a fresh view, what it returns, the changes it makes to
# BEFORE: a value, or None for a key that is gone). A fresh view has nothing
# in its caches, so each store that succeeds is built in the reserve.
CASES = [
    ("setitem", lambda m: set_item(m, "text", NEW), None, {"text": NEW}),
    ("setitem smaller", lambda m: set_item(m, "text", "s"), None, {"text": "s"}),
    ("update", lambda m: m.update({"text": NEW}), None, {"text": NEW}),
    ("insert", lambda m: m.insert("text", NEW), 1, {"text": NEW}),
    ("compare_and_set", lambda m: m.compare_and_set("text", "t" * 100, NEW), True, {"text": NEW}),
    ("compare_and_set smaller", lambda m: m.compare_and_set("text", "t" * 100, ""), True, {"text": ""}),
    ("compare_and_set another value", lambda m: m.compare_and_set("text", "o" * 100, NEW), False, {}),
    ("replace", lambda m: m.replace("text", NEW), True, {"text": NEW}),
    ("replace absent", lambda m: m.replace("absent", NEW), False, {}),
    ("add present", lambda m: m.add("text", NEW), False, {}),
    ("increment int", lambda m: m.increment("int", 5), 15, {"int": 15}),
    ("increment int by default", lambda m: m.increment("int"), 11, {"int": 11}),
    ("increment float", lambda m: m.increment("float", 1.0), 2.5, {"float": 2.5}),
    ("increment_many", lambda m: m.increment_many(["int", "float", "int"]), [11, 2.5, 12],
     {"int": 12, "float": 2.5}),
    ("transform", lambda m: m.transform("text", str.upper), "T" * 100, {"text": "T" * 100}),
    ("setdefault present", lambda m: m.setdefault("text", NEW), "t" * 100, {}),
    ("pop", lambda m: m.pop("text"), "t" * 100, {"text": None}),
    ("pop absent", lambda m: m.pop("absent", "dflt"), "dflt", {}),
    ("delitem", lambda m: del_item(m, "text"), None, {"text": None}),
    ("remove", lambda m: m.remove("text"), 1, {"text": None}),
]


@pytest.mark.timeout(60)  # a store that says it did not store made increment loop for ever
@pytest.mark.parametrize("op, returns, changes", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_write_on_a_full_map_says_what_it_did(full, op, returns, changes):
    d, keys = full
    n = len(d)
    e = quillmap(name=d.name)
    try:
        assert op(e) == returns
    finally:
        e.close()
    expected = {k: v for k, v in {**BEFORE, **changes}.items() if v is not None}
    assert {k: d.get_value(k, "gone") for k in BEFORE} == {k: expected.get(k, "gone") for k in BEFORE}
    assert "absent" not in d
    assert len(d) == n - sum(v is None for v in changes.values())
    assert all(d[i] == "v%06d" % i + "x" * 100 for i in keys[:100])
