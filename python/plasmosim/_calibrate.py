"""Calibration to an observed culture: ABC-SMC (pyABC) or an optimiser (scipy), every run made by the engine."""

from __future__ import annotations

import io
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from ._config import (
    MAX_RUNS,
    ConfigError,
    ParamRange,
    check_keys,
    check_runs,
    load_config,
    parameter_ranges,
    positive_int,
    read_base,
    resolve_path,
    run_config_command,
)
from ._errors import OutputError
from ._evaluate import batch_name, quantity, run_rows, run_table
from ._files import make_folder, read_input, save_figure, write_atomic

__all__ = ["CalibrationResult", "Observed", "calibrate", "distance", "main", "read_observed"]

_KEYS = ("base", "observed", "output", "method", "replicates", "seed", "jobs", "parameters", "abc", "optimize")
_ABC_KEYS = ("population", "generations", "min_epsilon")
_OPT_KEYS = ("algorithm", "maxiter", "popsize", "tolerance")
# Observed columns and the series of a run each is compared with.
_SERIES = {"parasitaemia": "parasitaemia", "count": "Npt"}
_STAGES = {f"stage{k}": k for k in range(1, 6)}


@dataclass
class Observed:
    """An observed culture: hours and the measured columns.

    Attributes:
        table: ``hours``, ``parasitaemia`` (%) and any of ``count`` (erythrocytes),
            ``stage1`` .. ``stage5`` (% of the cells in each phase of the parasite's cycle).
        columns: the measured columns, in order.
        scales: per column, the divisor of its residuals (per row: its SD column, or the
            mean of the observed column's absolute values).
    """

    table: pd.DataFrame
    columns: list[str]
    scales: dict[str, np.ndarray]

    @property
    def steps(self) -> np.ndarray:
        """The steps of the observed hours."""
        return np.round(self.table["hours"].to_numpy() * 10).astype(np.int64)


def read_observed(path: str | os.PathLike[str], last_hour: float | None = None, field: str = "observed") -> Observed:
    """Reads an observed culture (CSV) and checks it; :class:`ConfigError` naming the file and column."""
    file = str(path)
    try:
        t = pd.read_csv(io.BytesIO(read_input(path)))
    except FileNotFoundError:
        raise ConfigError(f"{file}: no such file", field) from None
    except OSError as e:  # a folder, a path through a file, no permission, a FIFO, ...
        raise ConfigError(f"{file}: cannot be read: {e.strerror or e}", field) from None
    except (pd.errors.EmptyDataError, pd.errors.ParserError, UnicodeDecodeError) as e:
        raise ConfigError(f"{file}: not a CSV table: {e}", field) from None
    known = {"hours", "sd", *_SERIES, *_STAGES, *(f"{c}_sd" for c in (*_SERIES, *_STAGES) if c != "parasitaemia")}
    for c in t.columns:
        if c not in known:
            raise ConfigError(
                f"{file}: unknown column {c!r} (expected hours, parasitaemia, sd, count, stage1..stage5, and NAME_sd)",
                field,
            )
    for c in ("hours", "parasitaemia"):
        if c not in t.columns:
            raise ConfigError(f"{file}: no column {c}", field)
    if len(t) == 0:
        raise ConfigError(f"{file}: no rows", field)
    for c in t.columns:
        v = pd.to_numeric(t[c], errors="coerce").to_numpy(dtype=float)
        bad = np.flatnonzero(~np.isfinite(v))
        if len(bad):
            raise ConfigError(f"{file}: line {bad[0] + 2}, column {c}: not a number ({t[c].iloc[bad[0]]!r})", field)
        neg = np.flatnonzero(v < 0)
        if len(neg):
            raise ConfigError(f"{file}: line {neg[0] + 2}, column {c}: negative ({v[neg[0]]:g})", field)
        t[c] = v
    hours = t["hours"].to_numpy()
    down = np.flatnonzero(np.diff(hours) <= 0)
    if len(down):
        raise ConfigError(
            f"{file}: line {down[0] + 3}, column hours: not after the line before (hours must increase)", field
        )
    if last_hour is not None and hours[-1] > last_hour + 1e-9:
        raise ConfigError(
            f"{file}: line {len(t) + 1}, column hours: {hours[-1]:g} is past the runs' end, hour {last_hour:g}", field
        )
    for c in [c for c in t.columns if c.endswith("sd")]:
        zero = np.flatnonzero(t[c].to_numpy() <= 0)
        if len(zero):
            raise ConfigError(f"{file}: line {zero[0] + 2}, column {c}: an SD must be above 0", field)
    columns = [c for c in ("parasitaemia", "count", *_STAGES) if c in t.columns]
    scales = {}
    for c in columns:
        sd = "sd" if c == "parasitaemia" else f"{c}_sd"
        if sd in t.columns:
            scales[c] = t[sd].to_numpy()
        else:
            m = float(np.mean(np.abs(t[c].to_numpy())))
            scales[c] = np.full(len(t), m if m > 0 else 1.0)
    return Observed(t, columns, scales)


def simulated(records: Sequence[pd.DataFrame], observed: Observed) -> dict[str, np.ndarray]:
    """The observed columns as the runs give them at the observed hours, averaged over the runs."""
    out = {c: np.zeros(len(observed.table)) for c in observed.columns}
    for rec in records:
        k = np.maximum(np.searchsorted(rec["step"].to_numpy(), observed.steps, side="right") - 1, 0)
        for c in observed.columns:
            if c in _STAGES:
                series = rec[f"Iperc{_STAGES[c]}"].to_numpy(dtype=float) / 100.0
            else:
                series = quantity(rec, _SERIES[c])
            out[c] += series[k]
    return {c: v / len(records) for c, v in out.items()}


def distance(sim: dict[str, np.ndarray], observed: Observed) -> float:
    """The root mean square of the scaled residuals (simulated - observed) / scale over every observed value."""
    r = np.concatenate([(sim[c] - observed.table[c].to_numpy()) / observed.scales[c] for c in observed.columns])
    return float(np.sqrt(np.mean(r * r)))


@dataclass
class CalibrationResult:
    """What a calibration found.

    Attributes:
        method: ``abc`` or ``optimize``.
        summary: one row per parameter (ABC: weighted mean, median, 5 % and 95 %
            quantiles of the posterior; optimiser: the optimum), and the distance.
        samples: ABC's posterior samples (the last generation, with ``weight``);
            the optimiser's evaluations (parameters and ``distance``).
        folder: where everything was written.
    """

    method: str
    summary: pd.DataFrame
    samples: pd.DataFrame
    folder: Path


@dataclass
class _Setup:
    base: Path
    folder: Path
    observed: Observed
    params: list[ParamRange]
    method: str
    seeds: list[int]
    seed: int
    jobs: int
    options: dict[str, Any]


def _setup(path: str | os.PathLike[str], jobs: int | None) -> _Setup:
    cfg, folder = load_config(path)
    file = str(path)
    check_keys(cfg, _KEYS, file)
    for key in ("base", "observed"):
        if key not in cfg:
            raise ConfigError("missing", key, file)
    base_path = resolve_path(folder, cfg["base"], "base", file)
    base = read_base(base_path, "base", file)
    params = parameter_ranges(cfg.get("parameters"), base, file=file)
    last = int(base["Npas"]) / 10.0
    if any(p.name == "Npas" for p in params):
        raise ConfigError("Npas is not calibrated: the observed hours are fixed", "parameters.Npas", file)
    obs_path = resolve_path(folder, cfg["observed"], "observed", file)
    try:
        observed = read_observed(obs_path, last)
    except ConfigError as e:
        raise ConfigError(str(e).split(": ", 1)[-1], "observed", file) from None
    method = cfg.get("method", "abc")
    if method not in ("abc", "optimize"):
        raise ConfigError(f"unknown method {method!r} (expected abc or optimize)", "method", file)
    replicates = positive_int(cfg, "replicates", 1, file, maximum=MAX_RUNS)
    seed = positive_int(cfg, "seed", 0, file, minimum=0, maximum=2**64 - replicates)
    cfg_jobs = positive_int(cfg, "jobs", os.cpu_count() or 1, file)
    section = cfg.get(method, {})
    if not isinstance(section, dict):
        raise ConfigError("expected a table", method, file)
    check_keys(section, _ABC_KEYS if method == "abc" else _OPT_KEYS, file, method)
    other = "optimize" if method == "abc" else "abc"
    if other in cfg:
        raise ConfigError(f"the method is {method}: leave [{other}] out", other, file)
    options: dict[str, Any] = {}
    if method == "abc":
        options["population"] = positive_int(section, "population", 100, f"{file}: abc")
        runs = options["population"] * replicates
        check_runs(runs, "a generation (population by replicates)", "abc.population", file)
        options["generations"] = positive_int(section, "generations", 5, f"{file}: abc")
        eps = section.get("min_epsilon", 0.0)
        if isinstance(eps, bool) or not isinstance(eps, (int, float)) or eps < 0:
            raise ConfigError(f"expected a number from 0 up, found {eps!r}", "abc.min_epsilon", file)
        options["min_epsilon"] = float(eps)
    else:
        algorithm = section.get("algorithm", "differential_evolution")
        if algorithm not in ("differential_evolution", "nelder-mead"):
            raise ConfigError(
                f"unknown algorithm {algorithm!r} (expected differential_evolution or nelder-mead)",
                "optimize.algorithm",
                file,
            )
        options["algorithm"] = algorithm
        options["maxiter"] = positive_int(section, "maxiter", 30, f"{file}: optimize")
        options["popsize"] = positive_int(section, "popsize", 8, f"{file}: optimize")
        check_runs(
            options["popsize"] * len(params) * replicates,
            "a generation (popsize by parameters by replicates)",
            "optimize.popsize",
            file,
        )
        tol = section.get("tolerance", 0.01)
        if isinstance(tol, bool) or not isinstance(tol, (int, float)) or tol <= 0:
            raise ConfigError(f"expected a number above 0, found {tol!r}", "optimize.tolerance", file)
        options["tolerance"] = float(tol)
    out = resolve_path(folder, cfg.get("output", "calibration-out"), "output", file)
    seeds = list(range(seed, seed + replicates))
    return _Setup(base_path, out, observed, params, method, seeds, seed, jobs or cfg_jobs, options)


def _table(params: list[ParamRange], x: np.ndarray) -> pd.DataFrame:
    """Parameter values (rows of x, each in the parameters' drawing space) as a design table."""
    x = np.atleast_2d(x)
    return pd.DataFrame({p.name: p.from_unit(x[:, k]) for k, p in enumerate(params)})


def _evaluate(s: _Setup, table: pd.DataFrame) -> tuple[np.ndarray, list]:
    """The distance of each row of a table of values, and the runs' records (kept under evaluations/)."""
    folder = s.folder / "evaluations" / batch_name(s.base, table, s.seeds)
    runs = run_table(s.base, table, s.seeds, folder, jobs=s.jobs)
    d = np.array([distance(simulated(row, s.observed), s.observed) for row in runs.records])
    return d, runs.records


class _AbcModel:
    """The model pyABC calls: one particle's runs, its simulated columns flattened."""

    def __init__(self, s: _Setup) -> None:
        self.s = s

    def __call__(self, pars: dict[str, float]) -> dict[str, np.ndarray]:
        table = pd.DataFrame(
            {
                p.name: [
                    int(np.clip(np.floor(pars[p.name]), p.low, p.high)) if p.scale == "integer" else float(pars[p.name])
                ]
                for p in self.s.params
            }
        )
        records = run_rows(self.s.base, table, self.s.seeds, jobs=1).records
        sim = simulated(records[0], self.s.observed)
        return {c: sim[c] for c in self.s.observed.columns}


def _guard_git_hash() -> None:
    """Makes pyABC's record of the working folder's git commit unable to stop a calibration.

    pyABC stores the commit of the folder a calibration starts in, through
    GitPython, and catches only the errors it expects.  GitPython 3.3 refuses
    every repository operation with a git older than 2.52 (Debian 12 has
    2.39), so every calibration started inside a git checkout ended in
    ``UnsupportedOperation``.  Any failure now becomes the recorded text, as
    pyABC itself records the errors it catches; with a git GitPython accepts,
    the commit is recorded as before.
    """
    from pyabc.storage import history

    original = history.git_hash
    if getattr(original, "_plasmosim_guarded", False):
        return

    def git_hash() -> str:
        try:
            return str(original())
        except Exception as e:  # the commit is information only: never a reason to stop
            return f"git commit not recorded: {type(e).__name__}: {e}"

    git_hash._plasmosim_guarded = True  # type: ignore[attr-defined]
    history.git_hash = git_hash


def _abc(s: _Setup) -> tuple[pd.DataFrame, pd.DataFrame]:
    import pyabc
    import sqlalchemy.exc

    _guard_git_hash()
    priors = {}
    for p in s.params:
        if p.scale == "log":
            priors[p.name] = pyabc.RV("loguniform", p.low, p.high)
        else:
            hi = p.high + 1.0 if p.scale == "integer" else p.high
            priors[p.name] = pyabc.RV("uniform", p.low, hi - p.low)
    prior = pyabc.Distribution(**priors)
    observed = s.observed

    def dist(a: dict[str, np.ndarray], b: dict[str, np.ndarray]) -> float:
        return distance({c: a[c] for c in observed.columns}, observed)

    sampler = (
        pyabc.sampler.MulticoreEvalParallelSampler(n_procs=s.jobs) if s.jobs > 1 else pyabc.sampler.SingleCoreSampler()
    )
    abc = pyabc.ABCSMC(_AbcModel(s), prior, dist, population_size=s.options["population"], sampler=sampler)
    db = s.folder / "abc.db"
    url = f"sqlite:///{db.resolve()}"
    target = {c: observed.table[c].to_numpy() for c in observed.columns}
    done = 0
    try:
        if db.is_file():
            h = pyabc.History(url)
            if h.n_populations > 0:
                abc.load(url, h.id)
                done = h.max_t + 1
        if done == 0:
            if db.is_file():
                db.unlink()
            np.random.seed(s.seed)
            abc.new(url, target)
        history = abc.history
        left = s.options["generations"] - done
        if left > 0:
            np.random.seed(s.seed + done)
            history = abc.run(minimum_epsilon=s.options["min_epsilon"], max_nr_populations=left)
        df, w = history.get_distribution(m=0, t=history.max_t)
    except sqlalchemy.exc.DBAPIError as e:  # a full disk, a damaged database
        raise OutputError(f"{db}: cannot write: {e.orig}") from None
    samples = df[[p.name for p in s.params]].reset_index(drop=True)
    samples["weight"] = np.asarray(w) / np.sum(w)
    rows = []
    for p in s.params:
        v = samples[p.name].to_numpy()
        q = _weighted_quantiles(v, samples["weight"].to_numpy(), [0.05, 0.5, 0.95])
        rows.append(
            {
                "parameter": p.name,
                "mean": float(np.sum(v * samples["weight"])),
                "median": q[1],
                "q05": q[0],
                "q95": q[2],
            }
        )
    summary = pd.DataFrame(rows)
    summary["epsilon"] = float(history.get_all_populations()["epsilon"].iloc[-1])
    summary["generations"] = history.max_t + 1
    return summary, samples


def _weighted_quantiles(v: np.ndarray, w: np.ndarray, ps: Sequence[float]) -> list[float]:
    order = np.argsort(v)
    v, w = v[order], w[order]
    c = np.cumsum(w) - 0.5 * w
    c /= np.sum(w)
    return [float(np.interp(p, c, v)) for p in ps]


def _optimize(s: _Setup) -> tuple[pd.DataFrame, pd.DataFrame]:
    from scipy import optimize

    bounds = [(lo, hi) for lo, hi in (p.unit_bounds for p in s.params)]
    if any(p.scale == "integer" for p in s.params):
        bounds = [
            (lo, hi - 1e-9) if p.scale == "integer" else (lo, hi) for p, (lo, hi) in zip(s.params, bounds, strict=True)
        ]
    seen: list[tuple[np.ndarray, float]] = []

    def many(x: np.ndarray) -> np.ndarray:
        # scipy hands the population as (parameters, points).
        d, _ = _evaluate(s, _table(s.params, x.T))
        seen.extend(zip(list(x.T), d, strict=True))
        return d

    if s.options["algorithm"] == "differential_evolution":
        # scipy's types know neither vectorized=True (many takes and gives
        # arrays) nor bounds as (min, max) pairs, both of which scipy takes.
        res = optimize.differential_evolution(
            many,  # type: ignore[arg-type]
            bounds,  # type: ignore[arg-type]
            maxiter=s.options["maxiter"],
            popsize=s.options["popsize"],
            tol=s.options["tolerance"],
            seed=s.seed,
            polish=False,
            vectorized=True,
            updating="deferred",
        )
    else:
        x0 = np.array([(lo + hi) / 2 for lo, hi in bounds])
        res = optimize.minimize(  # type: ignore[call-overload]  # bounds as (min, max) pairs, as above
            lambda x: float(many(x[:, None])[0]),
            x0,
            method="Nelder-Mead",
            bounds=bounds,
            options={
                "maxiter": s.options["maxiter"] * len(bounds) * 10,
                "xatol": s.options["tolerance"],
                "fatol": s.options["tolerance"],
            },
        )
    best = _table(s.params, np.asarray(res.x)[None, :]).iloc[0]
    summary = pd.DataFrame({"parameter": [p.name for p in s.params], "value": [best[p.name] for p in s.params]})
    summary["distance"] = float(res.fun)
    summary["evaluations"] = len(seen)
    summary["converged"] = bool(res.success)
    samples = _table(s.params, np.array([x for x, _ in seen]))
    samples["distance"] = [d for _, d in seen]
    return summary, samples


def calibrate(config: str | os.PathLike[str], *, jobs: int | None = None, plot: bool = True) -> CalibrationResult:
    """Fits the parameters a config file names to its observed culture (see the README).

    ABC-SMC (pyABC; its database ``abc.db`` in the output folder makes a
    second call go on from the last finished generation) or an optimiser
    (scipy's differential evolution or Nelder-Mead on the distance, with the
    same seeds for every evaluation; a second call finds the finished
    evaluations' runs in the output folder and goes on from there).  Writes
    ``summary.csv``, ``posterior.csv`` (ABC) or ``evaluations.csv`` and
    ``optimum.csv`` (optimiser), and with ``plot`` ``fit.png``.
    """
    s = _setup(config, jobs)
    make_folder(s.folder)
    if s.method == "abc":
        summary, samples = _abc(s)
        write_atomic(s.folder / "posterior.csv", samples.to_csv(index=False, float_format="%.17g"))
        fit_points = samples.sample(n=min(20, len(samples)), weights="weight", random_state=s.seed, replace=True)
        fit = fit_points[[p.name for p in s.params]].to_numpy(dtype=float)
    else:
        summary, samples = _optimize(s)
        write_atomic(s.folder / "evaluations.csv", samples.to_csv(index=False, float_format="%.17g"))
        write_atomic(
            s.folder / "optimum.csv", summary[["parameter", "value"]].to_csv(index=False, float_format="%.17g")
        )
        fit = np.array([[summary.set_index("parameter").loc[p.name, "value"] for p in s.params]], dtype=float)
    write_atomic(s.folder / "summary.csv", summary.to_csv(index=False, float_format="%.17g"))
    if plot:
        _plot_fit(s, fit)
    return CalibrationResult(s.method, summary, samples, s.folder)


def _plot_fit(s: _Setup, values: np.ndarray) -> None:
    import matplotlib

    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    table = pd.DataFrame(
        {
            p.name: values[:, k].astype(np.int64) if p.scale == "integer" else values[:, k]
            for k, p in enumerate(s.params)
        }
    ).drop_duplicates()
    runs = run_table(s.base, table, s.seeds, s.folder / "fit-runs", jobs=s.jobs)
    each = [quantity(rec, "parasitaemia") for row in runs.records for rec in row]
    n = min(len(c) for c in each)
    curves = np.array([c[:n] for c in each])
    hours = runs.records[0][0]["hours"].to_numpy()[:n]
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.fill_between(
        hours,
        np.quantile(curves, 0.05, axis=0),
        np.quantile(curves, 0.95, axis=0),
        alpha=0.25,
        linewidth=0,
        label="5-95 % of the fitted runs",
    )
    ax.plot(hours, np.median(curves, axis=0), label="median of the fitted runs")
    obs = s.observed.table
    yerr = obs["sd"] if "sd" in obs.columns else None
    ax.errorbar(obs["hours"], obs["parasitaemia"], yerr=yerr, fmt="o", color="black", label="observed", markersize=4)
    ax.set_xlabel("hours")
    ax.set_ylabel("parasitaemia (%)")
    ax.legend(fontsize="small")
    fig.tight_layout()
    save_figure(fig, s.folder / "fit.png", dpi=100)
    plt.close(fig)


def main(argv: Sequence[str] | None = None) -> int:
    """``plasmosim-calibrate CONFIG.toml``: fits parameters to an observed culture."""

    def report(r: Any) -> None:
        print(r.summary.to_string(index=False))
        print(f"results in {r.folder}")

    return run_config_command(
        "plasmosim-calibrate",
        "Fits parameters to an observed culture by ABC-SMC (pyABC) or an optimiser (scipy); every run "
        "made by the engine. Started again over the same output folder it goes on where it stopped.",
        "calibration",
        lambda config, jobs: calibrate(config, jobs=jobs),
        report,
        argv,
    )
