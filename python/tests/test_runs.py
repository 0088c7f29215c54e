import concurrent.futures as cf
import multiprocessing
import os
import pickle
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import plasmosim
import pytest
from conftest import SMALL
from test_simulation import assert_same_record


def test_run_gives_a_dataset_over_hours(small):
    ds = plasmosim.run(small, seed=3, steps=40)
    record = plasmosim.Simulation(small, seed=3).run(40, progress=False).record
    assert list(ds["hours"].values) == list(record["hours"])
    assert np.array_equal(ds["step"], record["step"]) and np.array_equal(ds["Npt"], record["Npt"])
    assert np.array_equal(ds["Ctot"].sel(field=8), record["Ctot8"])
    assert np.array_equal(ds["Iperc"].sel(type=1), record["Iperc1"])
    assert ds.attrs["seed"] == "3" and ds.attrs["overrides"] == "Npas=60"


def test_pickled_params_cross_into_a_process_pool(small):
    small["Pinf0"] = 0.1
    with cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        there = pool.submit(plasmosim.run, small, 2).result()
    assert there.identical(plasmosim.run(small, 2))


def sweep_file(tmp_path):
    toml = tmp_path / "sweep.toml"
    toml.write_text(
        f'base = "{SMALL}"\noutput = "{tmp_path / "out"}"\nseeds = [0, 5]\n[vary]\nPinf0 = [0.05, 0.1]\nNpas = [20]\n'
    )
    return toml


def test_sweep_is_the_programs_sweep(small, program, tmp_path):
    r = program("sweep", "--jobs", 2, sweep_file(tmp_path), check=False)
    assert r.returncode == 0, r.stderr
    cli = plasmosim.read_sweep(tmp_path / "out")
    summary, records = plasmosim.sweep(small, {"Pinf0": [0.05, 0.1], "Npas": [20]}, seeds=[0, 5], max_workers=2)
    assert list(summary["run_id"]) == list(cli.summary["run_id"])
    same = ["Pinf0", "Npas", "seed", "end_reason", "end_step", "Npt", "Ninft", "Nfreep", "peak_Iperci", "peak_step"]
    assert summary[same].to_dict("records") == cli.summary[same].to_dict("records")
    for run_id, record in records.items():
        assert_same_record(record, cli.records[run_id])
    assert cli.stats is not None and len(cli.stats) > 0


def test_sweep_on_a_dask_cluster(small):
    distributed = pytest.importorskip("distributed")
    with (
        distributed.LocalCluster(n_workers=1, threads_per_worker=2, dashboard_address=None) as cluster,
        distributed.Client(cluster) as client,
    ):
        result = plasmosim.sweep(small, {"Pinf0": [0.05, 0.1]}, seeds=[1], executor=client, progress=False)
    assert list(result.summary["end_reason"]) == ["completed", "completed"]
    for (run_id, record), pinf in zip(result.records.items(), (0.05, 0.1), strict=True):
        p = small.copy()
        p["Pinf0"] = pinf
        assert_same_record(record, plasmosim.Simulation(p, seed=1).run(progress=False).record)
        assert run_id in set(result.summary["run_id"])


def test_a_sweep_of_one_run_is_that_run(small):
    # It asked its run for threads=0 and was refused.
    small["Npas"] = 20
    result = plasmosim.sweep(small, {"Pinf0": [0.1]}, seeds=[3], executor=cf.ThreadPoolExecutor(1), progress=False)
    p = small.copy()
    p["Pinf0"] = 0.1
    assert list(result.summary["end_reason"]) == ["completed"]
    assert_same_record(next(iter(result.records.values())), plasmosim.Simulation(p, seed=3).run(progress=False).record)


def test_sweep_refuses_before_running(small):
    with pytest.raises(plasmosim.ParameterError, match="Ngrid"):
        plasmosim.sweep(small, {"Ngrid": [40, 100000]}, executor=cf.ThreadPoolExecutor(1))
    with pytest.raises(ValueError, match="twice"):
        plasmosim.sweep(small, {}, seeds=[1, 1])
    # one parameter spelt two ways: the second value would replace the first's unseen
    with pytest.raises(ValueError, match="'Fdil2' is the same parameter as 'Fdil\\(2\\)'"):
        plasmosim.sweep(small, {"Fdil(2)": [0.5], "Fdil2": [0.7]}, executor=cf.ThreadPoolExecutor(1))
    design = pd.DataFrame({"P(inf0)": [0.1], "Pinf0": [0.2]})
    with pytest.raises(plasmosim.ParameterError, match=r"design: column Pinf0: the same parameter as column P\(inf0\)"):
        plasmosim.sweep(small, design=design, executor=cf.ThreadPoolExecutor(1))


def assert_same_sweep(a, b):
    """The same runs, summaries (but the wall times) and records, every float to the bit."""
    pd.testing.assert_frame_equal(a.summary.drop(columns="wall_seconds"), b.summary.drop(columns="wall_seconds"))
    assert list(a.records) == list(b.records)
    for run_id, record in a.records.items():
        assert_same_record(record, b.records[run_id])


def test_a_plain_script_sweeps_without_a_main_guard(tmp_path):
    # The first script people write: no `if __name__ == "__main__":`, which
    # a pool of spawned processes would import again in every worker.
    script = tmp_path / "script.py"
    script.write_text(
        textwrap.dedent(
            f"""
            import pickle, sys
            import plasmosim

            p = plasmosim.Params.read({str(SMALL)!r})
            p["Npas"] = 60
            result = plasmosim.sweep(p, {{"Pinf0": [0.05, 0.1]}}, seeds=[0, 5], max_workers=int(sys.argv[1]))
            with open(sys.argv[2], "wb") as f:
                pickle.dump(result, f)
            """
        )
    )
    results = []
    for jobs in (2, 1):
        out = tmp_path / f"jobs{jobs}.pickle"
        r = subprocess.run([sys.executable, str(script), str(jobs), str(out)], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        results.append(pickle.loads(out.read_bytes()))
    two, one = results
    assert list(two.summary["end_reason"]) == ["completed"] * 4
    assert_same_sweep(two, one)


@pytest.mark.parametrize(
    "make_executor",
    [
        lambda: cf.ThreadPoolExecutor(2),
        lambda: cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")),
    ],
    ids=["threads", "processes"],
)
def test_an_executor_given_makes_the_runs_of_the_pool(small, make_executor):
    small["Mdil"] = 1  # Kdil 0: a run stopped by the model's check at step 1
    vary = {"Kdil": [0, 1], "Pinf0": [0.05, 0.1]}
    with make_executor() as ex:
        theirs = plasmosim.sweep(small, vary, seeds=[0, 3], executor=ex, progress=False)
    mine = plasmosim.sweep(small, vary, seeds=[0, 3], max_workers=3, progress=False)
    assert_same_sweep(mine, theirs)
    assert sorted(set(mine.summary["end_reason"])) == ["completed", "stopped"]


@pytest.mark.parametrize(("steps", "end_reason"), [(1, ""), (25, ""), (60, "completed"), (90, "completed")])
def test_sweep_steps_make_the_first_steps_of_each_run(small, steps, end_reason):
    summary, records = plasmosim.sweep(small, {"Pinf0": [0.05, 0.1]}, seeds=[2], steps=steps, progress=False)
    assert list(summary["end_reason"]) == [end_reason] * 2
    assert list(summary["end_step"]) == [min(steps, 60)] * 2
    small["Pinf0"] = 0.1
    assert_same_record(records[summary["run_id"][1]], plasmosim.Simulation(small, seed=2).run(steps, False).record)


def test_ctrl_c_ends_a_sweep_and_the_next_one_makes_every_run(small, monkeypatch):
    import tqdm.auto

    small["Npas"] = 2000
    seeds = range(200)
    shown = []

    class Bar(tqdm.auto.tqdm):
        def update(self, n=1):
            super().update(n)
            shown.append(self.n)
            if len(shown) == 1:
                os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C once the first runs are in

    monkeypatch.setattr(tqdm.auto, "tqdm", Bar)
    with pytest.raises(KeyboardInterrupt):
        plasmosim.sweep(small, {}, seeds=seeds, max_workers=2)
    assert 0 < shown[-1] < len(seeds)
    monkeypatch.undo()
    again = plasmosim.sweep(small, {}, seeds=seeds[:6], max_workers=2, progress=False)
    alone = plasmosim.sweep(small, {}, seeds=seeds[:6], max_workers=1, progress=False)
    assert list(again.summary["end_reason"]) == ["completed"] * 6
    assert_same_sweep(again, alone)
