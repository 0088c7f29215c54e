"""NetCDF files of runs and sweeps, opened with xarray and netCDF4."""

import gc
import os

import netCDF4
import numpy as np
import plasmosim
import pytest
import xarray as xr
from conftest import SMALL, in_forked_copy

# What differs between two writings of the same run (the module and the
# program may be builds of other flags, e.g. warnings as errors).
WHEN = {"history", "start_time", "end_time", "build_git_commit", "source", "version", "title", "parameter_file"}
WHEN |= {"build_flags", "build_compiler", "build_type"}


def test_run_writes_the_programs_file(small, program, tmp_path):
    mine, theirs = tmp_path / "py.nc", tmp_path / "cli.nc"
    ds = plasmosim.run(small, seed=3, netcdf=mine, fields_every=20)
    program("--set", "Npas=60", "--seed", 3, "--netcdf", theirs, "--fields-every", 20, SMALL)
    a, b = xr.open_dataset(mine), xr.open_dataset(theirs)
    xr.testing.assert_equal(a, b)
    for name in set(a.attrs) - WHEN - {"overrides"}:
        assert np.array_equal(a.attrs[name], b.attrs[name]), name
    assert a.attrs["end_reason"] == "completed" and a.attrs["end_step"] == 60 and a.attrs["seed"] == 3
    # The records are the run's, to the bit.
    assert np.array_equal(a["time"], ds["hours"]) and np.array_equal(a["Ninft"], ds["Ninft"])
    assert np.array_equal(a["Ctot8"].values.view(np.int64), ds["Ctot"].sel(field=8).values.view(np.int64))
    # Fields at steps 0, 20, 40, 60 only.
    assert int(a["glucose"].notnull().any(["y", "x"]).sum()) == 4
    assert float(a["glucose"].sel(time=2.0).sum()) > 0
    with netCDF4.Dataset(mine) as f:
        assert f["cells"].dimensions == ("time", "cell_type", "y", "x")
        assert f.getncattr("Conventions") == "CF-1.8"


def test_fields_deflate_changes_the_storage_not_the_values(small, tmp_path):
    # Default: the counts deflated; 0: all as they are; 4: all deflated.
    files = {level: tmp_path / f"deflate{level}.nc" for level in (None, 0, 4)}
    for level, path in files.items():
        extra = {} if level is None else {"fields_deflate": level}
        plasmosim.run(small, steps=20, netcdf=path, fields_every=5, **extra)
    with xr.open_dataset(files[0]) as raw:
        for path in (files[None], files[4]):
            with xr.open_dataset(path) as ds:
                xr.testing.assert_equal(ds, raw)
    zlib = {}
    for level, path in files.items():
        with netCDF4.Dataset(path) as f:
            zlib[level] = {v: f[v].filters()["zlib"] for v in ("glucose", "cells", "infected_cells", "free_parasites")}
    assert zlib[None] == {"glucose": False, "cells": True, "infected_cells": True, "free_parasites": True}
    assert not any(zlib[0].values()) and all(zlib[4].values())
    assert files[None].stat().st_size * 2 < files[0].stat().st_size
    with pytest.raises(plasmosim.ParameterError, match="need netcdf"):
        plasmosim.run(small, steps=2, fields_deflate=1)


def test_run_cut_short_ends_its_file_as_interrupted(small, tmp_path):
    path = tmp_path / "short.nc"
    plasmosim.run(small, steps=10, netcdf=path)
    with xr.open_dataset(path) as ds:
        assert ds.attrs["end_reason"] == "interrupted" and list(ds["step"].values) == list(range(11))
    assert not (tmp_path / "short.nc.part").exists()


def test_refusals(small, tmp_path):
    path = tmp_path / "run.nc"
    plasmosim.run(small, steps=2, netcdf=path)
    with pytest.raises(plasmosim.OutputError, match="exists"):
        plasmosim.run(small, steps=2, netcdf=path)
    with pytest.raises(plasmosim.OutputError, match="cannot create"):
        plasmosim.run(small, steps=2, netcdf=tmp_path / "no" / "such" / "dir.nc")
    with pytest.raises(plasmosim.ParameterError, match="need netcdf"):
        plasmosim.run(small, steps=2, fields_every=5)
    with plasmosim.Simulation(small) as sim:
        sim.step()
        with pytest.raises(plasmosim.RunEnded, match="step 0"):
            sim.write_netcdf(tmp_path / "late.nc")
    with plasmosim.Simulation(small) as sim, pytest.raises(plasmosim.ParameterError, match="fields_deflate"):
        sim.write_netcdf(tmp_path / "x.nc", fields_every=5, fields_deflate=10)


def test_sweep_records_open_as_one_dataset(program, tmp_path):
    toml = tmp_path / "sweep.toml"
    toml.write_text(
        f'base = "{SMALL}"\noutput = "{tmp_path / "out"}"\nnetcdf = true\nseeds = [0, 5]\n'
        "[vary]\nPinf0 = [0.05, 0.1]\nNpas = [20]\n"
    )
    r = program("sweep", "--jobs", 2, toml, check=False)
    assert r.returncode == 0, r.stderr
    cli = plasmosim.read_sweep(tmp_path / "out")
    with xr.open_dataset(tmp_path / "out" / "records.nc") as ds:
        assert list(ds["run"].values) == list(cli.summary["run_id"])
        assert list(ds["seed"].values) == [0, 5, 0, 5]
        picked = ds.where((ds.Pinf0 == 0.1) & (ds.seed == 5), drop=True)
        assert picked.sizes["run"] == 1
        for run_id, record in cli.records.items():
            one = ds.sel(run=run_id)
            assert np.array_equal(one["Npt"].values, record["Npt"].to_numpy())
            assert np.array_equal(one["Ctot7"].values.view(np.int64), record["Ctot7"].to_numpy().view(np.int64))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_a_forked_copy_leaves_the_file_to_the_run_that_writes_it(small, tmp_path):
    # The copy's first step once waited for ever for the parent's writing
    # thread, and closing it would have finished the parent's file.
    path = tmp_path / "parent.nc"
    sim = plasmosim.Simulation(small, seed=3, pictures=False)
    sim.write_netcdf(path, fields_every=2)
    sim.run(steps=3, progress=False)

    def child():
        try:
            sim.run(steps=2, progress=False)
            said = "stepped"
        except plasmosim.OutputError as e:
            said = str(e)
        sim.close()
        gc.collect()
        return said

    said = in_forked_copy(child)
    assert said.startswith(f"{path}: the file is written by the process that started the run ({os.getpid()})")
    assert not path.exists()
    sim.run(progress=False)
    sim.close()
    with xr.open_dataset(path) as ds:
        assert ds.attrs["end_reason"] == "completed" and ds.sizes["time"] == 61
        assert np.array_equal(ds["Ninft"], sim.record["Ninft"])
