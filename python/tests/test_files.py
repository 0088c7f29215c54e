"""Files written whole: the new file complete, or the old one as it was."""

import errno
import os
import re
import signal
import socket
import stat
import threading
from pathlib import Path

import pandas as pd
import plasmosim
import pytest
from plasmosim import _config, _design, _evaluate, _files

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def _no_space(fd):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def test_a_whole_file_replaces_the_old_one_only_once_written(tmp_path, monkeypatch):
    f = tmp_path / "f.csv"
    for data, want in [("text é\n", "text é\n".encode()), (b"\x00bytes", b"\x00bytes")]:
        _files.write_atomic(f, data)
        assert f.read_bytes() == want
    monkeypatch.setattr(_files.os, "fsync", _no_space)
    with pytest.raises(plasmosim.OutputError, match="^" + re.escape(f"{f}: cannot write: No space left")):
        _files.write_atomic(f, "new")
    assert f.read_bytes() == b"\x00bytes"
    with pytest.raises(plasmosim.OutputError, match=re.escape("no/such/g.csv: cannot write")):
        _files.write_atomic(tmp_path / "no" / "such" / "g.csv", "x")
    assert os.listdir(tmp_path) == ["f.csv"], "no temporary is left behind"


def test_temporaries_are_named_as_the_engine_names_its_own(tmp_path):
    a, b = _files.temporary_path(tmp_path / "f.csv"), _files.temporary_path(tmp_path / "f.csv")
    assert a != b
    host, pid, n = a.name.removeprefix("f.csv.part-").rsplit("-", 2)
    assert "." not in host and int(pid) == os.getpid() and int(n, 16) > 0


# The two sweep files the package writes, each over an old one when writing fails.
SWEEP_WRITERS = {
    "design": lambda d: _design.write_sweep_file(d / "sweep.toml", d / "b.par", d / "t.csv", d / "out", [1, 2]),
    "batch": lambda d: _evaluate._write_batch(d, d / "b.par", pd.DataFrame({"Nmax": [1.5]}), [1, 2]),
}


@pytest.mark.parametrize("writer", SWEEP_WRITERS.values(), ids=SWEEP_WRITERS.keys())
def test_a_sweep_file_is_written_whole(writer, tmp_path, monkeypatch):
    writer(tmp_path)
    sweep = tmp_path / "sweep.toml"
    old = sweep.read_text()
    assert "seeds = [1, 2]" in old
    sweep.write_text("old sweep\n")
    monkeypatch.setattr(_files.os, "fsync", _no_space)
    with pytest.raises(plasmosim.OutputError, match=re.escape("sweep.toml: cannot write")):
        writer(tmp_path)
    assert sweep.read_text() == "old sweep\n"
    assert not [p for p in os.listdir(tmp_path) if ".part" in p]
    monkeypatch.undo()
    writer(tmp_path)
    assert sweep.read_text() == old


# ---- what is at the path: devices, FIFOs, sockets and links ----


@pytest.fixture
def deadline():
    """A write or read that waits for ever fails the test instead of hanging it."""

    def late(signum, frame):
        raise TimeoutError("waited for ever")

    old = signal.signal(signal.SIGALRM, late)
    signal.alarm(20)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


def _fifo(p):
    os.mkfifo(p)
    return p


def _device(p):
    if os.geteuid() != 0:
        pytest.skip("only root makes devices")
    os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    try:
        os.close(os.open(p, os.O_WRONLY))
    except OSError:
        pytest.skip("a file system without devices")
    return p


# What is at d/out before; the file that holds the data after (None: written
# in place); the kind of d/out after.
TARGETS = {
    "nothing": (lambda d: None, "out", stat.S_ISREG),
    "a file": (lambda d: (d / "out").write_text("old"), "out", stat.S_ISREG),
    "a link to a file": (
        lambda d: ((d / "real").write_text("old"), (d / "out").symlink_to("real")),
        "real",
        stat.S_ISLNK,
    ),
    "a link to nothing": (lambda d: (d / "out").symlink_to("sub/new"), "sub/new", stat.S_ISLNK),
    "a FIFO": (lambda d: _fifo(d / "out"), None, stat.S_ISFIFO),
    "a link to a FIFO": (lambda d: (_fifo(d / "sub" / "f"), (d / "out").symlink_to("sub/f")), None, stat.S_ISLNK),
    "a character device": (lambda d: _device(d / "out"), None, stat.S_ISCHR),
}


@pytest.mark.parametrize(("make", "holder", "kind"), TARGETS.values(), ids=TARGETS.keys())
def test_what_is_at_the_path_decides_how_it_is_written(make, holder, kind, tmp_path, deadline):
    (tmp_path / "sub").mkdir()
    make(tmp_path)
    out = tmp_path / "out"
    before = os.lstat(out) if os.path.lexists(out) else None
    got = {}
    reader = None
    if holder is None and os.path.exists(out) and stat.S_ISFIFO(os.stat(out).st_mode):
        reader = threading.Thread(target=lambda: got.setdefault("data", out.read_bytes()))
        reader.start()
    _files.write_atomic(out, "new")
    if reader:
        reader.join()
        assert got["data"] == b"new"
    after = os.lstat(out)
    assert kind(after.st_mode)
    if before is not None and not stat.S_ISREG(before.st_mode):
        assert after.st_ino == before.st_ino, "the same node, not replaced"
    if holder:
        assert (tmp_path / holder).read_text() == "new"
    assert not [p for p in tmp_path.rglob("*") if ".part-" in p.name]


def test_a_socket_is_refused_naming_it(tmp_path):
    out = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(out))
        with pytest.raises(plasmosim.OutputError, match="^" + re.escape(f"{out}: cannot write: a socket")):
            _files.write_atomic(out, "x")
        assert stat.S_ISSOCK(os.lstat(out).st_mode)


@pytest.mark.parametrize("planted_kind", ["link", "file"])
def test_something_planted_at_a_temporary_name_is_neither_followed_nor_removed(planted_kind, tmp_path, monkeypatch):
    victim = tmp_path / "victim"
    victim.write_text("precious")
    planted = tmp_path / "planted"
    if planted_kind == "link":
        planted.symlink_to(victim)
    else:
        planted.write_text("theirs")
    real = _files.temporary_path
    names = iter([planted])
    monkeypatch.setattr(_files, "temporary_path", lambda p: next(names, None) or real(p))
    _files.write_atomic(tmp_path / "f.csv", "data")
    assert (tmp_path / "f.csv").read_text() == "data"
    # Every name taken: the write fails, naming the file.
    monkeypatch.setattr(_files, "temporary_path", lambda p: planted)
    taken = "^" + re.escape(f"{tmp_path / 'f.csv'}: cannot write: File exists")
    with pytest.raises(plasmosim.OutputError, match=taken):
        _files.write_atomic(tmp_path / "f.csv", "more")
    assert victim.read_text() == "precious"
    assert planted.is_symlink() == (planted_kind == "link") and planted.read_text() in ("precious", "theirs")
    assert sorted(os.listdir(tmp_path)) == ["f.csv", "planted", "victim"]


# ---- inputs that are no regular files ----


@pytest.fixture
def held_fifo(tmp_path):
    """A FIFO whose writer (this process) stays open."""
    p = _fifo(tmp_path / "held")
    fd = os.open(p, os.O_RDWR)
    os.write(fd, b"hours,parasitaemia\n0,1\n")
    yield p
    os.close(fd)


def test_an_input_that_is_no_regular_file_is_refused_at_once(held_fifo, tmp_path, deadline):
    kinds = [(held_fifo, "a FIFO, not a regular file"), ("/dev/null", "a device or a socket, not a regular file")]
    for path, why in kinds:
        with pytest.raises(OSError, match=re.escape(why)):
            _files.read_input(path)
        with pytest.raises(plasmosim.ConfigError, match="^" + re.escape(f"observed: {path}: cannot be read: {why}")):
            plasmosim.read_observed(path)
        with pytest.raises(plasmosim.ConfigError, match="^" + re.escape(f"{path}: cannot be read: {why}")):
            _config.load_config(path)
    # The engine's reader: a parameter file, and a TOML base, that are FIFOs.
    toml = tmp_path / "on-fifo.toml"
    toml.write_text(f'base = "{held_fifo}"\n')
    for path in (held_fifo, toml):
        with pytest.raises(plasmosim.ParameterError, match=re.escape(f"{held_fifo}: is a FIFO, not a regular file")):
            plasmosim.Params.read(path)
    (tmp_path / "plain.csv").write_text("hours,parasitaemia\n0,1\n")
    assert _files.read_input(tmp_path / "plain.csv") == b"hours,parasitaemia\n0,1\n"


def test_a_design_table_is_never_a_device_or_a_fifo(tmp_path, deadline):
    fifo = _fifo(tmp_path / "design.csv")
    base = tmp_path / "b.par"
    base.write_text((EXAMPLES / "data" / "culture.par").read_text())
    cfg = tmp_path / "design.toml"
    cfg.write_text(
        f'base = "b.par"\nmethod = "lhs"\nn = 4\nseed = 1\nseeds = [0]\noutput = "{fifo}"\n'
        "[parameters]\nPinf0 = { bounds = [0.02, 0.2] }\n"
    )
    assert _design.main([str(cfg)]) == 2
    assert sorted(os.listdir(tmp_path)) == ["b.par", "design.csv", "design.toml"], "nothing beside the FIFO"
