import gc
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import plasmosim
import pytest
from conftest import ROOT, SMALL, in_forked_copy


def assert_same_record(a, b):
    """Equal columns and values, every float to the bit."""
    a, b = a.reset_index(drop=True), b.reset_index(drop=True)
    pd.testing.assert_frame_equal(a, b, check_exact=True)
    for c in a.columns:
        if a[c].dtype == np.float64:
            assert (a[c].to_numpy().view(np.int64) == b[c].to_numpy().view(np.int64)).all(), c


def test_record_is_the_stored_regression_record():
    sim = plasmosim.Simulation(SMALL, pictures=False).run(progress=False)
    assert (sim.step_count, sim.hours, sim.end_reason) == (600, 60.0, "completed")
    expected = plasmosim.read_csv(ROOT / "tests" / "regression" / "small.par.csv")
    assert_same_record(sim.record, expected)
    last = expected.iloc[-1]
    assert (sim.Npt, sim.Ninft, sim.Nfreep, sim.Iperci) == tuple(last[["Npt", "Ninft", "Nfreep", "Iperci"]])
    assert sim.Iperc == tuple(last[[f"Iperc{k}" for k in range(6)]])


def test_record_equals_the_programs_csv(small, program, tmp_path):
    small["Npas"] = 80
    small["Pinf0"] = 0.1
    program("--seed", 7, "--set", "Npas=80", "--set", "Pinf0=0.1", "--csv", tmp_path / "run.csv", SMALL)
    sim = plasmosim.Simulation(small, seed=7).run(progress=False)
    assert_same_record(sim.record, plasmosim.read_csv(tmp_path / "run.csv"))


def test_views_are_the_state_without_copies(small):
    sim = plasmosim.Simulation(small)
    g, occ = sim.glucose, sim.occupancy
    address = g.__array_interface__["data"][0]
    assert sim.glucose.__array_interface__["data"][0] == address
    assert g.shape == (40, 40) and occ.shape == (40, 40, 6) and g.dtype == np.float64
    assert not g.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        g[0, 0] = 1.0
    before = np.array(g)
    sim.run(10, progress=False)
    assert sim.glucose.__array_interface__["data"][0] == address
    assert not np.array_equal(before, g)  # the same view shows the new step
    assert np.array_equal(g, sim.glucose) and np.array_equal(g[1:3], sim.glucose[1:3])
    rec = sim.record.iloc[-1]
    assert g.sum() == pytest.approx(rec["Ctot7"], rel=1e-12) and sim.lactate.sum() == pytest.approx(rec["Ctot8"])
    assert occ.sum() == sim.Npt
    cells = sim.cells()
    assert len(cells) == sim.Npt and (cells["type"] > 0).sum() == sim.Ninft
    counted = np.zeros((40, 40, 6), np.int32)
    np.add.at(counted, (cells["ix"] - 1, cells["iy"] - 1, cells["type"]), 1)
    assert np.array_equal(counted, occ)


def test_views_refuse_once_the_simulation_is_gone(small):
    sim = plasmosim.Simulation(small)
    g, part, occ = sim.glucose, sim.glucose[2:5], sim.occupancy
    sim.close()
    for use in (lambda: g.sum(), lambda: g[0, 0], lambda: part + 1, lambda: repr(occ), lambda: np.mean(g)):
        with pytest.raises(plasmosim.SimulationClosed):
            use()
    with pytest.raises(plasmosim.SimulationClosed):
        sim.step()
    with pytest.raises(plasmosim.SimulationClosed):
        sim.glucose  # noqa: B018
    sim2 = plasmosim.Simulation(small)
    lac = sim2.lactate
    del sim2
    with pytest.raises(plasmosim.SimulationClosed):
        lac.max()


def test_free_parasite_views_go_stale_when_the_classes_age():
    sim = plasmosim.Simulation(SMALL, pictures=False).run(331, progress=False)
    assert sim.Nfreep > 0
    fp = sim.free_parasites
    assert len(fp) == 6 and sum(float(c.sum()) for c in fp) == sim.Nfreep
    sim.step()
    with pytest.raises(plasmosim.StaleView):
        fp[0].sum()
    assert sum(float(c.sum()) for c in sim.free_parasites) == sim.Nfreep


def test_pictures_are_the_programs(small, program, tmp_path):
    program("--set", "Npas=60", "--frames", tmp_path, "--every", 0, SMALL)
    sim = plasmosim.Simulation(small).run(progress=False)
    frame = sim.frame()
    assert frame.shape == (570, 770, 3) and frame.dtype == np.uint8
    assert frame._repr_png_() == (tmp_path / "step000060-frame.png").read_bytes()
    pictures = sim.pictures()
    assert sorted(pictures) == [7, 8, 9, 22, 51, 52, 55]
    assert pictures[51]._repr_png_() == (tmp_path / "step000060-w51.png").read_bytes()
    with pytest.raises(plasmosim.NoPictures):
        plasmosim.Simulation(small, pictures=False).frame()


def test_checkpoints_are_the_programs(small, program, tmp_path):
    whole = plasmosim.Simulation(small).run(progress=False)
    # Saved here, continued by the program.
    sim = plasmosim.Simulation(small).run(30, progress=False)
    sim.save(tmp_path / "py.ckpt")
    program(
        "--set",
        "Npas=60",
        "--resume",
        tmp_path / "py.ckpt",
        "--csv",
        tmp_path / "rest.csv",
        "--frames",
        tmp_path,
        "--every",
        0,
        SMALL,
    )
    assert_same_record(plasmosim.read_csv(tmp_path / "rest.csv"), whole.record.iloc[31:])
    assert (tmp_path / "step000060-frame.png").read_bytes() == whole.frame()._repr_png_()
    # Saved by the program, continued here.
    program("--set", "Npas=60", "--stop-after", 25, "--checkpoint", tmp_path / "cli.ckpt", SMALL)
    loaded = plasmosim.Simulation.load(tmp_path / "cli.ckpt", small)
    assert loaded.step_count == 25 and not loaded.ended
    loaded.run(progress=False)
    assert_same_record(loaded.record, whole.record.iloc[25:])
    # Another run's checkpoint, a damaged one.
    other = small.copy()
    other["Pinf0"] = 0.2
    with pytest.raises(plasmosim.CheckpointError, match="Pinf0"):
        plasmosim.Simulation.load(tmp_path / "cli.ckpt", other)
    data = bytearray((tmp_path / "cli.ckpt").read_bytes())
    data[len(data) // 2] ^= 0xFF
    (tmp_path / "bad.ckpt").write_bytes(bytes(data))
    with pytest.raises(plasmosim.CheckpointError):
        plasmosim.Simulation.load(tmp_path / "bad.ckpt", small)
    with pytest.raises(plasmosim.OutputError):
        sim.save(tmp_path / "no" / "such" / "folder.ckpt")


def test_model_stop_and_the_end_of_a_run(small):
    small["Mdil"] = 1
    small["Kdil"] = 0
    sim = plasmosim.Simulation(small)
    with pytest.raises(plasmosim.ModelStop) as e:
        sim.step()
    assert e.value.step == 1 and "Kdil = 0" in e.value.reason
    assert (sim.ended, sim.end_reason, sim.end_step) == (True, "stopped", 1)
    with pytest.raises(plasmosim.RunEnded):
        sim.step()
    del small["Mdil"], small["Kdil"]
    sim = plasmosim.Simulation(small).run(progress=False)
    assert (sim.end_reason, sim.step_count) == ("completed", 60)
    with pytest.raises(plasmosim.RunEnded):
        sim.run(progress=False)
    with pytest.raises(TypeError):
        plasmosim.Simulation(small, seed="0")
    with pytest.raises(ValueError, match="seed"):
        plasmosim.Simulation(small, seed=-1)


@pytest.mark.parametrize(
    ("call", "error", "words"),
    [
        (lambda sim: sim.run(10**30, progress=False), ValueError, "steps: 10{30} is outside 0 .. 9223372036854775807"),
        (lambda sim: sim.run(-1, progress=False), ValueError, "steps: -1 is outside 0 .. "),
        (lambda sim: sim.run(2.0, progress=False), TypeError, "steps: expected an int or None, got float"),
        (
            lambda sim: sim.write_netcdf("x.nc", 2**31),
            plasmosim.ParameterError,
            "fields_every: 2147483648 is outside 0",
        ),
        (lambda sim: sim.write_netcdf("x.nc", 5, -1), plasmosim.ParameterError, "fields_deflate: -1 is outside 0 .. 9"),
        (lambda sim: sim.write_netcdf("x.nc", 5.5), TypeError, "fields_every: expected an int, got float"),
        (lambda sim: plasmosim.run(sim.params, steps=10**30), ValueError, "steps: 10{30} is outside 0 .. "),
        (lambda sim: plasmosim.sweep(sim.params, steps=2**31, progress=False), ValueError, "steps: 2147483648 is out"),
    ],
)
def test_a_count_out_of_range_is_refused_naming_it_and_its_range(call, error, words, small, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with plasmosim.Simulation(small, pictures=False) as sim:
        with pytest.raises(error) as e:
            call(sim)
        assert str(e.value).startswith(words.replace("10{30}", str(10**30))), str(e.value)
        assert sim.step_count == 0 and not list(tmp_path.iterdir())


def test_ctrl_c_stops_between_steps(small):
    small["Npas"] = 600
    whole = plasmosim.Simulation(small, pictures=False).run(progress=False)
    sim = plasmosim.Simulation(small, pictures=False)

    def interrupt():
        while sim.step_count < 20:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupt)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        sim.run(progress=True)
    t.join()
    assert 20 <= sim.step_count < 600 and not sim.ended
    assert sim.record["step"].iloc[-1] == sim.step_count
    sim.run(progress=False)
    assert_same_record(sim.record, whole.record)


def test_threads_step_at_once(small):
    small["Npas"] = 600
    sims = [plasmosim.Simulation(small, seed=s, pictures=False) for s in (1, 2)]
    seen = []

    def watch():  # runs while the other threads step: the GIL is free
        while not all(s.ended for s in sims):
            seen.append(sims[0].step_count)
            time.sleep(0.001)

    threads = [threading.Thread(target=s.run, kwargs={"progress": False}) for s in sims]
    threads.append(threading.Thread(target=watch))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert any(0 < n < 600 for n in seen)
    for s, seed in zip(sims, (1, 2), strict=True):
        alone = plasmosim.Simulation(small, seed=seed, pictures=False).run(progress=False)
        assert_same_record(s.record, alone.record)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_a_forked_copy_of_a_two_thread_simulation_steps_on(small):
    # The helper thread lives in the parent only: the child's copy once
    # waited for it for ever.  It steps on alone, as the parent does.
    sim = plasmosim.Simulation(small, seed=3, threads=2, pictures=False)
    sim.run(steps=2, progress=False)

    def child():
        sim.run(steps=5, progress=False)
        record = sim.record.to_csv()
        # Closing the copy once waited for ever for the parent's thread.
        sim.close()
        gc.collect()
        return record

    theirs = in_forked_copy(child)
    assert theirs == sim.run(steps=5, progress=False).record.to_csv()


def test_pictures_that_pass_the_memory_limit_are_refused_before_the_run():
    """Tables that fit, with pictures that do not: a ParameterError, not a MemoryError mid-way."""
    code = (
        "import resource, plasmosim\n"
        f"p = plasmosim.Params.read({str(SMALL)!r})\n"
        "p['Ngrid'] = 3400\n"
        "p['Npas'] = 1\n"
        "resource.setrlimit(resource.RLIMIT_AS, (1_536_000_000, 1_536_000_000))\n"
        "try:\n"
        "    plasmosim.Simulation(p, seed=0)\n"
        "except plasmosim.ParameterError as e:\n"
        "    print('refused:', e)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert "refused:" in r.stdout, r.stdout + r.stderr
    assert "parameter Ngrid = 3400: the run's tables and pictures need" in r.stdout
