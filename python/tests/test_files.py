"""Files written whole: the new file complete, or the old one as it was."""

import errno
import os
import re

import pandas as pd
import plasmosim
import pytest
from plasmosim import _design, _evaluate, _files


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
