"""Maps at the paths users choose: names as str, bytes or os.PathLike; making a
map at a path (exclusive, or open-or-create by racing processes); temporary
maps; errors that name the file and say what to do."""

import errno
import multiprocessing
import os
import pathlib
import pickle
import shutil
import stat
import tempfile

import pytest

import fennowick.quillmap as qm
from fennowick import open_dict
from fennowick.quillmap import quillmap
from helpers import SMALL, join_all


@pytest.mark.parametrize("kind", [bytes, str, pathlib.Path])
def test_a_name_may_be_str_bytes_or_a_path_and_name_stays_bytes(tmp_path, kind):
    where = tmp_path / "jobs.map"
    given = kind(os.fsencode(where)) if kind is bytes else kind(where)
    with quillmap(name=given, create=True, **SMALL) as d:
        d["k"] = 1
        assert d.name == os.fsencode(where) and type(d.name) is bytes
        assert d.path == str(where)
        for opener in (lambda: quillmap(name=given), lambda: open_dict(given), lambda: open_dict(name=given)):
            with opener() as e:
                assert e["k"] == 1 and e.name == d.name
    qm.unlink(given)
    assert not where.exists()


def test_bytes_given_is_kept_as_the_name_object(tmp_path):
    made = quillmap(name=os.fsencode(tmp_path / "m"), create=True, **SMALL)
    name = bytes(made.name)
    with quillmap(name=name) as d:
        assert d.name is name
    made.close()


def test_exclusive_create_refuses_an_existing_path_and_leaves_it_alone(tmp_path):
    where = tmp_path / "m"
    with quillmap(name=where, exclusive=True, **SMALL) as d:
        d[1] = "first"
        with pytest.raises(FileExistsError) as info:
            quillmap(name=where, exclusive=True, **SMALL)
        assert info.value.filename == str(where) and info.value.errno == errno.EEXIST
        assert any("already at" in n for n in info.value.__notes__)
        with quillmap(name=where, create=True, **SMALL) as e:  # open-or-create opens it
            assert e[1] == "first"
    # nothing left but the map: the fresh file it was laid out in is gone
    assert os.listdir(tmp_path) == ["m"]


def _open_or_create(where, start, out):
    start.wait(60)
    try:
        with quillmap(name=where, create=True, **SMALL) as d:
            d[os.getpid()] = len(d)    # every racer lands in the one map
            out.put(("ok", os.getpid()))
    except BaseException as e:          # noqa: BLE001 - reported to the parent
        out.put(("error", repr(e)))


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_racing_processes_open_or_create_one_map(tmp_path, method):
    ctx = multiprocessing.get_context(method)
    where = str(tmp_path / "raced.map")
    start, out = ctx.Event(), ctx.Queue()
    racers = [ctx.Process(target=_open_or_create, args=(where, start, out)) for _ in range(16)]
    for p in racers:
        p.start()
    start.set()
    results = [out.get(timeout=120) for _ in racers]
    assert join_all(racers) == [0] * 16
    assert [r for r in results if r[0] != "ok"] == []
    with quillmap(name=where) as d:
        assert sorted(d.keys()) == sorted(pid for _, pid in results)
    assert os.listdir(tmp_path) == ["raced.map"]


def test_temporary_maps_are_removed_by_their_creator_only(tmp_path):
    with quillmap(temporary=True, **SMALL) as d:
        path = d.path
        d["x"] = 1
        pid = os.fork()
        if pid == 0:            # a forked child's copy closing leaves the file alone
            d.close()
            os._exit(0 if os.path.exists(path) else 1)
        assert os.waitpid(pid, 0)[1] == 0
        with quillmap(name=d.name) as other:   # another view closing leaves it too
            assert other["x"] == 1
        assert os.path.exists(path)
    assert not os.path.exists(path)
    # at a chosen path, and when dropped without close()
    where = tmp_path / "t.map"
    d = quillmap(name=where, create=True, temporary=True, **SMALL)
    del d
    assert not where.exists()
    with pytest.raises(ValueError, match="temporary=True"):
        quillmap(name=where, temporary=True, **SMALL)


def test_a_temporary_map_renamed_meanwhile_is_left_where_it_went(tmp_path):
    d = quillmap(temporary=True, **SMALL)
    moved = tmp_path / "kept.map"
    os.rename(d.path, moved)
    d.close()
    assert moved.exists()


def test_a_missing_file_has_a_plain_class_its_old_name_its_path_and_advice(tmp_path):
    where = str(tmp_path / "absent.map")
    with pytest.raises(qm.MapFileNotFoundError) as info:
        quillmap(name=where)
    e = info.value
    assert isinstance(e, FileNotFoundError) and isinstance(e, RuntimeError)
    assert qm.MapFileNotFoundErrorRuntimeError is qm.MapFileNotFoundError
    assert str(e) == "file status wrong with errno: 2" and e.filename == where
    assert any(repr(where) in n and "create=True" in n for n in e.__notes__)
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is qm.MapFileNotFoundError and back.filename == where


@pytest.mark.parametrize("content, text", [
    (b"", "not a map file: too short for its headers"),
    (b"x" * 1_000_000, "not a map file: arena header signature missing"),
])
def test_a_file_that_is_no_map_is_named(tmp_path, content, text):
    where = tmp_path / "other"
    where.write_bytes(content)
    for call in (lambda: quillmap(name=where), lambda: quillmap(name=where, create=True, **SMALL)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value).endswith(text)
        assert info.value.filename == str(where)
        assert any(repr(str(where)) in n for n in info.value.__notes__), info.value.__notes__
    assert where.read_bytes() == content  # never laid out over


def _open_as_nobody(path, out):
    try:
        os.setgid(65534)
        os.setuid(65534)
        d = quillmap(name=path)
        try:
            d["k"] = 1
        except PermissionError as e:
            out.put((d.readonly, d[1], str(e)))
        else:
            out.put("a write went through")
    except BaseException as e:          # noqa: BLE001 - reported to the parent
        out.put(repr(e))


@pytest.fixture
def open_folder():
    """A folder every user may enter (pytest's own are the owner's only)."""
    folder = tempfile.mkdtemp(dir="/tmp")
    os.chmod(folder, 0o755)
    yield pathlib.Path(folder)
    shutil.rmtree(folder)


def test_a_file_this_user_may_only_read_opens_read_only_and_says_so(open_folder):
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    with quillmap(name=open_folder / "m", create=True, **SMALL) as d:
        d[1] = "one"
        os.chmod(d.path, 0o644)
        ctx = multiprocessing.get_context("fork")
        out = ctx.Queue()
        p = ctx.Process(target=_open_as_nobody, args=(d.path, out))
        p.start()
        got = out.get(timeout=60)
        assert join_all([p]) == [0]
    readonly, value, message = got
    assert (readonly, value) == (True, "one")
    assert "read-only" in message and "may not be written by this process" in message, message


@pytest.mark.parametrize("mode, umask, expected", [
    (None, 0o022, 0o600),   # the default: the owner only
    (0o644, 0o022, 0o644),
    (0o666, 0o022, 0o644),  # through the umask, as open(2) applies it
    (0o644, 0o077, 0o600),
    (0o660, 0o002, 0o660),
])
@pytest.mark.parametrize("named", [False, True])
def test_a_new_file_has_the_mode_asked_less_the_umask(tmp_path, mode, umask, expected, named):
    kwargs = {} if mode is None else {"mode": mode}
    if named:
        kwargs.update(name=tmp_path / "m", create=True)
    old = os.umask(umask)
    try:
        d = quillmap(**SMALL, **kwargs, temporary=True)
    finally:
        os.umask(old)
    with d:
        assert stat.S_IMODE(os.stat(d.path).st_mode) == expected


def _outcome_as_nobody(path, out):
    try:
        os.setgid(65534)
        os.setuid(65534)
        d = quillmap(name=path)
        out.put(("opened", d.readonly, d[1]))
    except PermissionError as e:
        out.put(("refused", isinstance(e, RuntimeError), str(e), e.errno, e.filename, e.__notes__))
    except BaseException as e:          # noqa: BLE001 - reported to the parent
        out.put(("other", repr(e)))


@pytest.mark.parametrize("mode", [None, 0o644])
def test_mode_decides_whether_another_user_may_open_the_map(open_folder, mode):
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    path = str(open_folder / "m")
    with quillmap(name=path, create=True, **SMALL, **({} if mode is None else {"mode": mode})) as d:
        d[1] = "one"
        ctx = multiprocessing.get_context("fork")
        out = ctx.Queue()
        p = ctx.Process(target=_outcome_as_nobody, args=(path, out))
        p.start()
        got = out.get(timeout=60)
        assert join_all([p]) == [0]
    if mode is not None:
        assert got == ("opened", True, "one")
        return
    assert got == ("refused", True, "permission denied: this process may neither write nor read the map file",
                   errno.EACCES, path,
                   [f"this user may neither write nor read {path!r}: its owner can let others read it (make it "
                    "with quillmap(..., mode=0o644), or chmod it), and they open it with readonly=True"])


def test_two_lambdas_are_told_apart_and_the_same_one_is_not():
    first = lambda k: hash(k) & 0xff     # noqa: E731
    second = lambda k: len(repr(k))      # noqa: E731
    with quillmap(hash_function=first, **SMALL) as d:
        with pytest.raises(ValueError, match="was created with hash function"):
            quillmap(name=d.name, hash_function=second)
        quillmap(name=d.name, hash_function=first).close()


SPAWN_TRAP = """
import multiprocessing as mp
from fennowick.quillmap import quillmap

d = quillmap(size=1 << 24, bucket_chunk_size_exponent=4)

def work(i):
    return len(d)

if __name__ == "__main__":
    d[1] = 1
    with mp.get_context("spawn").Pool(2) as pool:
        print(pool.map(work, range(4)))
"""


def test_a_map_made_at_module_level_in_spawned_workers_is_warned_of(tmp_path):
    import subprocess
    import sys
    from helpers import PACKAGE_PARENT
    (tmp_path / "prog.py").write_text(SPAWN_TRAP)
    maps = tmp_path / "maps"
    maps.mkdir()
    r = subprocess.run([sys.executable, "prog.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, TMPDIR=str(maps), PYTHONPATH=PACKAGE_PARENT))
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[0, 0, 0, 0]"      # the trap itself: the workers see maps of their own
    warnings = [line for line in r.stderr.splitlines() if "RuntimeWarning" in line]
    assert 1 <= len(warnings) <= 2 and all('if __name__ == "__main__"' in w for w in warnings), r.stderr
    # the parent made its map at the top level too, and is not warned: only spawned workers are
    assert len(os.listdir(maps)) == 1 + len(warnings)
