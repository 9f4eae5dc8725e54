"""The registry in the file is untrusted input. Each damaged field of a
closed map is refused at open with "map file is damaged: ...", called damaged
by `quillmap check` and `quillmap stat` (exit 1), and rebuilt by `quillmap
repair`, after which every entry is there; a field that nothing trusts any
more (the old registry lock) changes nothing. None of it may hang: every step
runs in a process of its own with a timeout."""

import json
import os
import struct
import subprocess
import sys

import pytest

from fennowick.quillmap import quillmap

from helpers import ARENA, SMALL, TESTS_DIR, child_env as env

STEP_TIMEOUT = 60
HEADER, SLOT = 256, 256


def run(args, **kw):
    return subprocess.run(args, env=env(), capture_output=True, text=True, timeout=STEP_TIMEOUT, cwd=TESTS_DIR, **kw)


def cli(*args):
    return run([sys.executable, "-m", "fennowick", *args])


def open_in_child(name):
    """Open the map, read every entry and len(); the outcome as text."""
    code = (f"from fennowick.quillmap import quillmap\n"
            f"try:\n"
            f"    d = quillmap(name={name!r})\n"
            f"    print(len(d), all(d[i] == str(i) for i in range(100)))\n"
            f"except Exception as e:\n"
            f"    print('error', type(e).__name__, e)\n")
    return run([sys.executable, "-c", code]).stdout.strip()


def registry(f):
    f.seek(ARENA + 57)
    return int.from_bytes(f.read(7), "little")


def put(f, off, fmt, value):
    f.seek(off)
    f.write(struct.pack(fmt, value))


def get(f, off, fmt):
    f.seek(off)
    return struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]


# (field, how to damage it): offsets from the registry's start.
USER = 24   # the map's words: bitmap, leader, leader_n, slots_used, clear_n, claims, reserve, reserve_lock
RECORD = 64  # a slot's record: count_delta, kind, bucket, count_before, delta_before, a[8], exp_state,
#              exp_before, exp_n, count_check
DAMAGE = {
    "signature": lambda f, r: put(f, r, "<Q", 0x0123456789ABCDEF),
    "slot count": lambda f, r: put(f, r + 8, "<I", 254),
    "slot size": lambda f, r: put(f, r + 12, "<I", 512),
    "slot state": lambda f, r: put(f, r + HEADER + 3 * SLOT, "<Q", 7),
    "slot generation": lambda f, r: put(f, r + HEADER + 3 * SLOT, "<Q", 1 << 63),
    "record kind": lambda f, r: put(f, r + HEADER + 0 * SLOT + RECORD + 8, "<Q", 9),
    "expansion state": lambda f, r: put(f, r + HEADER + 1 * SLOT + RECORD + 104, "<Q", 77),
    "entry count of a slot": lambda f, r: put(f, r + HEADER + RECORD, "<q",
                                             get(f, r + HEADER + RECORD, "<q") + (1 << 44)),
    "low byte of a slot's entry count": lambda f, r: put(f, r + HEADER + RECORD, "<B",
                                                       get(f, r + HEADER + RECORD, "<B") ^ 0x01),
    "count check word": lambda f, r: put(f, r + HEADER + RECORD + 128, "<Q", 12345),
    "count in a slot never used": lambda f, r: put(f, r + HEADER + 200 * SLOT + RECORD, "<q", 5),
    "slots used": lambda f, r: put(f, r + USER + 24, "<Q", 1000),
    "expansion leader": lambda f, r: put(f, r + USER + 8, "<Q", 999),
    "reserve word": lambda f, r: put(f, r + USER + 48, "<Q", (1 << 63) | 5),
    "reserve lock": lambda f, r: put(f, r + USER + 56, "<Q", 1 << 32 | 300),
}


@pytest.fixture
def closed_map():
    d = quillmap(**SMALL)
    for i in range(100):
        d[i] = str(i)
    name = d.name
    d.close()
    yield name
    os.unlink(name)


@pytest.mark.parametrize("field", list(DAMAGE))
def test_a_damaged_registry_field_is_refused_and_repaired(closed_map, field):
    name = closed_map
    with open(name, "r+b") as f:
        DAMAGE[field](f, registry(f))
    out = open_in_child(name)
    assert out.startswith("error RuntimeError map file is damaged: "), out
    for command in ("check", "stat"):
        r = cli(command, os.fsdecode(name))
        assert r.returncode == 1 and "damaged" in r.stdout, (command, r.stdout, r.stderr)
    r = cli("repair", os.fsdecode(name), "--json")
    result = json.loads(r.stdout)
    assert r.returncode == 0 and result["done"] and result["registry_rebuilt"], r.stdout
    assert open_in_child(name) == "100 True"
    r = cli("check", os.fsdecode(name))
    assert r.returncode == 0, r.stdout


def test_the_old_registry_lock_word_is_trusted_no_more(closed_map):
    name = closed_map
    with open(name, "r+b") as f:
        put(f, registry(f) + 16, "<Q", 0xDEADBEEF_12345677)   # once: every open waited on it for ever
    assert open_in_child(name) == "100 True"
    assert cli("check", os.fsdecode(name)).returncode == 0


def test_repair_refuses_to_rebuild_a_registry_while_a_view_is_attached(closed_map):
    name = closed_map
    holder = subprocess.Popen([sys.executable, "-c",
                               f"from fennowick.quillmap import quillmap\nimport time\n"
                               f"d = quillmap(name={name!r})\nprint('open', flush=True)\ntime.sleep(120)"],
                              env=env(), cwd=TESTS_DIR, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        with open(name, "r+b") as f:
            DAMAGE["signature"](f, registry(f))
        r = cli("repair", os.fsdecode(name))
        assert r.returncode == 3 and "views are attached" in r.stdout, r.stdout
    finally:
        holder.kill()
        holder.wait()
    r = cli("repair", os.fsdecode(name))
    assert r.returncode == 0, r.stdout
    assert open_in_child(name) == "100 True"


def test_a_count_damaged_while_the_map_is_open_makes_len_raise_not_lie(closed_map):
    d = quillmap(name=closed_map)
    with open(closed_map, "r+b") as f:
        r = registry(f)
        put(f, r + HEADER + RECORD, "<q", get(f, r + HEADER + RECORD, "<q") + (1 << 44))
    with pytest.raises(RuntimeError, match="map file is damaged"):
        len(d)
    d.close()


def test_random_flips_in_the_registry_give_a_right_len_or_damaged(closed_map):
    """1 to 4 random bytes of the registry header's own fields and of the
    first three slots flipped, 40 times over: each open either works with
    every entry and the right len(), or is refused as damaged; none hangs."""
    import random
    rng = random.Random(25)
    name = closed_map
    with open(name, "rb") as f:
        r = registry(f)
        pristine = f.read()
        f.seek(0)
        pristine = f.read()
    places = list(range(r, r + 88)) + list(range(r + HEADER, r + HEADER + 3 * SLOT))
    outcomes = {}
    for trial in range(40):
        with open(name, "r+b") as f:
            f.write(pristine)
            for at in rng.sample(places, rng.randint(1, 4)):
                f.seek(at)
                old = f.read(1)[0]
                f.seek(at)
                f.write(bytes([old ^ (1 << rng.randrange(8))]))
        out = open_in_child(name)
        ok = out == "100 True" or out.startswith("error RuntimeError map file is damaged: ")
        assert ok, (trial, out)
        outcomes[out.split(":")[0]] = outcomes.get(out.split(":")[0], 0) + 1
    with open(name, "r+b") as f:
        f.write(pristine)
    assert len(outcomes) == 2, outcomes   # both happen
