"""d.lock(key): its timeout through every way of taking the lock while another
process holds it, and a second acquisition by the thread that holds it.

Every attempt that could wait runs in a child interpreter with a deadline, so
that a wait that ignores its timeout fails the test instead of hanging it."""

import textwrap

import pytest

from fennowick.quillmap import quillmap
from helpers import SMALL, run_python

# Generous: an attempt waits well under a second; only a hang comes near it.
DEADLINE = 60

ATTEMPT = """
import threading
from fennowick.quillmap import quillmap
d = quillmap(name={name!r})

def attempt():
{how}

try:
    print(repr(attempt()))
except (TimeoutError, RuntimeError) as e:
    print(type(e).__name__ + ": " + str(e))
"""


def attempt(name, how):
    """What `how` (the body of a function of d) returns or raises, run in a
    child interpreter under a deadline."""
    r = run_python(ATTEMPT.format(name=name, how=textwrap.indent(how, "    ")), timeout=DEADLINE)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.strip()


NOT_WITHIN = "TimeoutError: key 'job' not locked within 0.3 s: another holder has it"

# (how the lock is taken, outcome while another process holds it, outcome when it is free)
WAYS = [
    ("with d.lock('job', timeout=0.3):\n    return 'inside'", NOT_WITHIN, "'inside'"),
    ("return d.lock('job').acquire(timeout=0.3)", "False", "True"),
    ("return d.lock('job', timeout=0.3).acquire()", "False", "True"),
    ("return d.lock('job', timeout=30).acquire(timeout=0.3)", "False", "True"),   # the call's own wins
    ("return d.lock('job').acquire(blocking=False)", "False", "True"),
    ("return d.lock('job', timeout=30).acquire(blocking=False)", "False", "True"),
    ("return d.lock('job', timeout=0.3).acquire(True, 0.3)", "False", "True"),
]


@pytest.mark.parametrize("how, held, free", WAYS, ids=[w[0].split("\n")[0] for w in WAYS])
def test_every_way_of_taking_the_lock_keeps_its_timeout(how, held, free):
    d = quillmap(**SMALL)
    with d.lock("job"):   # this process holds it; the attempt is another's
        assert attempt(d.name, how) == held
    assert attempt(d.name, how) == free
    d.close()


HOLDS = "RuntimeError: this thread already holds the lock of key 'job' (the lock is not reentrant)"

# The second acquisition by the holding thread, through another lock object:
# waiting would be waiting for itself.
AGAIN = [
    ("with d.lock('job'):\n    with d.lock('job', timeout=0.3):\n        return 'inside'", HOLDS),
    ("with d.lock('job'):\n    return d.lock('job').acquire()", HOLDS),
    ("with d.lock('job'):\n    return d.lock('job').acquire(timeout=0.3)", HOLDS),
    ("with d.lock('job'):\n    return d.lock('job', timeout=0.3).acquire()", HOLDS),
    # a second map object on the same file: the same key's lock
    ("e = quillmap(name=d.name)\nwith d.lock('job'):\n    return e.lock('job').acquire()", HOLDS),
    # never waits: False, as threading.Lock
    ("with d.lock('job'):\n    return d.lock('job').acquire(blocking=False)", "False"),
    # the same object: its own message
    ("lk = d.lock('job')\nwith lk:\n    return lk.acquire()",
     "RuntimeError: this lock object already holds its key's lock (the lock is not reentrant)"),
    # another thread of the holding process waits, and is told of another holder
    ("with d.lock('job'):\n    out = []\n    t = threading.Thread(target=lambda: out.append(d.lock('job').acquire(timeout=0.3)))\n"
     "    t.start()\n    t.join(30)\n    return out", "[False]"),
    # released: taken again
    ("with d.lock('job'):\n    pass\nwith d.lock('job', timeout=0.3):\n    return 'again'", "'again'"),
]


@pytest.mark.parametrize("how, outcome", AGAIN, ids=range(len(AGAIN)))
def test_the_holding_thread_is_told_it_holds_the_lock(how, outcome):
    d = quillmap(**SMALL)
    assert attempt(d.name, how) == outcome
    d.close()
