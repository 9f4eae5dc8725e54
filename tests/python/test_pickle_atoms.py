"""Atoms (None, bool, int, float, str, bytes) are pickled and unpickled
natively when the serializer is pickle: the stored bytes must be exactly
pickle's, in both directions, and anything the native reader does not take
must reach pickle.loads unchanged.

The native way is taken only while pickle.dumps and pickle.loads are the C
pickler's own functions, so rebinding them in the pickle module (as the
`raw` fixture does) turns it off: that is how these tests see the stored
bytes and store bytes of their own.
"""

import math
import pickle

import _pickle
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import fennowick.quillmap as qm
from fennowick.quillmap import quillmap
from helpers import SMALL


def test_the_native_way_is_on_for_this_interpreters_pickle():
    # Off only when the bytes made here differ from the pickler's for some
    # probe at import: then every test below passes without testing anything.
    assert qm._native_pickle is True


class Raw(bytes):
    """Bytes the patched dumps stores as they are (a hand-made pickle)."""


@pytest.fixture(scope="module")
def d():
    m = quillmap(**SMALL)
    yield m
    m.__del__()


@pytest.fixture
def raw(monkeypatch):
    """Switches pickle to the general way: keys and values pickled by the same
    pickler, Raw values stored as given, values read back as stored bytes."""

    def patch():
        monkeypatch.setattr(pickle, "dumps", lambda o: bytes(o) if type(o) is Raw else _pickle.dumps(o))
        monkeypatch.setattr(pickle, "loads", lambda b: b)

    yield patch
    monkeypatch.undo()


def same(a, b):
    """Equal as pickle sees them: the same type and the same pickle (nan and -0.0 included)."""
    return type(a) is type(b) and pickle.dumps(a) == pickle.dumps(b)


BOUNDARY_INTS = [0, 255, 256, 65535, 65536, -1, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1,
                 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**200]
atoms = st.one_of(
    st.none(), st.booleans(), st.sampled_from(BOUNDARY_INTS), st.integers(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(), st.text(alphabet=st.characters(codec=None, categories=["Cs", "Lo", "Ll"]), max_size=4),
    st.binary(max_size=300), st.binary(min_size=8100, max_size=8300),
    st.sampled_from(["x" * 8192, "x" * 8193, "é" * 4097, b"\x94", bytearray(b"ab"), (1, "a"), [2], {"k": 3.5}]),
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(key=atoms, value=atoms)
@example(key="\ud800", value="\udfff")
@example(key=True, value=1)  # a bool and an int are different keys and different values
def test_stored_bytes_are_picklers_own_both_ways(d, raw, key, value):
    try:
        hash(key)
    except TypeError:
        key = repr(key)
    # Stored natively: the general way finds the key and reads pickle's bytes.
    d[key] = value
    got = d.get(key)
    assert got[0] and same(got[1], value)
    raw()
    assert d.get(key) == [True, _pickle.dumps(value)]
    # Stored the general way: read back natively.
    d[key] = value
    pickle.dumps, pickle.loads = _pickle.dumps, _pickle.loads
    got = d.get(key)
    assert got[0] and same(got[1], value)
    assert same(d.get_many([key])[0][1], value) and any(same(k, key) for k in d.keys())
    del d[key]


HAND_MADE = [
    b"\x80\x02K\x07.",                        # an older protocol, no frame
    b"\x80\x05\x95\x03\x00\x00\x00\x00\x00\x00\x00K\x07.",   # framed although short
    b"\x80\x04\x8c\x03abc.",                  # no MEMOIZE
    b"\x80\x04\x8c\x03abc\x94\x94.",          # two
    b"\x80\x04C\x01\x94.",                    # a payload that looks like MEMOIZE
    b"\x80\x04N\x94.",
    b"\x80\x04\x8a\x00.",                     # LONG1 of no bytes: 0
    b"\x80\x04\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x00\x01.",  # wider than 64 bits
    b"\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00\x8c\x01a.",  # frame longer than the rest
    b"\x80\x04\x95\x03\x00\x00\x00\x00\x00\x00\x00\x8c\x01a\x94.",  # shorter
    b"\x80\x04K\x07.junk",                    # bytes after STOP
    b"\x80\x04K\x07",                         # no STOP
    b"\x80\x04\x8c\x05ab.",                   # a length past the end
    b"\x80\x04X\xff\xff\xff\xffab.",
    b"\x80\x04\x8c\x02\xff\xfe\x94.",         # not UTF-8
    b"\x80\x04\x8c\x03\xed\xa0\x80\x94.",     # a lone surrogate, as pickle writes it
    b"\x80\x06K\x07.",                        # a protocol pickle does not know
    b"\x80\x04G\x7f\xf8\x00\x00\x00\x00\x00\x00.",
    b"\x80\x04\x88\x89.",                     # two atoms
    b"",
    b"not a pickle",
]


@pytest.mark.parametrize("stored", HAND_MADE)
def test_bytes_the_native_reader_declines_reach_pickle_loads(d, raw, stored):
    # Whatever is stored, get gives what pickle.loads gives, or raises what it raises.
    raw()
    d["v"] = Raw(stored)
    pickle.dumps, pickle.loads = _pickle.dumps, _pickle.loads
    try:
        expected = _pickle.loads(stored)
    except Exception as e:  # noqa: BLE001: the type is what is compared
        with pytest.raises(type(e)):
            d.get("v")
        with pytest.raises(type(e)):
            dict(d.items())
    else:
        got = d.get("v")
        assert got[0] and (same(got[1], expected) or (math.isnan(expected) and math.isnan(got[1])))
    del d["v"]


def test_a_rebound_pickle_is_called(d, monkeypatch):
    # The native way stands aside as soon as pickle's functions are rebound.
    calls = []
    monkeypatch.setattr(pickle, "loads", lambda b: calls.append(b) or "from loads")
    monkeypatch.setattr(pickle, "dumps", lambda o: calls.append(o) or _pickle.dumps(o))
    d[1] = "one"
    assert d[1] == "from loads" and calls == [1, "one", 1, _pickle.dumps("one")]
