"""Damaged files handed to the Python tools: each is refused with the package's own exception.

The cases are the findings of the fuzz targets fuzz/python/py_design.py and
fuzz/python/py_observed.py, and their neighbours.
"""

import plasmosim
import pytest
from conftest import SMALL
from plasmosim import ParameterError
from plasmosim._runs import _plan


@pytest.mark.parametrize(
    ("data", "line", "name", "words"),
    [
        (b"", None, None, "not a design table"),
        (b"\n\n", None, None, "not a design table"),
        (b'Pinf0\n"0.1\n', None, None, "not a design table"),
        (b"\xff\xfe\n", None, None, "not a design table"),
        (b"Pinf0\n\n\n", None, None, "no rows"),
        (b"Pinf0,Pinf0\n1,2\n", 1, "Pinf0", "appears twice"),
        (b"Nope\n1\n", 2, "Nope", "no parameter of that name"),
        (b"Kmix\nabc\n", 2, "Kmix", "expected an int, got str"),
        (b"Kmix\nTrue\n", 2, "Kmix", "expected an int, got bool"),
        (b"Kmix\n1.5\n", 2, "Kmix", "integer parameter"),
        # A row left short after a blank line: its own line, not "got 1.0"
        # (pandas reads the column as floats once it holds a gap).
        (b"Pinf0,Kmix\n0.1,1\n\n0.2,\n", 4, "Kmix", "no value"),
        (b"Pinf0\n1e400\n", 2, "Pinf0", "not a finite number"),
        (b"Pinf0,seed\n0.1,-1\n", 2, "seed", "outside 0 .. 2**64 - 1"),
        (b"Pinf0,seed\n0.1,1.5\n", 2, "seed", "expected an int, got float"),
        (b"Pinf0,seed\n0.1,\n", 2, "seed", "no value"),
    ],
)
def test_damaged_design_file_is_refused_naming_file_line_and_column(data, line, name, words, tmp_path):
    design = tmp_path / "d.csv"
    design.write_bytes(data)
    base = plasmosim.Params.read(SMALL)
    with pytest.raises(ParameterError) as e:
        _plan(base, None, [0], design)
    assert str(design) in str(e.value)
    assert words in str(e.value)
    assert (e.value.file, e.value.line, e.value.name) == (str(design), line, name)
    # and the same from the public call, before any run starts
    with pytest.raises(ParameterError, match=r"d\.csv"):
        plasmosim.sweep(base, design=design, progress=False, executor=_NoRuns())


class _NoRuns:
    """An executor that fails the test if a run is submitted."""

    def submit(self, *args, **kw):
        raise AssertionError("a run was started")


def test_design_file_accepted_keeps_values_seeds_and_skips_blank_lines(tmp_path):
    design = tmp_path / "d.csv"
    design.write_bytes(b"Pinf0,Kmix,seed\n\n0.05,10,7\n\n0.0731,60,8\n0.0731,60,8\n")
    names, runs = _plan(plasmosim.Params.read(SMALL), None, [0], design)
    assert names == ["Pinf0", "Kmix"]
    assert [(v, s) for _, v, s, _ in runs] == [({"Pinf0": 0.05, "Kmix": 10}, 7), ({"Pinf0": 0.0731, "Kmix": 60}, 8)]
    assert [(p["Pinf0"], p["Kmix"]) for *_, p in runs] == [(0.05, 10), (0.0731, 60)]
