"""Sensitivity analysis: Sobol' or Morris indices of run outputs (SALib), every run made by the engine."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from ._config import (
    ConfigError,
    check_keys,
    check_runs,
    load_config,
    parameter_ranges,
    positive_int,
    read_base,
    resolve_path,
    run_config_command,
)
from ._design import Design, design
from ._evaluate import quantity, run_table
from ._files import make_folder, save_figure, write_atomic
from ._outputs import Output, parse_outputs

__all__ = ["SensitivityResult", "main", "sensitivity"]

_KEYS = ("base", "output", "method", "n", "seed", "seeds", "jobs", "levels", "outputs", "time_step", "parameters")


@dataclass
class SensitivityResult:
    """What a sensitivity analysis found.

    Attributes:
        indices: one row per output and parameter.  Sobol': ``S1``, ``S1_conf``,
            ``ST``, ``ST_conf`` (95 % confidence half-widths); Morris: ``mu``,
            ``mu_star``, ``mu_star_conf``, ``sigma``.
        over_time: the same for parasitaemia at every ``time_step`` hours (column ``hours``).
        outputs: the design table and each output per row (mean over the seeds).
        folder: where everything was written.
    """

    indices: pd.DataFrame
    over_time: pd.DataFrame
    outputs: pd.DataFrame
    folder: Path


@dataclass
class _Setup:
    base: Path
    folder: Path
    design: Design
    outputs: list[Output]
    seeds: list[int]
    jobs: int | None
    seed: int
    time_step: float
    last_hour: float


def _setup(path: str | os.PathLike[str], jobs: int | None) -> _Setup:
    cfg, folder = load_config(path)
    file = str(path)
    check_keys(cfg, _KEYS, file)
    if "base" not in cfg:
        raise ConfigError("missing: the parameter file the runs read", "base", file)
    base_path = resolve_path(folder, cfg["base"], "base", file)
    base = read_base(base_path, "base", file)
    params = parameter_ranges(cfg.get("parameters"), base, file=file)
    method = cfg.get("method", "sobol")
    if method not in ("sobol", "morris"):
        raise ConfigError(f"unknown method {method!r} (expected sobol or morris)", "method", file)
    n = positive_int(cfg, "n", 16, file)
    seed = positive_int(cfg, "seed", 0, file, minimum=0)
    levels = positive_int(cfg, "levels", 4, file, minimum=2)
    seeds_cfg = cfg.get("seeds", 1)
    if isinstance(seeds_cfg, int) and not isinstance(seeds_cfg, bool) and seeds_cfg >= 1:
        check_runs(seeds_cfg, f"{seeds_cfg} seeds a row", "seeds", file)
        seeds = list(range(seeds_cfg))
    elif (
        isinstance(seeds_cfg, list)
        and seeds_cfg
        and all(isinstance(s, int) and not isinstance(s, bool) and 0 <= s < 2**64 for s in seeds_cfg)
        and len(set(seeds_cfg)) == len(seeds_cfg)
    ):
        seeds = list(seeds_cfg)
    else:
        raise ConfigError("expected the number of seeds per point, or a list of distinct seeds", "seeds", file)
    npas = [int(base["Npas"])]
    for p in params:
        if p.name == "Npas":
            npas.append(int(p.low))
    last_hour = min(npas) / 10.0
    outputs = parse_outputs(cfg.get("outputs", ["peak_parasitaemia"]), last_hour, file)
    time_step = cfg.get("time_step", 1.0)
    if isinstance(time_step, bool) or not isinstance(time_step, (int, float)) or not time_step >= 0.1:
        raise ConfigError(f"expected hours from 0.1 up, found {time_step!r}", "time_step", file)
    if "jobs" in cfg:
        cfg_jobs = positive_int(cfg, "jobs", None, file)
        jobs = jobs or cfg_jobs
    out = resolve_path(folder, cfg.get("output", "sensitivity-out"), "output", file)
    try:
        d = design(params, method, n, seed, levels=levels)
    except ConfigError as e:
        raise ConfigError(str(e).split(": ", 1)[-1], e.field, file) from None
    check_runs(len(d.table) * len(seeds), f"the design ({len(d.table)} rows) by {len(seeds)} seeds", "seeds", file)
    return _Setup(base_path, out, d, outputs, seeds, jobs, seed, float(time_step), last_hour)


def _indices(d: Design, y: np.ndarray, seed: int) -> dict[str, np.ndarray]:
    """SALib's indices of one output; all 0 when the output does not change at all."""
    from SALib.analyze import morris, sobol

    k = len(d.parameters)
    if d.method == "sobol":
        if np.ptp(y) == 0:
            z = np.zeros(k)
            return {"S1": z, "S1_conf": z, "ST": z, "ST_conf": z}
        r = sobol.analyze(d.problem, y, calc_second_order=False, seed=seed)
        return {key: np.asarray(r[key], dtype=float) for key in ("S1", "S1_conf", "ST", "ST_conf")}
    if np.ptp(y) == 0:
        z = np.zeros(k)
        return {"mu": z, "mu_star": z, "mu_star_conf": z, "sigma": z}
    r = morris.analyze(d.problem, d.unit, y, num_levels=d.options["levels"], seed=seed)
    return {key: np.asarray(r[key], dtype=float) for key in ("mu", "mu_star", "mu_star_conf", "sigma")}


def sensitivity(
    config: str | os.PathLike[str], *, jobs: int | None = None, executor: Any = None, plot: bool = True
) -> SensitivityResult:
    """Runs the sensitivity analysis a config file describes (see the README) and writes its results.

    Every run is made by the engine's sweeps (``jobs`` at a time, or on
    ``executor``); a second call over the same output folder makes only the
    runs still missing.  Writes ``indices.csv``, ``indices_over_time.csv``,
    ``outputs.csv``, ``design.csv`` (and its SALib problem) and, with
    ``plot``, ``indices.png`` and ``indices_over_time.png`` to the output
    folder.  :class:`ConfigError` before any run for a file that cannot be used.
    """
    s = _setup(config, jobs)
    d = s.design
    make_folder(s.folder)
    d.write(s.folder / "design.csv")
    runs = run_table(s.base, d.table, s.seeds, s.folder / "runs", jobs=s.jobs, executor=executor)

    table = d.table.copy()
    y = {o.name: np.array([np.mean([o.of(r) for r in row]) for row in runs.records]) for o in s.outputs}
    for name, v in y.items():
        table[name] = v
    write_atomic(s.folder / "outputs.csv", table.to_csv(index=False, float_format="%.17g"))

    names = [p.name for p in d.parameters]
    frames = []
    for o in s.outputs:
        ix = _indices(d, y[o.name], s.seed)
        frames.append(pd.DataFrame({"output": o.name, "parameter": names, **ix}))
    indices = pd.concat(frames, ignore_index=True)
    write_atomic(s.folder / "indices.csv", indices.to_csv(index=False, float_format="%.17g"))

    # Parasitaemia over time: the step at each time_step hours, or a run's
    # last one when it ended before.
    steps = np.arange(0, round(s.last_hour * 10) + 1, max(1, round(s.time_step * 10)))
    series = np.zeros((len(runs.records), len(steps)))
    for i, row in enumerate(runs.records):
        acc = np.zeros(len(steps))
        for rec in row:
            k = np.searchsorted(rec["step"].to_numpy(), steps, side="right") - 1
            acc += quantity(rec, "parasitaemia")[np.maximum(k, 0)]
        series[i] = acc / len(row)
    frames = []
    for j, step in enumerate(steps):
        ix = _indices(d, series[:, j], s.seed)
        frames.append(pd.DataFrame({"hours": step / 10.0, "parameter": names, **ix}))
    over_time = pd.concat(frames, ignore_index=True)
    write_atomic(s.folder / "indices_over_time.csv", over_time.to_csv(index=False, float_format="%.17g"))

    if plot:
        _plot(indices, over_time, d.method, s.folder)
    return SensitivityResult(indices, over_time, table, s.folder)


def _plot(indices: pd.DataFrame, over_time: pd.DataFrame, method: str, folder: Path) -> None:
    import matplotlib

    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    first, total = ("S1", "ST") if method == "sobol" else ("mu_star", "sigma")
    outputs = list(dict.fromkeys(indices["output"]))
    fig, axes = plt.subplots(1, len(outputs), figsize=(4 * len(outputs), 3.6), squeeze=False)
    for ax, name in zip(axes[0], outputs, strict=True):
        t = indices[indices["output"] == name]
        x = np.arange(len(t))
        w = 0.38
        ax.bar(x - w / 2, t[first], w, yerr=t.get(f"{first}_conf"), label=first, capsize=3)
        ax.bar(x + w / 2, t[total], w, yerr=t.get(f"{total}_conf"), label=total, capsize=3)
        ax.set_xticks(x, t["parameter"], rotation=45, ha="right")
        ax.set_title(name)
        ax.axhline(0, color="black", linewidth=0.5)
    axes[0][0].legend()
    fig.tight_layout()
    save_figure(fig, folder / "indices.png", dpi=100)
    plt.close(fig)

    fig, axes = plt.subplots(1, 2, figsize=(10, 3.6))
    for ax, key in zip(axes, (first, total), strict=True):
        for name, t in over_time.groupby("parameter", sort=False):
            (line,) = ax.plot(t["hours"], t[key], label=name)
            conf = t.get(f"{key}_conf")
            if conf is not None:
                ax.fill_between(
                    t["hours"], t[key] - conf, t[key] + conf, color=line.get_color(), alpha=0.15, linewidth=0
                )
        ax.set_xlabel("hours")
        ax.set_title(f"{key} of parasitaemia")
    axes[0].legend(fontsize="small")
    fig.tight_layout()
    save_figure(fig, folder / "indices_over_time.png", dpi=100)
    plt.close(fig)


def main(argv: Sequence[str] | None = None) -> int:
    """``plasmosim-sensitivity CONFIG.toml``: Sobol' or Morris indices of run outputs."""
    return run_config_command(
        "plasmosim-sensitivity",
        "Sobol' or Morris sensitivity indices (SALib) of run outputs; every run made by the engine. "
        "Started again over the same output folder it makes only the runs still missing.",
        "sensitivity",
        lambda config, jobs: sensitivity(config, jobs=jobs),
        lambda r: print(f"indices of {r.indices['output'].nunique()} outputs in {r.folder / 'indices.csv'}"),
        argv,
    )
