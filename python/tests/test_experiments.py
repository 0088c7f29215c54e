import concurrent.futures as cf
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import plasmosim
import pytest
from conftest import ROOT, SMALL
from plasmosim import ConfigError, ParamRange, design, run_table

DATA = ROOT / "examples" / "data"


@pytest.fixture
def culture(tmp_path):
    """The small example cut to 60 steps, in the test's folder."""
    text = SMALL.read_text().splitlines()
    text[5] = "60"
    path = tmp_path / "culture.par"
    path.write_text("\n".join(text) + "\n")
    return path


def write(path: Path, text: str) -> Path:
    path.write_text(text)
    return path


# ---- designs


RANGES = [
    ParamRange("Pinf0", 0.02, 0.2, "log"),
    ParamRange("Pinfa", 0.2, 1.0, "uniform"),
    ParamRange("Kmix", 0, 120, "integer"),
]


@pytest.mark.parametrize(
    ("method", "n", "rows"),
    [("lhs", 10, 10), ("sobol", 8, 8 * (3 + 2)), ("morris", 4, 4 * (3 + 1)), ("grid", 0, 3**3)],
)
def test_designs_are_in_bounds_reproducible_and_sized(method, n, rows, tmp_path):
    d = design(RANGES, method, n, seed=5, levels=4 if method == "morris" else 3)
    t = d.table
    assert list(t.columns) == ["Pinf0", "Pinfa", "Kmix"]
    assert len(t) == rows
    for p in RANGES:
        assert t[p.name].between(p.low, p.high).all(), p.name
    assert t["Kmix"].dtype == np.int64
    if method != "grid":
        again = design(RANGES, method, n, seed=5)
        pd.testing.assert_frame_equal(again.table, t)
        assert not design(RANGES, method, n, seed=6).table.equals(t)
    problem = json.loads(Path(d.write(tmp_path / "d.csv")).read_text())
    assert problem["names"] == ["Pinf0", "Pinfa", "Kmix"]
    assert problem["bounds"][0] == pytest.approx([np.log10(0.02), np.log10(0.2)])
    assert problem["bounds"][2] == [0, 121]
    assert problem["scales"] == ["log", "uniform", "integer"]
    assert (tmp_path / "d.csv").read_text().splitlines()[0] == "Pinf0,Pinfa,Kmix"


def test_log_scale_spreads_evenly_in_the_logarithm():
    t = design([ParamRange("Pinf0", 0.001, 1.0, "log")], "lhs", 300, seed=1).table
    # A Latin hypercube puts exactly one point in each of 300 equal slices of log10.
    cells = np.floor((np.log10(t["Pinf0"]) + 3) / 3 * 300).astype(int)
    assert sorted(cells) == list(range(300))


def test_design_command_writes_a_sweep_that_runs_and_its_stats(culture, tmp_path, program_path):
    cfg = write(
        tmp_path / "design.toml",
        'base = "culture.par"\nmethod = "lhs"\nn = 3\nseed = 1\nseeds = [0, 1, 2]\noutput = "d.csv"\n'
        '[parameters]\nPinf0 = { bounds = [0.02, 0.2], scale = "log" }\nKmix = { bounds = [0, 60] }\n',
    )
    r = subprocess.run([sys.executable, "-m", "plasmosim", "design", str(cfg)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "d.problem.json").is_file()
    sweep = tmp_path / "d.sweep.toml"
    r = subprocess.run([program_path, "sweep", "--quiet", "--jobs", "2", str(sweep)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    s = plasmosim.stats(tmp_path / "d-runs")
    assert s.parameters == ["Pinf0", "Kmix"]
    assert len(s.combinations) == 3
    assert len(s.table) == 3 * 61
    assert (s.table["n"] == 3).all()
    # Each statistic against numpy over the runs' records.
    summary, records = plasmosim.read_sweep(tmp_path / "d-runs")
    first = summary[summary["Pinf0"] == s.combinations.iloc[0]["Pinf0"]]
    iperci = np.array([records[k]["Iperci"].to_numpy() for k in first["run_id"]], dtype=float)
    got = s.of("Iperci", int(s.combinations.index[0]))
    assert got["mean"].to_numpy() == pytest.approx(iperci.mean(axis=0), rel=1e-15)
    assert got["sd"].to_numpy() == pytest.approx(iperci.std(axis=0, ddof=1), rel=1e-12, abs=1e-12)
    for q in (5, 25, 50, 75, 95):
        assert np.array_equal(got[f"q{q:02d}"].to_numpy(), np.quantile(iperci, q / 100, axis=0))
    ax = s.plot("Iperci", band="sd")
    assert len(ax.lines) == 3


# ---- refusals, before any run


BAD_PARAMETERS = [
    ("Pinf0 = { bounds = [0.2, 0.02] }", "parameters.Pinf0.bounds", "reversed"),
    ("Pinf0 = { bounds = [0.1, 0.1] }", "parameters.Pinf0.bounds", "equal"),
    ("Pinfx = { bounds = [0.1, 0.2] }", "parameters.Pinfx", "no parameter Pinfx"),
    ("Kmix = { bounds = [0.5, 10] }", "parameters.Kmix.bounds", "whole-number bounds"),
    ('Kmix = { bounds = [0, 10], scale = "uniform" }', "parameters.Kmix.scale", "integer parameter"),
    ('Pinf0 = { bounds = [0, 0.2], scale = "log" }', "parameters.Pinf0.bounds", "above 0"),
    ('Pinf0 = { bounds = [0.1, 0.2], scale = "cubic" }', "parameters.Pinf0.scale", "unknown scale"),
]


@pytest.mark.parametrize(("line", "field", "words"), BAD_PARAMETERS)
@pytest.mark.parametrize("tool", ["design", "sensitivity", "calibrate"])
def test_bad_parameters_are_refused_naming_the_field(tool, line, field, words, culture, tmp_path):
    obs = write(tmp_path / "obs.csv", "hours,parasitaemia\n0,4\n1,4.5\n")
    head = 'base = "culture.par"\noutput = "out"\n' + ('observed = "obs.csv"\n' if tool == "calibrate" else "")
    cfg = write(tmp_path / "c.toml", head + "[parameters]\n" + line + "\n")
    fn = {
        "design": plasmosim.design_from_config,
        "sensitivity": plasmosim.sensitivity,
        "calibrate": plasmosim.calibrate,
    }[tool]
    with pytest.raises(ConfigError) as e:
        fn(cfg)
    assert e.value.field == field
    assert words in str(e.value)
    assert str(cfg) in str(e.value)
    assert obs.is_file() and not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("csv", "words"),
    [
        ("hours,parasitaemia\n", "no rows"),
        ("hours,parasitaemia\n0,4\n1,\n", "line 3, column parasitaemia: not a number"),
        ("hours,parasitaemia\n0,4\n1,nan\n", "line 3, column parasitaemia: not a number"),
        ("hours,parasitaemia\n-1,4\n1,4\n", "line 2, column hours: negative"),
        ("hours,parasitaemia\n0,4\n2,4\n1,4\n", "line 4, column hours: not after the line before"),
        ("hours,parasitaemia\n0,4\n0,4\n", "line 3, column hours"),
        ("hours,parasitaemia\n0,4\n99,4\n", "past the runs' end"),
        ("hours,parasitaemia,sd\n0,4,0\n", "line 2, column sd: an SD must be above 0"),
        ("hours,parasitemia\n0,4\n", "unknown column 'parasitemia'"),
        ("hours\n0\n", "no column parasitaemia"),
    ],
)
def test_bad_observed_data_is_refused_naming_the_file_and_column(csv, words, culture, tmp_path):
    write(tmp_path / "obs.csv", csv)
    cfg = write(
        tmp_path / "c.toml",
        'base = "culture.par"\nobserved = "obs.csv"\noutput = "out"\n[parameters]\nPinf0 = { bounds = [0.01, 0.2] }\n',
    )
    with pytest.raises(ConfigError) as e:
        plasmosim.calibrate(cfg)
    assert e.value.field == "observed"
    assert words in str(e.value)
    assert "obs.csv" in str(e.value)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    ("outputs", "field", "words"),
    [
        ('["peak_parasitaemia", "peak_hours"]', "outputs[1]", "unknown output 'peak_hours'"),
        ('["Npt@7.25"]', "outputs[0]", "every 0.1 h"),
        ('["Npt@5", "Npt@9"]', "outputs[1]", "the runs end at hour 6"),
        ('["final_Nfoo"]', "outputs[0]", "unknown output"),
        ("[]", "outputs", "expected a list"),
    ],
)
def test_unknown_outputs_are_refused(outputs, field, words, culture, tmp_path):
    cfg = write(
        tmp_path / "c.toml",
        f'base = "culture.par"\noutput = "out"\noutputs = {outputs}\n'
        "[parameters]\nPinf0 = { bounds = [0.01, 0.2] }\n",
    )
    with pytest.raises(ConfigError) as e:
        plasmosim.sensitivity(cfg)
    assert e.value.field == field
    assert words in str(e.value)
    assert not (tmp_path / "out").exists()


def test_commands_exit_2_on_a_refused_file(culture, tmp_path):
    cfg = write(tmp_path / "c.toml", 'base = "culture.par"\n[parameters]\nPinf0 = { bounds = [0.2, 0.1] }\n')
    for tool in ("design", "sensitivity"):
        r = subprocess.run([sys.executable, "-m", "plasmosim", tool, str(cfg)], capture_output=True, text=True)
        assert r.returncode == 2
        assert "parameters.Pinf0.bounds" in r.stderr
    r = subprocess.run([sys.executable, "-m", "plasmosim", "frobnicate"], capture_output=True, text=True)
    assert r.returncode == 2


# ---- evaluations


def test_tables_run_alike_in_process_and_on_an_executor_and_are_not_made_twice(culture, tmp_path):
    table = pd.DataFrame({"Pinf0": [0.05, 0.1, 0.05], "Kmix": [0, 30, 0]})
    a = run_table(culture, table, [0, 1], tmp_path / "a", jobs=2)
    assert a.made == 4  # the third row is the first one's runs
    with cf.ThreadPoolExecutor(2) as ex:
        b = run_table(culture, table, [0, 1], tmp_path / "b", executor=ex, chunks=2)
    for ra, rb in zip(a.records, b.records, strict=True):
        for x, y in zip(ra, rb, strict=True):
            pd.testing.assert_frame_equal(x, y)
    pd.testing.assert_frame_equal(a.records[0][1], a.records[2][1])
    # In memory, the same records.
    c = plasmosim.run_rows(culture, table, [0, 1], jobs=2)
    for ra, rc in zip(a.records, c.records, strict=True):
        for x, y in zip(ra, rc, strict=True):
            pd.testing.assert_frame_equal(x, y)
    again = run_table(culture, table, [0, 1], tmp_path / "a", jobs=2)
    assert again.made == 0


def test_a_toml_base_over_a_base_runs_as_its_122_line_form(culture, tmp_path):
    # The same values in a TOML file whose base is a TOML file over the .par
    # file: run_rows (the ABC calibration's evaluations) and run_table (the
    # sweep) make the same runs from either, bit for bit.
    lines = culture.read_text().splitlines()
    lines[5] = "40"
    par = write(tmp_path / "short.par", "\n".join(lines) + "\n")
    write(tmp_path / "mid.toml", 'base = "culture.par"\n[time]\nNpas = 50\n')
    top = write(tmp_path / "top.toml", 'base = "mid.toml"\n[time]\nNpas = 40\n')
    assert plasmosim.Params.read(top).to_dict() == plasmosim.Params.read(par).to_dict()
    table = pd.DataFrame({"Pinf0": [0.05, 0.1], "Kmix": [0, 30]})
    by_par = plasmosim.run_rows(par, table, [0, 3], jobs=2)
    by_toml = plasmosim.run_rows(top, table, [0, 3], jobs=2)
    swept = run_table(top, table, [0, 3], tmp_path / "t", jobs=2)
    assert by_toml.end_reasons == by_par.end_reasons == swept.end_reasons
    for rp, rt, rs in zip(by_par.records, by_toml.records, swept.records, strict=True):
        for x, y, z in zip(rp, rt, rs, strict=True):
            assert len(x) == 41
            pd.testing.assert_frame_equal(x, y, check_exact=True)
            pd.testing.assert_frame_equal(x, z, check_exact=True)


# ---- sensitivity


def test_sobol_gives_nmax_exactly_zero_and_the_infection_parameter_a_clear_index(culture, tmp_path):
    cfg = write(
        tmp_path / "s.toml",
        'base = "culture.par"\noutput = "out"\nmethod = "sobol"\nn = 16\nseed = 3\nseeds = 1\njobs = 2\n'
        'outputs = ["peak_parasitaemia", "final_Npt", "Ninft@3"]\n'
        '[parameters]\nPinf0 = { bounds = [0.02, 0.2], scale = "log" }\nNmax = { bounds = [1000, 5000] }\n',
    )
    r = plasmosim.sensitivity(cfg)
    ix = r.indices.set_index(["output", "parameter"])
    for out in ("peak_parasitaemia", "final_Npt", "Ninft@3"):
        assert ix.loc[(out, "Nmax"), "ST"] == 0.0
        assert ix.loc[(out, "Nmax"), "S1"] == 0.0
    assert ix.loc[("peak_parasitaemia", "Pinf0"), "ST"] > 0.5
    assert ix.loc[("peak_parasitaemia", "Pinf0"), "S1"] > 0.5
    assert {"S1_conf", "ST_conf"} <= set(r.indices.columns)
    t = r.over_time
    assert sorted(t["hours"].unique()) == [float(h) for h in range(7)]
    assert (t[t["parameter"] == "Nmax"]["ST"] == 0).all()
    for name in (
        "indices.csv",
        "indices_over_time.csv",
        "outputs.csv",
        "indices.png",
        "indices_over_time.png",
        "design.csv",
        "design.problem.json",
    ):
        assert (tmp_path / "out" / name).is_file(), name
    # The model outputs themselves: rows that differ only in Nmax give the same numbers.
    o = r.outputs
    assert o.groupby("Pinf0")["peak_parasitaemia"].nunique().max() == 1
    # Started again: every run is found, none made.
    mtime = {p: p.stat().st_mtime_ns for p in (tmp_path / "out" / "runs" / "out" / "runs").glob("*.csv")}
    again = plasmosim.sensitivity(cfg, plot=False)
    pd.testing.assert_frame_equal(again.indices, r.indices)
    assert {p: p.stat().st_mtime_ns for p in mtime} == mtime


def test_morris_ranks_the_infection_parameter_above_nmax(culture, tmp_path):
    cfg = write(
        tmp_path / "m.toml",
        'base = "culture.par"\noutput = "out"\nmethod = "morris"\nn = 6\nlevels = 4\nseeds = 1\njobs = 2\n'
        'outputs = ["peak_parasitaemia"]\n'
        '[parameters]\nPinf0 = { bounds = [0.02, 0.2], scale = "log" }\nNmax = { bounds = [1000, 5000] }\n',
    )
    ix = plasmosim.sensitivity(cfg, plot=False).indices.set_index("parameter")
    assert ix.loc["Nmax", "mu_star"] == 0.0
    assert ix.loc["Pinf0", "mu_star"] > 1.0


# ---- calibration (the shipped synthetic experiment: Pinf0 = 0.08)


def test_optimiser_recovers_the_infection_parameter(tmp_path):
    cfg = write(
        tmp_path / "o.toml",
        (DATA / "calibrate-optimize.toml")
        .read_text()
        .replace('"culture.par"', json.dumps(str(DATA / "culture.par")))
        .replace('"observed.csv"', json.dumps(str(DATA / "observed.csv")))
        .replace('"../../out/calibrate-optimize"', '"out"'),
    )
    r = plasmosim.calibrate(cfg, jobs=2)
    best = r.summary.set_index("parameter").loc["Pinf0", "value"]
    assert abs(best / 0.08 - 1) < 0.15
    assert (tmp_path / "out" / "fit.png").is_file()
    assert (tmp_path / "out" / "optimum.csv").is_file()
    # Started again it finds every evaluation's runs and ends at the same optimum.
    again = plasmosim.calibrate(cfg, jobs=2, plot=False)
    assert again.summary.set_index("parameter").loc["Pinf0", "value"] == best


@pytest.fixture
def git_checkout(tmp_path, monkeypatch):
    """A git repository with one commit, made with the machine's git, as the working folder."""
    repo = tmp_path / "analysis"
    repo.mkdir()
    env = {**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t"}
    env["GIT_COMMITTER_EMAIL"] = "t@t"
    for args in (["init", "-q"], ["commit", "-q", "--allow-empty", "-m", "start"]):
        subprocess.run(["git", *args], cwd=repo, env=env, check=True)
    monkeypatch.chdir(repo)
    return repo


def test_abc_posterior_covers_the_infection_parameter(tmp_path, git_checkout):
    # Started inside a git checkout, as analyses are kept: pyABC records its
    # commit, and a GitPython that refuses the machine's git must not stop it.
    cfg = write(
        tmp_path / "a.toml",
        (DATA / "calibrate-abc.toml")
        .read_text()
        .replace('"culture.par"', json.dumps(str(DATA / "culture.par")))
        .replace('"observed.csv"', json.dumps(str(DATA / "observed.csv")))
        .replace('"../../out/calibrate-abc"', '"out"')
        .replace("replicates = 2", "replicates = 1")
        .replace("population = 40", "population = 25")
        .replace("generations = 4", "generations = 2"),
    )
    # One process: the sampler draws from the seed alone, so the posterior
    # is the same on every run of the test (pyABC's parallel sampler seeds
    # its worker processes itself).
    r = plasmosim.calibrate(cfg, jobs=1)
    row = r.summary.set_index("parameter").loc["Pinf0"]
    assert row["q05"] <= 0.08 <= row["q95"]
    assert row["q95"] / row["q05"] < 3  # the data narrow the prior (0.01 to 0.3) down
    assert r.samples["weight"].sum() == pytest.approx(1.0)
    assert (tmp_path / "out" / "posterior.csv").is_file()
    # The database holds the generations: asked for one more, it goes on from there.
    more = write(tmp_path / "a.toml", cfg.read_text().replace("generations = 2", "generations = 3"))
    r2 = plasmosim.calibrate(more, jobs=2, plot=False)
    assert int(r2.summary["generations"].iloc[0]) == 3


def test_python_sweeps_give_the_programs_statistics(culture, tmp_path, program_path):
    summary, records = plasmosim.sweep(
        culture, vary={"Pinf0": [0.05, 0.1]}, seeds=[0, 1, 2], max_workers=2, progress=False
    )
    mine = plasmosim.stats_of(summary, records, ["Pinf0"])
    write(tmp_path / "s.toml", 'base = "culture.par"\noutput = "out"\nseeds = [0, 1, 2]\n[vary]\nPinf0 = [0.05, 0.1]\n')
    r = subprocess.run([program_path, "sweep", "--quiet", str(tmp_path / "s.toml")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    theirs = plasmosim.stats(tmp_path / "out")
    assert list(mine.table.columns) == list(theirs.table.columns)
    for c in mine.table.columns:
        a, b = mine.table[c].to_numpy(dtype=float), theirs.table[c].to_numpy(dtype=float)
        if c.endswith(("_mean", "_sd")):
            np.testing.assert_allclose(a, b, rtol=1e-14, atol=1e-9, err_msg=c)
        else:
            np.testing.assert_array_equal(a, b, err_msg=c)


def test_python_sweep_of_a_design_makes_the_programs_runs(culture, tmp_path, program_path):
    write(tmp_path / "d.csv", "Pinf0,Kmix,seed\n0.05,0,0\n0.05,0,1\n0.1,30,4\n0.1,30,4\n")
    summary, records = plasmosim.sweep(culture, design=tmp_path / "d.csv", max_workers=2, progress=False)
    assert list(summary.columns[:4]) == ["run_id", "Pinf0", "Kmix", "seed"]
    assert len(summary) == 3
    write(tmp_path / "s.toml", 'base = "culture.par"\noutput = "out"\ndesign = "d.csv"\n')
    r = subprocess.run([program_path, "sweep", "--quiet", str(tmp_path / "s.toml")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    theirs = plasmosim.read_sweep(tmp_path / "out")
    assert list(theirs.summary["run_id"]) == list(summary["run_id"])
    for run_id, rec in records.items():
        pd.testing.assert_frame_equal(rec, theirs.records[run_id])
    with pytest.raises(ValueError, match="design or from vary"):
        plasmosim.sweep(culture, vary={"Kmix": [0]}, design=tmp_path / "d.csv", progress=False)
