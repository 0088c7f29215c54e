"""Damaged files handed to the Python tools: each is refused with the package's own exception.

The cases are the findings of the fuzz targets fuzz/python/py_design.py and
fuzz/python/py_observed.py, and their neighbours.
"""

import pickle
import re
import tomllib

import plasmosim
import pytest
from conftest import SMALL
from plasmosim import ParameterError, _config, _files
from plasmosim._calibrate import _setup as calibrate_setup
from plasmosim._runs import _plan
from plasmosim._sensitivity import _setup as sensitivity_setup


@pytest.mark.parametrize(
    ("data", "line", "name", "words"),
    [
        (b"", None, None, "not a design table"),
        (b"\n\n", None, None, "not a design table"),
        (b'Pinf0\n"0.1\n', None, None, "not a design table"),
        (b"\xff\xfe\n", None, None, "not a design table"),
        (b"Pinf0\n\n\n", None, None, "no rows"),
        (b"Pinf0,Pinf0\n1,2\n", 1, "Pinf0", "appears twice"),
        # two spellings of one parameter: the second would hide the first's value
        (b"Pinf0,P)i(nf0\n8,0\n", 1, "P)i(nf0", "the same parameter as column Pinf0"),
        (b"\nKmix,Fdil(2),Fdil2\n1,0.5,0.7\n", 2, "Fdil2", "the same parameter as column Fdil(2)"),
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


_PARAMS = "[parameters]\nPinf0 = { bounds = [0.02, 0.2] }\n"
# Each tool's reading of its file, which starts nothing.
_READ_CONFIG = {
    "design": plasmosim.design_from_config,
    "sensitivity": lambda p: sensitivity_setup(p, None),
    "calibrate": lambda p: calibrate_setup(p, None),
}


@pytest.mark.parametrize(
    ("tool", "text", "field", "words"),
    [
        # Sizes that asked for more than any run needs: numpy's MemoryError,
        # or a grid drawn for ever, before these were refused.
        ("design", 'method = "lhs"\nn = 100000000000\n' + _PARAMS, "n", "would have 100000000000 rows"),
        ("design", 'method = "sobol"\nn = 1099511627776\n' + _PARAMS, "n", "more than 1000000"),
        (
            "design",
            'method = "grid"\nlevels = 100000\n' + _PARAMS + "Pinfa = { bounds = [0.2, 1.0] }\n",
            "levels",
            "would have 10000000000 rows",
        ),
        # Found by fuzz/python/py_config.py: the sampler's grid asked for 40 GiB.
        ("design", 'method = "morris"\nn = 4\nlevels = 1073741824\n' + _PARAMS, "levels", "from 2 to 1000000"),
        ("design", "n = 1000\nseeds = [" + ", ".join(map(str, range(1001))) + "]\n" + _PARAMS, "seeds", "1001000 runs"),
        ("design", "seeds = [18446744073709551616]\n" + _PARAMS, "seeds", "2**64 - 1"),
        ("sensitivity", "seeds = 1000000000000\n" + _PARAMS, "seeds", "more than 1000000"),
        ("calibrate", "replicates = 1000000000000\n" + _PARAMS, "replicates", "from 1 to 1000000"),
        ("calibrate", "replicates = 2\nseed = 18446744073709551615\n" + _PARAMS, "seed", "found 18446744073709551615"),
        ("calibrate", _PARAMS + "[abc]\npopulation = 1000000000000\n", "abc.population", "more than 1000000"),
        # Found by fuzz/python/py_config.py: a byte that is not UTF-8 was a UnicodeDecodeError.
        ("design", _PARAMS.replace("0.2]", "0.2\udcff]"), None, "line 3 is not UTF-8 text"),
        (
            "calibrate",
            'method = "optimize"\nreplicates = 2\n' + _PARAMS + "[optimize]\npopsize = 600000\n",
            "optimize.popsize",
            "more than 1000000",
        ),
    ],
)
def test_sizes_in_a_tool_file_never_ask_for_more_than_a_sweep_runs(tool, text, field, words, tmp_path):
    (tmp_path / "culture.par").write_text(SMALL.read_text())
    (tmp_path / "obs.csv").write_text("hours,parasitaemia\n0,4\n1,5\n")
    head = 'base = "culture.par"\n' + ('observed = "obs.csv"\n' if tool == "calibrate" else "")
    cfg = tmp_path / "c.toml"
    cfg.write_bytes((head + text).encode("utf-8", "surrogateescape"))
    read = _READ_CONFIG[tool]
    with pytest.raises(plasmosim.ConfigError) as e:
        read(cfg)
    assert (e.value.file, e.value.field) == (str(cfg), field)
    assert words in str(e.value)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.toml", "culture.par", "obs.csv"]


_DEEP = 40000


@pytest.mark.parametrize("tool", ["design", "sensitivity", "calibrate"])
@pytest.mark.parametrize(
    ("text", "words"),
    [
        # Each was a RecursionError, or gigabytes and tens of seconds in tomllib.
        ("a" + ".a" * _DEEP + " = 1\n", "line 5: nested more than 64 levels deep"),
        ("[" + "a." * _DEEP + "a]\n", "line 5: nested more than 64 levels deep"),
        ("x = " + "[" * _DEEP + "]" * _DEEP + "\n", "line 5: nested more than 64 levels deep"),
        ("x = " + "{a=" * _DEEP + "1" + "}" * _DEEP + "\n", "line 5: nested more than 64 levels deep"),
        ("x = [\n" + "[" * 65 + "]" * 65 + "]\n", "line 6: nested more than 64 levels deep"),
        ("#" * (1 << 20), "larger than 1 MB"),
    ],
)
def test_a_tool_file_nested_too_deep_or_too_large_is_refused_before_parsing(tool, text, words, tmp_path):
    (tmp_path / "culture.par").write_text(SMALL.read_text())
    (tmp_path / "obs.csv").write_text("hours,parasitaemia\n0,4\n1,5\n")
    cfg = tmp_path / "c.toml"
    cfg.write_text('base = "culture.par"\nobserved = "obs.csv"\n' + _PARAMS + text)
    read = _READ_CONFIG[tool]
    with pytest.raises(plasmosim.ConfigError) as e:
        read(cfg)
    assert e.value.file == str(cfg)
    assert words in str(e.value)


def test_strings_and_comments_hold_no_levels():
    many = '[a.b{c=\\"#' * 100
    accepted = [
        "a" + ".a" * 63 + " = 1\n",
        "x = " + "[" * 63 + "]" * 63 + "\n",
        "[[a" + ".a" * 62 + "]]\n",
        f"# {many}\ns = \"{many}\"\nt = '{many}'\n[u] # {many}\n",
        f'm = """\n{many}\n\\""" """"\nl = \'\'\'{many}\n\'\'\'\'\'\n',
        '"' + "a." * 100 + '".b = 1\n',
        "x = [" + "[[]]," * 1000 + "]\ny = [" + "{a = {b = [1]}}," * 1000 + "]\n",
    ]
    for text in accepted:
        _config.check_toml_limits(text, "t.toml")
        tomllib.loads(text)
    with pytest.raises(plasmosim.ConfigError, match=r"^t\.toml: line 8: nested"):
        _config.check_toml_limits("m = \"\"\"\n\n\n\"\"\"\nl = '''\n\n'''\nx = " + "[" * 65, "t.toml")
    with pytest.raises(plasmosim.ConfigError, match=r"^t\.toml: line 1: nested"):
        _config.check_toml_limits("[[a" + ".a" * 63 + "]]\n", "t.toml")


@pytest.mark.parametrize(
    ("output", "field", "words"),
    [
        # Each was a ValueError: PosixPath('.') has an empty name.
        (".", "output", "is a folder"),
        ("..", "output", "is a folder"),
        ("sub", "output", "is a folder"),
    ],
)
def test_a_design_table_that_names_a_folder_is_refused(output, field, words, tmp_path):
    (tmp_path / "culture.par").write_text(SMALL.read_text())
    (tmp_path / "sub").mkdir()
    cfg = tmp_path / "c.toml"
    cfg.write_text(f'base = "culture.par"\noutput = "{output}"\n' + _PARAMS)
    with pytest.raises(plasmosim.ConfigError) as e:
        plasmosim.design_from_config(cfg)
    assert (e.value.file, e.value.field) == (str(cfg), field)
    assert words in str(e.value)
    assert plasmosim._design.main([str(cfg)]) == 2
    cfg.write_text('base = "culture.par"\n' + _PARAMS)
    assert plasmosim._design.main([str(cfg), "--output", str(tmp_path / output)]) == 2
    with pytest.raises(plasmosim.OutputError, match="cannot write: a folder"):
        _files.write_atomic(tmp_path / "..", "x")


def test_an_output_folder_that_cannot_be_made_is_an_output_error_naming_it(tmp_path):
    (tmp_path / "file").write_text("")
    for folder in (tmp_path / "file", tmp_path / "file" / "sub"):
        with pytest.raises(plasmosim.OutputError, match="^" + re.escape(f"{folder}: cannot make the folder")):
            _files.make_folder(folder)


@pytest.mark.parametrize("where", ["folder", "through a file"])
def test_a_path_that_cannot_be_read_is_refused_naming_it(where, tmp_path):
    # Found by fuzz/python/py_config.py: observed = "obs.csv/../x" was a NotADirectoryError.
    (tmp_path / "culture.par").write_text(SMALL.read_text())
    (tmp_path / "obs.csv").write_text("hours,parasitaemia\n0,4\n1,5\n")
    bad = tmp_path if where == "folder" else tmp_path / "obs.csv" / ".." / "obs.csv"
    cfg = tmp_path / "c.toml"
    cfg.write_text(f'base = "culture.par"\nobserved = "{bad}"\n' + _PARAMS)
    with pytest.raises(plasmosim.ConfigError, match="cannot be read") as e:
        calibrate_setup(cfg, None)
    assert (e.value.file, e.value.field) == (str(cfg), "observed")
    assert str(bad) in str(e.value)
    with pytest.raises(ParameterError, match="cannot be read") as e:
        _plan(plasmosim.Params.read(SMALL), None, [0], bad)
    assert e.value.file == str(bad)
    with pytest.raises(plasmosim.ConfigError, match="cannot be read"):
        plasmosim.design_from_config(tmp_path / "obs.csv" / "c.toml")


def test_a_whole_number_past_any_double_for_a_real_is_refused_by_the_reader(tmp_path):
    # A design's 10**400 for a real parameter was an OverflowError.
    design = tmp_path / "d.csv"
    design.write_text("Pinf0\n1" + "0" * 400 + "\n")
    with pytest.raises(ParameterError) as e:
        _plan(plasmosim.Params.read(SMALL), None, [0], design)
    assert (e.value.file, e.value.line, e.value.name) == (str(design), 2, "Pinf0")


@pytest.mark.parametrize("read", [plasmosim.read_sweep, plasmosim.stats])
@pytest.mark.parametrize(
    ("where", "words"),
    [("", "not a sweep's output folder, or not yet: no "), ("none", "no such folder"), ("file", "not a folder")],
)
def test_a_folder_without_the_sweep_file_is_refused_as_a_file_not_found(read, where, words, tmp_path):
    folder = tmp_path / where
    if where == "file":
        folder.write_text("")
    name = "runs.csv" if read is plasmosim.read_sweep else "stats.csv"
    with pytest.raises(plasmosim.SweepNotFound) as e:
        read(folder)
    assert isinstance(e.value, FileNotFoundError)
    assert e.value.file == e.value.filename == str(folder / name)
    assert e.value.folder == str(folder)
    # the message, naming the folder and the file it lacks (not "[Errno None] None")
    assert str(e.value).startswith(f"{folder}: {words}"), str(e.value)
    assert name in str(e.value)
    again = pickle.loads(pickle.dumps(e.value))
    assert (type(again), str(again), again.file, again.folder) == (
        type(e.value),
        str(e.value),
        e.value.file,
        str(folder),
    )


@pytest.mark.parametrize(
    ("text", "words"),
    [
        (b"\xff\xfe\x00\x01", "byte 0xff is not UTF-8 text"),
        (b"\x89PNG\r\n\x1a\n\x00", "byte 0x89 is not UTF-8 text"),
        (b"", "No columns to parse"),
        (b"a,b\n1,2\n", "its first columns are not step, hours"),
        (b"step,hours\n0,x\n", "could not convert string to float"),
        (b'step,hours\n0,"0.0\n', "EOF inside string"),
    ],
)
def test_a_file_that_is_not_a_runs_csv_is_refused_naming_it(text, words, tmp_path):
    path = tmp_path / "run.csv"
    path.write_bytes(text)
    with pytest.raises(plasmosim.RunFileError) as e:
        plasmosim.read_csv(path)
    assert isinstance(e.value, ValueError)
    assert e.value.file == str(path)
    assert str(e.value).startswith(f"{path}: not a run's CSV file: ") and words in str(e.value), str(e.value)
    again = pickle.loads(pickle.dumps(e.value))
    assert (type(again), str(again), again.file) == (plasmosim.RunFileError, str(e.value), str(path))


@pytest.mark.parametrize(
    ("damaged", "text", "words"),
    [
        ("runs.csv", b"", "not a sweep's file"),
        ("runs.csv", b"Pinf0,seed\n0.1,1\n", "no column run_id"),
        ("runs.csv", b'run_id,seed\n"abc,1\n', "not a sweep's file"),
        ("runs.csv", b"run_id\n\xff\xfe\n", "not a sweep's file"),
        # an id that would name a file outside the folder's runs/
        ("runs.csv", b"run_id\n../../elsewhere\n", "'../../elsewhere' in column run_id is not a run id"),
        ("runs.csv", b"run_id,seed\nabc,1\n,2\n", "nan in column run_id is not a run id"),
        ("runs/abc.csv", b'step,hours\n0,"0.0\n', "not a sweep's file"),
        ("runs/abc.csv", b"step,hours\n0,x\n", "not a sweep's file"),
        ("stats.csv", b"", "not a sweep's file"),
        ("stats.csv", b"Pinf0,mean\n0.1,2\n", "no column step"),  # read_sweep takes any table there
    ],
)
def test_a_damaged_sweep_file_is_refused_naming_it(damaged, text, words, tmp_path):
    (tmp_path / "runs").mkdir()
    (tmp_path / "runs.csv").write_text("run_id,seed\nabc,1\n")
    (tmp_path / "runs" / "abc.csv").write_text("step,hours\n0,0.0\n")
    (tmp_path / damaged).write_bytes(text)
    calls = [plasmosim.read_sweep] if damaged != "stats.csv" else [plasmosim.stats]
    calls += [plasmosim.read_sweep] if damaged == "stats.csv" and "step" not in words else []
    for read in calls:
        with pytest.raises(plasmosim.SweepFileError) as e:
            read(tmp_path)
        assert isinstance(e.value, ValueError)
        assert e.value.file == str(tmp_path / damaged)
        assert str(tmp_path / damaged) in str(e.value)
        assert words in str(e.value)
