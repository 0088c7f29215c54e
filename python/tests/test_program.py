import os
import re
import subprocess
import sysconfig
from pathlib import Path

import plasmosim
import pytest
import xarray as xr
from conftest import SMALL


def executable(path: Path, mode=0o755) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(mode)
    return path


# Where plasmosim.program() looks, in order: PLASMOSIM_PROGRAM, the scripts
# folder, PATH; a variable naming no program is an error, not a fallback.
@pytest.mark.parametrize(
    ("variable", "in_scripts", "on_path", "want"),
    [
        ("own", True, True, "own"),
        (None, True, True, "scripts"),
        (None, False, True, "path"),
        (None, "not executable", True, "path"),
        ("missing", True, True, ["missing"]),
        (None, False, False, ["scripts", "PATH"]),
    ],
)
def test_program_is_looked_for_in_order(tmp_path, monkeypatch, variable, in_scripts, on_path, want):
    places = {"own": tmp_path / "own" / "plasmosim", "missing": tmp_path / "none" / "plasmosim"}
    places["scripts"] = tmp_path / "scripts" / "plasmosim"
    places["path"] = tmp_path / "bin" / "plasmosim"
    executable(places["own"])
    if in_scripts:
        executable(places["scripts"], 0o755 if in_scripts is True else 0o644)
    else:
        places["scripts"].parent.mkdir()
    if on_path:
        executable(places["path"])
    get_path = sysconfig.get_path
    monkeypatch.setattr(
        sysconfig,
        "get_path",
        lambda name, *a, **k: str(places["scripts"].parent) if name == "scripts" else get_path(name, *a, **k),
    )
    monkeypatch.setenv("PATH", str(places["path"].parent))
    if variable:
        monkeypatch.setenv("PLASMOSIM_PROGRAM", str(places[variable]))
    else:
        monkeypatch.delenv("PLASMOSIM_PROGRAM", raising=False)
    if isinstance(want, list):
        with pytest.raises(plasmosim.ProgramNotFound) as e:
            plasmosim.program()
        assert e.value.searched == [str(places[w].parent) if w == "scripts" else str(places.get(w, w)) for w in want]
        assert isinstance(e.value, FileNotFoundError)
    else:
        assert plasmosim.program() == places[want]


def qt_libraries(path) -> list[str]:
    listed = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"\blibc\.so", listed), listed  # a listing that says nothing proves nothing
    return re.findall(r"libQt\S*", listed)


def test_extension_module_loads_no_qt():
    assert qt_libraries(plasmosim._core.__file__) == []


# What pip install . puts on the environment's PATH: the program without
# windows, which runs, writes its outputs and sweeps like the build tree's,
# also where a display is named (no desktop program lies beside it).
def test_installed_program_runs_and_sweeps_without_qt(tmp_path, monkeypatch, small):
    monkeypatch.delenv("PLASMOSIM_PROGRAM", raising=False)
    path = plasmosim.program()
    assert path.parent == Path(sysconfig.get_path("scripts")), f"{path} is not the installed program"
    assert qt_libraries(path) == []

    env = {**os.environ, "DISPLAY": ":77"}
    r = subprocess.run(
        [path, "--quiet", "--set", "Npas=20", "--csv", "run.csv", "--netcdf", "run.nc", "--movie", "run.gif", SMALL],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    p = small.copy()
    p["Npas"] = 20
    engine = plasmosim.Simulation(p).run(progress=False).record
    assert plasmosim.read_csv(tmp_path / "run.csv").equals(engine)
    with xr.open_dataset(tmp_path / "run.nc") as ds:
        assert list(ds["step"].values) == list(range(21))
    assert (tmp_path / "run.gif").read_bytes()[:6] == b"GIF89a"

    (tmp_path / "s.toml").write_text(f'base = "{SMALL}"\noutput = "out"\nseeds = [0, 1]\n[vary]\nNpas = [20]\n')
    r = subprocess.run([path, "sweep", "--quiet", "s.toml"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    summary, records = plasmosim.read_sweep(tmp_path / "out")
    assert list(summary["seed"]) == [0, 1]
    assert list(summary["end_reason"]) == ["completed", "completed"]
    assert records[summary["run_id"].iloc[0]].equals(engine)
