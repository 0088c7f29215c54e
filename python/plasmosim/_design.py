"""Designs: tables of parameter combinations for sweeps (Latin hypercube, Sobol/Saltelli, Morris, full grid)."""

from __future__ import annotations

import argparse
import itertools
import json
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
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
)
from ._files import make_folder, special_file, write_atomic

__all__ = ["METHODS", "Design", "design", "design_from_config", "main"]

METHODS = ("lhs", "sobol", "morris", "grid")


@dataclass
class Design:
    """A design: its table of values (one row a combination) and what made it.

    Attributes:
        table: the values, one column a parameter (integers for ``integer`` parameters).
        unit: the same points in the space they were drawn in (SALib's problem space).
        parameters: the ranges.
        method: ``lhs``, ``sobol``, ``morris`` or ``grid``.
        options: the method's settings (``n``, ``seed``, ``second_order``, ``levels``...).
    """

    table: pd.DataFrame
    unit: np.ndarray
    parameters: list[ParamRange]
    method: str
    options: dict[str, Any] = field(default_factory=dict)

    @property
    def problem(self) -> dict[str, Any]:
        """SALib's problem: ``num_vars``, ``names``, ``bounds`` (in the drawing space), and the scales."""
        return {
            "num_vars": len(self.parameters),
            "names": [p.name for p in self.parameters],
            "bounds": [p.unit_bounds for p in self.parameters],
            "scales": [p.scale for p in self.parameters],
            "value_bounds": [[p.low, p.high] for p in self.parameters],
            "method": self.method,
            **self.options,
        }

    def write(self, path: str | os.PathLike[str]) -> Path:
        """Writes the table as CSV at ``path`` and SALib's problem beside it (``<stem>.problem.json``).

        Returns the problem file's path.
        """
        path = Path(path)
        make_folder(path.parent)
        write_atomic(path, self.table.to_csv(index=False, float_format="%.17g"))
        problem = problem_path(path)
        write_atomic(problem, json.dumps(self.problem, indent=2) + "\n")
        return problem


def problem_path(table: str | os.PathLike[str]) -> Path:
    """The problem file beside a design table: ``design.csv`` -> ``design.problem.json``."""
    table = Path(table)
    return table.with_name(table.stem + ".problem.json")


def design(
    parameters: Sequence[ParamRange],
    method: str = "lhs",
    n: int = 16,
    seed: int = 0,
    *,
    second_order: bool = False,
    levels: int = 4,
) -> Design:
    """Draws a design over ``parameters``; the same seed gives the same table.

    ``lhs``: ``n`` points of a Latin hypercube.  ``sobol``: Saltelli's scheme
    on a scrambled Sobol' sequence, ``n`` base points giving n·(d+2) rows
    (n·(2d+2) with ``second_order``), ``n`` a power of 2.  ``morris``: ``n``
    trajectories of d+1 points on a grid of ``levels`` levels.  ``grid``:
    every combination of ``levels`` values of each parameter (``n`` unused).
    """
    from SALib.sample import latin, morris, sobol

    params = list(parameters)
    if method not in METHODS:
        raise ConfigError(f"unknown method {method!r} (expected one of {', '.join(METHODS)})", "method")
    if not params:
        raise ConfigError("no parameters", "parameters")
    d = len(params)
    rows = {
        "lhs": n,
        "sobol": n * (2 * d + 2 if second_order else d + 2),
        "morris": n * (d + 1),
        "grid": levels**d,
    }[method]
    if rows > MAX_RUNS:  # before anything is drawn
        key = "levels" if method == "grid" else "n"
        raise ConfigError(f"the design would have {rows} rows, more than {MAX_RUNS}", key)
    problem = {"num_vars": len(params), "names": [p.name for p in params], "bounds": [p.unit_bounds for p in params]}
    options: dict[str, Any] = {"n": n, "seed": seed}
    if method == "lhs":
        unit = latin.sample(problem, n, seed=seed)
    elif method == "sobol":
        if n < 2 or n & (n - 1):
            raise ConfigError(f"Sobol' designs take a power of 2 for n, found {n}", "n")
        unit = sobol.sample(problem, n, calc_second_order=second_order, seed=seed)
        options["second_order"] = second_order
    elif method == "morris":
        # The sampler lays out a grid of levels / 2 points for each trajectory.
        if levels < 2 or levels % 2 or levels > MAX_RUNS:
            raise ConfigError(
                f"Morris designs take an even number of levels from 2 to {MAX_RUNS}, found {levels}", "levels"
            )
        unit = morris.sample(problem, n, num_levels=levels, seed=seed)
        options["levels"] = levels
    else:
        if levels < 2:
            raise ConfigError(f"a grid takes at least 2 levels, found {levels}", "levels")
        values = [p.grid(levels) for p in params]
        rows = list(itertools.product(*values))
        table = pd.DataFrame(rows, columns=[p.name for p in params])
        for p in params:
            if p.scale == "integer":
                table[p.name] = table[p.name].astype(np.int64)
        unit = np.column_stack([p.to_unit(table[p.name].to_numpy()) for p in params])
        options = {"levels": levels}
        return Design(table, unit, params, method, options)
    table = pd.DataFrame({p.name: p.from_unit(unit[:, k]) for k, p in enumerate(params)})
    return Design(table, np.asarray(unit, dtype=float), params, method, options)


def design_from_config(path: str | os.PathLike[str]) -> tuple[Design, dict[str, Any]]:
    """The design a design file describes, and the file's settings (``output``, ``base``, ``seeds``)."""
    cfg, folder = load_config(path)
    file = str(path)
    check_keys(cfg, ("base", "method", "n", "seed", "levels", "second_order", "output", "seeds", "parameters"), file)
    if "base" not in cfg:
        raise ConfigError("missing: the parameter file the runs read", "base", file)
    base_path = resolve_path(folder, cfg["base"], "base", file)
    base = read_base(base_path, "base", file)
    params = parameter_ranges(cfg.get("parameters"), base, file=file)
    method = cfg.get("method", "lhs")
    if method not in METHODS:
        raise ConfigError(f"unknown method {method!r} (expected one of {', '.join(METHODS)})", "method", file)
    n = positive_int(cfg, "n", 16, file)
    seed = positive_int(cfg, "seed", 0, file, minimum=0)
    levels = positive_int(cfg, "levels", 4, file, minimum=2)
    second_order = cfg.get("second_order", False)
    if not isinstance(second_order, bool):
        raise ConfigError("expected true or false", "second_order", file)
    seeds = cfg.get("seeds", [0])
    if (
        not isinstance(seeds, list)
        or not seeds
        or any(isinstance(s, bool) or not isinstance(s, int) or not 0 <= s < 2**64 for s in seeds)
    ):
        raise ConfigError("expected a list of whole numbers from 0 to 2**64 - 1", "seeds", file)
    output = table_file(resolve_path(folder, cfg.get("output", "design.csv"), "output", file), "output", file)
    try:
        d = design(params, method, n, seed, second_order=second_order, levels=levels)
    except ConfigError as e:
        raise ConfigError(str(e).split(": ", 1)[-1], e.field, file) from None
    check_runs(len(d.table) * len(seeds), f"the design ({len(d.table)} rows) by {len(seeds)} seeds", "seeds", file)
    return d, {"output": output, "base": base_path, "seeds": seeds}


def table_file(path: Path, field: str, file: str | None) -> Path:
    """``path`` as the design table's file: ConfigError when it names a folder (``"."``, ``".."``, one that exists)."""
    if path.name in ("", ".", "..") or path.is_dir():
        raise ConfigError(f"{path} is a folder: expected the table's file name, e.g. design.csv", field, file)
    return path


def write_sweep_file(path: Path, base: Path, table: Path, output: Path, seeds: Sequence[int]) -> None:
    """A sweep file that runs a design table: ``plasmosim sweep FILE``."""

    def rel(p: Path) -> str:
        return os.path.relpath(p.resolve(), path.parent.resolve())

    text = (
        f"# The runs of {table.name}, each with every seed.\n"
        f"base = {json.dumps(rel(base))}\noutput = {json.dumps(rel(output))}\n"
        f"design = {json.dumps(rel(table))}\nseeds = {json.dumps([int(s) for s in seeds])}\n"
    )
    write_atomic(path, text)


def main(argv: Sequence[str] | None = None) -> int:
    """``plasmosim-design CONFIG.toml``: writes a design table, its SALib problem and a sweep file that runs it."""
    ap = argparse.ArgumentParser(
        prog="plasmosim-design",
        description="Writes a design table (Latin hypercube, Sobol'/Saltelli, Morris or full grid) for a sweep, "
        "SALib's problem file beside it, and a sweep file that runs it.",
    )
    ap.add_argument("config", help="the design file (TOML)")
    ap.add_argument("--output", "-o", help="the table to write (default: the file's output, or design.csv)")
    args = ap.parse_args(argv)
    try:
        d, settings = design_from_config(args.config)
        out = table_file(Path(args.output), "--output", None) if args.output else settings["output"]
        if special_file(out):
            # The problem and the sweep file go beside the table, and a sweep reads it back.
            raise ConfigError(f"{out} is a device, a FIFO or a socket; the design table is a file", "output")
        problem = d.write(out)
        sweep_file = out.with_name(out.stem + ".sweep.toml")
        write_sweep_file(sweep_file, settings["base"], out, out.with_name(out.stem + "-runs"), settings["seeds"])
    except ConfigError as e:
        print(f"plasmosim-design: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"plasmosim-design: {e}", file=sys.stderr)
        return 3
    print(
        f"{len(d.table)} rows ({d.method}) in {out}; SALib problem in {problem}; "
        f"run them with: plasmosim sweep {sweep_file}"
    )
    return 0
