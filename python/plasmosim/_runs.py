"""Whole runs and sweeps of runs."""

from __future__ import annotations

import concurrent.futures as cf
import io
import itertools
import os
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import xarray as xr

from . import _core
from ._errors import ParameterError, RunFileError, SweepFileError, SweepNotFound
from ._params import Params, _count, _seed, canonical_name
from ._simulation import Simulation, _as_params

__all__ = ["SweepResult", "read_csv", "read_sweep", "run", "sweep", "to_dataset"]


def _exact_csv(path: str | os.PathLike[str] | io.StringIO, **kw: Any) -> pd.DataFrame:
    # pandas before 3 parses decimals exactly only when asked to.
    if int(pd.__version__.split(".")[0]) < 3:
        kw["float_precision"] = "round_trip"
    return pd.read_csv(path, **kw)


def read_csv(path: str | os.PathLike[str]) -> pd.DataFrame:
    """Reads a run's CSV (the program's ``--csv`` file) as :attr:`Simulation.record` holds it.

    Every value is exact; ``hours`` and the ``Ctot`` columns are floats, the
    others integers.  Raises :class:`RunFileError` (a ``ValueError``) naming
    the file when it cannot be read as a run's CSV.
    """
    name = os.fspath(path)
    try:
        header = pd.read_csv(path, nrows=0).columns
        if list(header[:2]) != ["step", "hours"]:
            raise RunFileError(f"{name}: not a run's CSV file: its first columns are not step, hours", name)
        reals = {c: np.float64 for c in header if c == "hours" or c.startswith("Ctot")}
        return _exact_csv(path, dtype=reals)
    except UnicodeDecodeError as e:
        byte = e.object[e.start]
        raise RunFileError(f"{name}: not a run's CSV file: byte {byte:#04x} is not UTF-8 text", name) from None
    except RunFileError:
        raise
    except (ValueError, OverflowError) as e:  # pandas' parser (and an empty file), values of the wrong type
        raise RunFileError(f"{name}: not a run's CSV file: {e}", name) from None


def to_dataset(record: pd.DataFrame, attrs: Mapping[str, Any] | None = None) -> xr.Dataset:
    """A run's record as an ``xarray.Dataset`` with time in hours as its coordinate.

    ``Npt``, ``Ninft``, ``Nfreep`` and ``Iperci`` over ``hours``; ``Iperc``
    over (``hours``, ``type``) and ``Ctot`` over (``hours``, ``field``); the
    step number as a second coordinate along ``hours``.
    """
    hours = record["hours"].to_numpy()
    iperc = [c for c in record.columns if c.startswith("Iperc") and c != "Iperci"]
    ctot = [c for c in record.columns if c.startswith("Ctot")]
    data: dict[str, tuple[str | tuple[str, str], np.ndarray]] = {
        name: ("hours", record[name].to_numpy()) for name in ("Npt", "Ninft", "Nfreep", "Iperci")
    }
    data["Iperc"] = (("hours", "type"), record[iperc].to_numpy())
    data["Ctot"] = (("hours", "field"), record[ctot].to_numpy())
    ds = xr.Dataset(
        data,
        coords={
            "hours": hours,
            "step": ("hours", record["step"].to_numpy()),
            "type": np.arange(len(iperc)),
            "field": np.arange(len(ctot)),
        },
        attrs=dict(attrs or {}),
    )
    ds["hours"].attrs["units"] = "h"
    ds["Iperci"].attrs["long_name"] = "parasitaemia (hundredths of a percent)"
    ds["Iperc"].attrs["long_name"] = "composition by type (parts per 10000)"
    ds["Ctot"].attrs["long_name"] = "medium totals (0: grand total of all fields; then field 1, 2, ...)"
    return ds


def run(
    params: Params | str | os.PathLike[str],
    seed: int = 0,
    steps: int | None = None,
    *,
    progress: bool = False,
    threads: int | None = None,
    netcdf: str | os.PathLike[str] | None = None,
    fields_every: int = 0,
    fields_deflate: int | None = None,
) -> xr.Dataset:
    """Makes a run (all its steps, or ``steps``) and returns its record as an ``xarray.Dataset``.

    Time in hours is the coordinate; see :func:`to_dataset`.  The attributes
    hold the parameter file, the values set, the seed and how the run ended.
    A check of the model stopping the run raises :class:`~plasmosim.ModelStop`.

    With ``netcdf``, the run is also written to that NetCDF-4 file as
    ``plasmosim --netcdf`` writes it (``xarray.open_dataset(netcdf)`` reads
    it), with the lattice fields every ``fields_every`` steps when given, at
    deflate level ``fields_deflate`` (default 1); see
    :meth:`Simulation.write_netcdf`.  A file that exists is not overwritten
    (:class:`~plasmosim.OutputError`).
    """
    p = _as_params(params)
    with Simulation(p, seed, pictures=False, threads=threads) as sim:
        if netcdf is not None:
            sim.write_netcdf(netcdf, fields_every, 1 if fields_deflate is None else fields_deflate)
        elif fields_every or fields_deflate is not None:
            raise ParameterError("fields_every and fields_deflate need netcdf=PATH")
        sim.run(steps, progress=progress)
        attrs = {
            "param_file": p.file,
            "overrides": ", ".join(f"{k}={v!r}" for k, v in p.overrides.items()),
            "seed": str(sim.seed),
            "end_reason": sim.end_reason or "",
            "end_step": sim.end_step if sim.end_step is not None else sim.step_count,
            "version": _core.__version__,
        }
        return to_dataset(sim.record, attrs)


@dataclass
class SweepResult:
    """The runs of a sweep: the summary (one row a run) and each run's record by run id.

    Unpacks as ``summary, records = plasmosim.sweep(...)``.  ``stats`` is the
    replicate statistics of the program's sweep folder (``stats.csv``), when
    read by :func:`read_sweep` from a folder that has them.
    """

    summary: pd.DataFrame
    records: dict[str, pd.DataFrame] = field(default_factory=dict)
    stats: pd.DataFrame | None = None

    def __iter__(self) -> Iterator[Any]:
        return iter((self.summary, self.records))


def sweep_table(path: Path, read: Callable[[Path], pd.DataFrame]) -> pd.DataFrame:
    """A CSV file of a sweep's folder by ``read``; :class:`SweepFileError` naming it when it cannot be read as one."""
    try:
        return read(path)
    except RunFileError as e:  # read_csv's own, naming the file
        why = str(e).removeprefix(f"{path}: ")
        raise SweepFileError(f"{path}: not a sweep's file: {why}", str(path)) from None
    except (ValueError, OverflowError) as e:  # pandas' parser and types, text that is not UTF-8
        raise SweepFileError(f"{path}: not a sweep's file: {e}", str(path)) from None


def _missing(folder: Path, name: str, what: str) -> str:
    """The message of a sweep's folder without its file ``name`` (which holds ``what``)."""
    if not folder.exists():
        return f"{folder}: no such folder; a sweep's output folder holds {name} ({what})"
    if not folder.is_dir():
        return f"{folder}: not a folder; a sweep's output folder holds {name} ({what})"
    return f"{folder}: not a sweep's output folder, or not yet: no {name} in it ({what})"


def read_sweep(folder: str | os.PathLike[str]) -> SweepResult:
    """Reads the output folder of ``plasmosim sweep``: ``runs.csv``, ``runs/<run id>.csv`` and ``stats.csv``.

    Raises :class:`SweepNotFound` (a ``FileNotFoundError``) when the folder
    has no ``runs.csv``, :class:`SweepFileError` (a ``ValueError``) naming
    the file when one of them cannot be read as a sweep's.
    """
    folder = Path(folder)
    summary_path = folder / "runs.csv"
    if not summary_path.is_file():
        raise SweepNotFound(
            _missing(folder, "runs.csv", "the summary, written as its runs complete"), str(summary_path), str(folder)
        )
    summary = sweep_table(summary_path, lambda p: _exact_csv(p, dtype={"run_id": str}))
    if "run_id" not in summary.columns:
        raise SweepFileError(f"{summary_path}: not a sweep's summary (no column run_id)", str(summary_path))
    records = {}
    for run_id in summary["run_id"]:
        # A run's record is runs/<run id>.csv: an id is a file's name, no path.
        if not isinstance(run_id, str) or run_id in ("", ".", "..") or "/" in run_id or "\0" in run_id:
            raise SweepFileError(f"{summary_path}: {run_id!r} in column run_id is not a run id", str(summary_path))
        path = folder / "runs" / f"{run_id}.csv"
        if path.is_file():
            records[run_id] = sweep_table(path, read_csv)
    stats_path = folder / "stats.csv"
    stats = sweep_table(stats_path, _exact_csv) if stats_path.is_file() else None
    return SweepResult(summary, records, stats)


_SUMMARY = ("end_reason", "end_step", "stop_reason", "Npt", "Ninft", "Nfreep", "peak_Iperci", "peak_step")


def _record_of_text(text: str) -> pd.DataFrame:
    """A run's record from its CSV's text, as :func:`read_csv` reads the file (empty for none)."""
    if not text:
        return pd.DataFrame()
    header = text[: text.find("\n")].split(",")
    reals = {c: np.float64 for c in header if c == "hours" or c.startswith("Ctot")}
    return _exact_csv(io.StringIO(text), dtype=reals)


def _results(out: Sequence[tuple[Any, ...]]) -> list[dict[str, Any]]:
    """The engine's runs (:func:`_core.run_runs`) as a sweep's summary values, each with its record."""
    results = []
    for *values, wall, text in out:
        r = dict(zip(_SUMMARY, values, strict=True))
        r["wall_seconds"] = wall
        r["record"] = _record_of_text(text)
        results.append(r)
    return results


def _one(params: Params, seed: int, steps: int | None, threads: int) -> dict[str, Any]:
    """One run of a sweep on a user's executor, in whatever process or machine runs it."""
    out = _core.run_runs(params.text, params.file, [params._pairs()], [(0, seed)], 1, threads, _steps(steps))
    return _results(out)[0]


def _steps(steps: int | None) -> int:
    """``steps`` as the engine takes it: -1 for every step."""
    if steps is None:
        return -1
    if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)):
        raise TypeError(f"steps: expected an int or None, got {type(steps).__name__}")
    if steps < 1:
        raise ValueError(f"steps: {steps}; a sweep's runs make 1 step or more")
    return _count("steps", steps, 1, 2**31 - 1)


def _values(name: str, values: Any) -> list[Any]:
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        values = [values]
    values = list(values)
    if not values:
        raise ValueError(f"vary[{name!r}]: no values")
    return values


def _record_lines(text: str) -> list[int]:
    """The line (from 1) where each record of a CSV text starts: blank lines skipped, quoted line ends kept."""
    starts, line, quoted, empty, k = [], 1, False, True, 0
    while k < len(text):
        ch = text[k]
        if ch == '"':
            quoted = not quoted
        if ch in "\r\n":
            if ch == "\r" and text[k + 1 : k + 2] == "\n":
                k += 1
            if not quoted:
                empty = True
            line += 1
        elif empty and not ch.isspace():
            starts.append(line)
            empty = False
        k += 1
    return starts


def _same_parameter(names: Iterable[str]) -> tuple[str, str] | None:
    """The first name that spells a parameter already named (``Fdil(2)`` after ``Fdil2``), and that one."""
    seen: dict[str, str] = {}
    for name in names:
        key = canonical_name(name)
        if key in seen:
            return name, seen[key]
        seen[key] = name
    return None


def _design_rows(
    design: pd.DataFrame | str | os.PathLike[str], seeds: list[int]
) -> list[tuple[dict, list[int], int | None]]:
    """The combinations of a design: values by column, seeds, and the line of the file (None for a DataFrame)."""
    if isinstance(design, pd.DataFrame):
        table, lines = design, None
    else:
        file = str(design)
        try:
            table = pd.read_csv(design)
            starts = _record_lines(Path(design).read_bytes().decode("utf-8", "replace"))
        except (pd.errors.EmptyDataError, pd.errors.ParserError, UnicodeDecodeError) as e:
            raise ParameterError(f"{file}: not a design table (a CSV file with a header line): {e}", file) from None
        except OSError as e:  # missing, a folder, a path through a file, no permission, ...
            raise ParameterError(f"{file}: cannot be read: {e.strerror or e}", file) from None
        header, lines = (starts[0], starts[1:]) if starts else (1, [])
        if len(lines) != len(table):  # a line this count does not see as pandas does
            header, lines = 1, list(range(2, len(table) + 2))
        for c in table.columns:  # pandas names a repeated column NAME.1
            if "." in c and c.rsplit(".", 1)[0] in table.columns and c.rsplit(".", 1)[1].isdigit():
                name = c.rsplit(".", 1)[0]
                raise ParameterError(f"{file}:{header}: column {name} appears twice", file, header, name)
    same = _same_parameter([str(c) for c in table.columns if c != "seed"])
    if same:
        name, other = same
        if lines is None:
            raise ParameterError(f"design: column {name}: the same parameter as column {other}", None, None, name)
        raise ParameterError(
            f"{design}:{header}: column {name}: the same parameter as column {other}", str(design), header, name
        )
    if len(table) == 0:
        if lines is None:
            raise ParameterError("design: no rows")
        raise ParameterError(f"{design}: no rows", str(design))
    names = [c for c in table.columns if c != "seed"]
    rows: list[tuple[dict, list[int], int | None]] = []
    for k, row in enumerate(table.to_dict("records")):
        values = {n: row[n].item() if isinstance(row[n], np.generic) else row[n] for n in names}
        if lines is None:
            rows.append((values, [_seed(row["seed"])] if "seed" in table.columns else seeds, None))
            continue
        line = lines[k]
        for n in table.columns:
            if isinstance(row[n], float) and np.isnan(row[n]):
                raise ParameterError(f"{design}:{line}: column {n}: no value", str(design), line, n)
        try:
            row_seeds = [_seed(row["seed"])] if "seed" in table.columns else seeds
        except (TypeError, ValueError) as e:
            raise ParameterError(
                f"{design}:{line}: column seed: {e} (a seed is a whole number from 0 to 2**64 - 1)",
                str(design),
                line,
                "seed",
            ) from None
        rows.append((values, row_seeds, line))
    return rows


def _plan(
    base: Params,
    vary: Mapping[str, Sequence[int | float] | int | float] | None,
    seeds: Iterable[int],
    design: pd.DataFrame | str | os.PathLike[str] | None,
) -> tuple[list[str], list[tuple[str, dict, int, Params]]]:
    """The varied names and the runs of a sweep (run id, values, seed, parameters), each run once."""
    vary = dict(vary or {})
    names = list(vary)
    seeds = [_seed(s) for s in seeds]
    if not seeds:
        raise ValueError("seeds: no seeds")
    if len(set(seeds)) != len(seeds):
        raise ValueError("seeds: a seed is listed twice")
    if design is not None:
        if vary:
            raise ValueError("design: a sweep takes its runs from a design or from vary, not both")
        combos = _design_rows(design, seeds)
        names = [n for n in (combos[0][0] if combos else {})]
    else:
        same = _same_parameter(names)
        if same:
            raise ValueError(f"vary: {same[0]!r} is the same parameter as {same[1]!r}")
        combos = [
            (dict(zip(names, combo, strict=True)), seeds, None)
            for combo in itertools.product(*(_values(n, vary[n]) for n in names))
        ]
    runs = []
    made = set()
    for values, row_seeds, line in combos:
        p = base.copy()
        for name, value in values.items():
            if line is None:
                p[name] = value
                continue
            try:
                p[name] = value
            except (KeyError, TypeError, ValueError) as e:
                why = str(e.args[0] if isinstance(e, KeyError) and e.args else e).removeprefix(f"{name}: ")
                raise ParameterError(f"{design}:{line}: column {name}: {why}", str(design), line, name) from None
        for seed in row_seeds:
            run_id = _core.run_id(p.text, p.file, p._pairs(), seed)
            if run_id in made:  # a row that comes to a run already listed shares it
                continue
            made.add(run_id)
            runs.append((run_id, values, seed, p))
    return names, runs


def _local(
    base: Params, runs: list[tuple[str, dict, int, Params]], jobs: int, threads: int, steps: int, bar: Any
) -> list[dict[str, Any]]:
    """The runs made in this process by the engine's pool, ``jobs`` at a time (``plasmosim sweep --jobs``'s)."""
    rows: list[list[tuple[str, str]]] = []
    row_of: dict[tuple[tuple[str, str], ...], int] = {}
    which = []
    for _, _, seed, p in runs:
        pairs = p._pairs()
        k = row_of.setdefault(tuple(pairs), len(rows))
        if k == len(rows):
            rows.append(pairs)
        which.append((k, seed))

    def show(ended: int) -> None:
        bar.update(ended - bar.n)

    out = _core.run_runs(base.text, base.file, rows, which, jobs, threads, steps, show if bar is not None else None)
    return _results(out)


def _on_executor(
    executor: Any, runs: list[tuple[str, dict, int, Params]], steps: int | None, threads: int, bar: Any
) -> list[dict[str, Any]]:
    """The runs made one per task on a user's ``concurrent.futures`` executor or ``dask.distributed`` Client."""
    if hasattr(executor, "get_executor") and not isinstance(executor, cf.Executor):
        executor = executor.get_executor()  # a dask.distributed Client
    results: dict[int, dict[str, Any]] = {}
    futures: dict[Any, int] = {}
    try:
        for k, (_, _, seed, p) in enumerate(runs):
            futures[executor.submit(_one, p, seed, steps, threads)] = k
        for fut in cf.as_completed(futures):
            results[futures[fut]] = fut.result()
            if bar is not None:
                bar.update(1)
    except BaseException:
        for fut in futures:
            fut.cancel()
        raise
    return [results[k] for k in range(len(runs))]


def sweep(
    params: Params | str | os.PathLike[str],
    vary: Mapping[str, Sequence[int | float] | int | float] | None = None,
    seeds: Iterable[int] = (0,),
    executor: cf.Executor | Any = None,
    *,
    steps: int | None = None,
    max_workers: int | None = None,
    progress: bool = True,
    design: pd.DataFrame | str | os.PathLike[str] | None = None,
) -> SweepResult:
    """Runs every combination of the values in ``vary`` with every seed, on the C++ engine.

    The runs are those of ``plasmosim sweep``: the values' Cartesian product
    (first parameter slowest) by the seeds (fastest), each with the run id
    the program gives it.  Every run is read and checked before any starts
    (:class:`~plasmosim.ParameterError`).  By default they run in this
    process, ``max_workers`` at a time (default: one per core), in threads
    of the pool that makes ``plasmosim sweep --jobs N``'s runs: no process
    is started, so a plain script needs no ``if __name__ == "__main__":``,
    and Ctrl-C ends the runs under way after their step and raises
    ``KeyboardInterrupt``.  With ``executor`` they run one per task on it:
    any ``concurrent.futures.Executor`` (a ``ProcessPoolExecutor`` to run
    them in processes), or a ``dask.distributed.Client`` (the way to take a
    sweep to a cluster).  A run stopped by a check of the model gets
    ``end_reason`` "stopped" in the summary.  With ``steps``, each run makes
    only its first ``steps`` steps (1 or more); a run cut there has
    ``end_reason`` "".

    In place of ``vary``, ``design`` lists the combinations one per row (a
    DataFrame, or a CSV file as ``plasmosim sweep`` reads one: a column per
    parameter and optionally ``seed``), each with every seed, or once with
    its own seed when there is a ``seed`` column; rows that come to the same
    run share it.
    A design file that cannot be used (not a CSV table, a column that is no
    parameter, a value that is missing, of the wrong kind or refused) raises
    :class:`~plasmosim.ParameterError` naming the file, the line and the column.

    Returns a :class:`SweepResult`: the summary (``run_id``, the varied
    values, ``seed``, ``end_reason``, ``end_step``, ``Npt``, ``Ninft``,
    ``Nfreep``, ``peak_Iperci``, ``peak_step``, ``wall_seconds``) and the
    records by run id.
    """
    base = _as_params(params)
    names, runs = _plan(base, vary, seeds, design)
    n_steps = _steps(steps)
    if max_workers is not None and (
        isinstance(max_workers, bool) or not isinstance(max_workers, int) or max_workers < 1
    ):
        raise ValueError(f"max_workers: expected None or a positive int, got {max_workers!r}")
    threads = 1 if len(runs) > 1 else 0
    bar = None
    if progress:
        from tqdm.auto import tqdm

        bar = tqdm(total=len(runs), unit="run", desc="plasmosim sweep")
    try:
        if executor is None:
            results = _local(base, runs, max_workers or os.cpu_count() or 1, threads, n_steps, bar)
        else:
            results = _on_executor(executor, runs, steps, threads, bar)
    finally:
        if bar is not None:
            bar.close()

    rows, records = [], {}
    for (run_id, values, seed, _), r in zip(runs, results, strict=True):
        records[run_id] = r.pop("record")
        r.pop("stop_reason", None)
        rows.append({"run_id": run_id, **values, "seed": seed, **r})
    columns = ["run_id", *names, "seed", "end_reason", "end_step", "Npt", "Ninft", "Nfreep"]
    columns += ["peak_Iperci", "peak_step", "wall_seconds"]
    return SweepResult(pd.DataFrame(rows, columns=columns), records)
