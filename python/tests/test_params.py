import pickle

import pandas as pd
import plasmosim
import pytest
from conftest import ROOT, SMALL


def test_values_by_the_names_check_prints(small):
    assert small["Npas"] == 60
    assert small["Fdil2"] == small["Fdil(2)"] == 0.75
    assert isinstance(small["Ngrid"], int) and isinstance(small["Pinf0"], float)
    small["Fdil(2)"] = 0.8
    small["Pinf0"] = 0.1
    assert small["Fdil2"] == 0.8 and small["Pinf0"] == 0.1
    assert small.overrides == {"Npas": 60, "Fdil2": 0.8, "Pinf0": 0.1}
    d = small.to_dict()
    assert list(d)[:3] == ["Unused3", "Npas", "Nmax"] and d["Fdil2"] == 0.8 and len(d) == len(small)
    assert repr(small) == f"<Params {SMALL}: Npas=60, Fdil2=0.8, Pinf0=0.1>"
    del small["Pinf0"]
    assert small["Pinf0"] == 0.05 and "Pinf0" not in small.overrides
    assert small.line("Ngrid") == 12 and small.derived["Nsubs"] == 8


@pytest.mark.parametrize(
    ("name", "value", "error"),
    [
        ("Nope", 1, KeyError),
        ("Npas", "60", TypeError),
        ("Npas", 6.5, TypeError),
        ("Npas", True, TypeError),
        ("Pinf0", None, TypeError),
    ],
)
def test_wrong_names_and_types(small, name, value, error):
    with pytest.raises(error, match=name):
        small[name] = value
    assert small["Npas"] == 60


def test_refusals_name_file_line_and_parameter(small, tmp_path):
    with pytest.raises(plasmosim.ParameterError) as e:
        small["Ngrid"] = 100000
    assert (e.value.file, e.value.line, e.value.name) == (str(SMALL), 12, "Ngrid")
    assert small["Ngrid"] == 40  # not kept

    bad = tmp_path / "bad.par"
    lines = SMALL.read_text().splitlines()
    lines[11] = "forty"
    bad.write_text("\n".join(lines) + "\n")
    with pytest.raises(plasmosim.ParameterError) as e:
        plasmosim.Params.read(bad)
    assert (e.value.file, e.value.line, e.value.name) == (str(bad), 12, "Ngrid")

    with pytest.raises(plasmosim.ParameterError) as e:
        plasmosim.Params.read(tmp_path / "missing.par")
    assert e.value.file == str(tmp_path / "missing.par") and e.value.line is None


def _small_with(line: int, text: str) -> str:
    lines = SMALL.read_text().splitlines()
    lines[line - 1] = text
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    ("files", "read", "where", "name"),
    [
        # The 122-line format: a bad value, one out of range, a file cut short.
        ({"f.par": _small_with(12, "forty")}, "f.par", ("f.par", 12), "Ngrid"),
        ({"f.par": _small_with(12, "100000")}, "f.par", ("f.par", 12), "Ngrid"),
        ({"f.par": "\n".join(SMALL.read_text().splitlines()[:11]) + "\n"}, "f.par", ("f.par", 12), "Ngrid"),
        # TOML: an unknown name, a bad value, a syntax error, a missing base.
        ({"f.toml": "[time]\nNpass = 3\n"}, "f.toml", ("f.toml", 2), "Npass"),
        ({"f.toml": f'base = "{SMALL}"\n[lattice]\n\nNgrid = "forty"\n'}, "f.toml", ("f.toml", 4), "Ngrid"),
        ({"f.toml": "[time\nNpas = 3\n"}, "f.toml", ("f.toml", 1), None),
        ({"f.toml": '\nbase = "nowhere.par"\n'}, "f.toml", ("f.toml", 2), None),
        # A value at fault in a base file, two files down: its own file and
        # line, though the message begins with the file read.
        (
            {"bad.par": _small_with(12, "forty"), "mid.toml": 'base = "bad.par"\n', "f.toml": 'base = "mid.toml"\n'},
            "f.toml",
            ("bad.par", 12),
            "Ngrid",
        ),
    ],
)
def test_refused_files_give_the_readers_file_line_and_name(files, read, where, name, tmp_path):
    for f, text in files.items():
        (tmp_path / f).write_text(text)
    path = tmp_path / read
    with pytest.raises(plasmosim.ParameterError) as e:
        plasmosim.Params.read(path)
    assert (e.value.file, e.value.line, e.value.name) == (str(tmp_path / where[0]), where[1], name)
    assert str(e.value).startswith(f"{path}:") and str(e.value).endswith(e.value.reason)
    # The same refusal from the runs of a table over the file.
    with pytest.raises(plasmosim.ParameterError) as r:
        plasmosim.run_rows(path, pd.DataFrame({"Pinf0": [0.1]}), [0], jobs=1)
    assert (str(r.value), r.value.file, r.value.line, r.value.name) == (
        str(e.value),
        e.value.file,
        e.value.line,
        e.value.name,
    )


def test_the_attributes_come_with_the_refusal_not_from_its_words(small):
    # Built from a message alone, nothing is read back out of its words.
    e = plasmosim.ParameterError(f"{SMALL}:12: parameter Ngrid: bad")
    assert (e.file, e.line, e.name, e.reason) == (None, None, None, None)
    # A value set over the file: said without the option, with the setting's
    # name and the file it names nothing of.
    with pytest.raises(plasmosim.ParameterError) as r:
        plasmosim.run_rows(SMALL, pd.DataFrame({"Nope": [1]}), [0], jobs=1)
    assert str(r.value).startswith("Nope=1: no parameter of that name in ")
    assert (r.value.file, r.value.line, r.value.name) == (str(SMALL), None, "Nope")
    with pytest.raises(plasmosim.ParameterError) as r:
        small["Ngrid"] = 100000
    assert (r.value.file, r.value.line, r.value.name) == (str(SMALL), 12, "Ngrid")
    assert r.value.reason.startswith("parameter Ngrid = 100000 is outside what the model can hold")


def test_more_phases_than_the_file_holds(small):
    # The file holds three phases: a fourth needs its values in the same call,
    # which the refusal says in Python's terms as well (no command-line option).
    with pytest.raises(plasmosim.ParameterError) as e:
        small["Nfase"] = 4
    assert str(e.value).endswith(
        "parameter Nfase = 4: the file holds the values of 3 phases; the new phases' values are to be set with it: "
        "Ifase04 (a duration in steps), Pmort4 (a probability)"
    )
    assert "--set" not in str(e.value) and (e.value.name, e.value.line) == ("Nfase", 70)
    with pytest.raises(plasmosim.ParameterError, match=r"Pmort4 \(a probability\)$"):
        small.update(Nfase=4, Ifase04=30)
    assert small["Nfase"] == 3 and "Ifase04" not in small
    with pytest.raises(KeyError, match="Ifase06"):
        small.update(Nfase=4, Ifase06=1)
    small.update({"Nfase": 4, "Ifase04": 30}, Pmort4=0.001)
    assert (small["Nfase"], small["Ifase04"], small["Pmort4"]) == (4, 30, 0.001)
    small["Ifase04"] = 31
    assert pickle.loads(pickle.dumps(small))["Ifase04"] == 31
    # As the file holding those values reads.
    lines = small.text.splitlines()
    lines[69], lines[72], lines[78] = "4", lines[72] + " 31", lines[78] + " 0.001"
    edited = plasmosim.Params("\n".join(lines) + "\n", "edited.par", {"Npas": 60})
    assert edited.to_dict() == small.to_dict()
    assert edited.check() == small.check()


def test_check_builds_the_initial_culture(small):
    assert small.check() == {"Npt": 1600, "Ninft": 67}
    small["Nhalo"] = 1  # the radius is then not smaller than the halo: the model stops
    with pytest.raises(plasmosim.ModelStop) as e:
        small.check()
    assert e.value.step == 0 and "Nhalo" in e.value.reason


def test_pickles_with_its_text(small, tmp_path):
    copy = tmp_path / "small.par"
    copy.write_text(SMALL.read_text())
    p = plasmosim.Params.read(copy)
    p["Npas"] = 7
    copy.unlink()  # the file is not needed to unpickle
    q = pickle.loads(pickle.dumps(p))
    assert q == p and q["Npas"] == 7 and q.to_dict() == p.to_dict()
    e = pickle.loads(pickle.dumps(plasmosim.ParameterError(f"{copy}:12: bad", str(copy), 12, "Ngrid", "bad")))
    assert (str(e), e.file, e.line, e.name, e.reason) == (f"{copy}:12: bad", str(copy), 12, "Ngrid", "bad")


def test_every_example_reads():
    for path in sorted((ROOT / "examples").glob("*.par")):
        assert plasmosim.Params.read(path)["Npas"] > 0


def test_a_toml_file_reads_as_its_122_line_form(program, tmp_path):
    toml = tmp_path / "small.toml"
    program("convert", SMALL, toml)
    assert plasmosim.Params.read(toml).to_dict() == plasmosim.Params.read(SMALL).to_dict()
    # A file with a base gives only what differs, and runs as the command line does.
    (tmp_path / "short.toml").write_text('base = "small.toml"\n[time]\nNpas = 12\n')
    p = plasmosim.Params.read(tmp_path / "short.toml")
    assert p["Npas"] == 12 and p["Pinf0"] == 0.05
    csv = tmp_path / "short.csv"
    program("--csv", csv, tmp_path / "short.toml")
    record = plasmosim.Simulation(p, pictures=False).run(progress=False).record.reset_index(drop=True)
    assert len(record) == 13
    pd.testing.assert_frame_equal(record, plasmosim.read_csv(csv).reset_index(drop=True), check_exact=True)
