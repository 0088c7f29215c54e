"""Model evaluations of the experiment tools: tables of runs made by the engine's sweeps.

Every evaluation is a C++ run made by the sweep machinery (``plasmosim
sweep``'s, in this process on ``jobs`` threads, or in pieces on a
``concurrent.futures`` executor); Python only writes the design table and
reads the records back.  A table's runs go to a folder of their own, so a
tool started again finds the runs it made before and makes only the others.
"""

from __future__ import annotations

import concurrent.futures as cf
import hashlib
import io
import json
import os
import shutil
from collections.abc import Sequence
from pathlib import Path
from typing import Any, cast

import numpy as np
import pandas as pd

from . import _core
from ._errors import PlasmosimError
from ._files import make_folder, write_atomic

__all__ = ["TableRuns", "quantity", "run_rows", "run_table"]

_COLUMNS = ("step", "hours", "Npt", "Ninft", "Nfreep", "Iperci")


class TableRuns:
    """The runs of a design table: the records of each row's seeds.

    Attributes:
        folder: where the runs are (``out/`` or ``chunk-*/out/`` under it).
        records: one list per row of the table, one record per seed (a DataFrame as the run's CSV holds it).
        end_reasons: the same shape: how each run ended.
        made: the runs made by this call (the others were there from an earlier one).
    """

    def __init__(
        self, folder: Path, records: list[list[pd.DataFrame]], end_reasons: list[list[str]], made: int
    ) -> None:
        self.folder, self.records, self.end_reasons, self.made = folder, records, end_reasons, made


def _value_text(v: Any) -> str:
    if isinstance(v, (bool, np.bool_)):
        raise TypeError("a design value is a number")
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    return repr(float(v))


def _write_batch(folder: Path, base: Path, table: pd.DataFrame, seeds: Sequence[int]) -> Path:
    make_folder(folder)
    lines = [",".join(table.columns)]
    for row in table.itertuples(index=False):
        lines.append(",".join(_value_text(v) for v in row))
    design = folder / "design.csv"
    text = "\n".join(lines) + "\n"
    if not design.is_file() or design.read_text() != text:
        write_atomic(design, text)
    sweep = folder / "sweep.toml"
    write_atomic(
        sweep,
        f'base = {json.dumps(str(Path(base).resolve()))}\noutput = "out"\ndesign = "design.csv"\n'
        f"seeds = {json.dumps([int(s) for s in seeds])}\n",
    )
    return sweep


def _run_sweep(sweep: str, jobs: int, threads: int) -> dict[str, Any]:
    """One sweep file made by the engine (in whatever process runs it)."""
    return dict(_core.run_sweep_file(sweep, jobs, threads))


def _read_batch(folder: Path, table: pd.DataFrame, seeds: Sequence[int]) -> tuple[list, list]:
    out = folder / "out"
    summary = pd.read_csv(out / "runs.csv", dtype=str, keep_default_na=False)
    names = list(table.columns)
    key_of: dict[tuple[str, ...], tuple[str, str]] = {}
    for row in summary.itertuples(index=False):
        d = cast(Any, row)._asdict()  # a namedtuple; pandas' types see only a tuple
        key_of[(*(d[n] for n in names), d["seed"])] = (d["run_id"], d["end_reason"])
    records, reasons = [], []
    for row in table.itertuples(index=False):
        texts = [_value_text(v) for v in row]
        rec_row, why_row = [], []
        for s in seeds:
            found = key_of.get((*texts, str(int(s))))
            if found is None:
                raise PlasmosimError(f"{out}: the run of {dict(zip(names, texts, strict=True))} seed {s} is missing")
            run_id, why = found
            rec_row.append(_read_record(out / "runs" / f"{run_id}.csv"))
            why_row.append(why)
        records.append(rec_row)
        reasons.append(why_row)
    return records, reasons


_EXACT: dict[str, Any] = {"float_precision": "round_trip"} if int(pd.__version__.split(".")[0]) < 3 else {}


def _read_record(path: Path) -> pd.DataFrame:
    # Read once as doubles (exact for these integers), then the counts back to integers.
    t = pd.read_csv(path, dtype=np.float64, **_EXACT)
    for c in t.columns:
        if c != "hours" and not c.startswith("Ctot"):
            t[c] = t[c].astype(np.int64)
    return t


def _record_of_text(text: str, what: str) -> pd.DataFrame:
    if not text:
        raise PlasmosimError(f"{what}: the run stopped at set-up")
    t = pd.read_csv(io.StringIO(text), dtype=np.float64, **_EXACT)
    for c in t.columns:
        if c != "hours" and not c.startswith("Ctot"):
            t[c] = t[c].astype(np.int64)
    return t


def run_rows(
    base: str | os.PathLike[str], table: pd.DataFrame, seeds: Sequence[int], *, jobs: int | None = None
) -> TableRuns:
    """Makes every row of ``table`` with every seed over ``base``, keeping the records in memory only.

    The runs are those :func:`run_table` makes (the sweep's own run of each,
    ``jobs`` at a time in threads of this process, in the pool of
    ``plasmosim sweep``), without files: for evaluations
    nobody needs again (the particles of ABC).
    """
    base = Path(base)
    text = _core.read_text(str(base))
    rows = [
        [(n, _value_text(v)) for n, v in zip(table.columns, row, strict=True)] for row in table.itertuples(index=False)
    ]
    jobs = jobs or os.cpu_count() or 1
    runs = [(i, int(s)) for i in range(len(rows)) for s in seeds]
    out = _core.run_runs(text, str(base), rows, runs, jobs, 1 if jobs > 1 else 0)
    k = len(seeds)
    records = [
        [_record_of_text(out[i * k + j][-1], f"{dict(rows[i])} seed {seeds[j]}") for j in range(k)]
        for i in range(len(rows))
    ]
    reasons = [[out[i * k + j][0] for j in range(k)] for i in range(len(rows))]
    return TableRuns(Path(), records, reasons, len(out))


def batch_name(base: Path, table: pd.DataFrame, seeds: Sequence[int]) -> str:
    """A name that follows the runs asked for: the base file's text, the table and the seeds."""
    h = hashlib.sha256()
    h.update(Path(base).read_bytes())
    h.update(",".join(table.columns).encode())
    for row in table.itertuples(index=False):
        h.update((",".join(_value_text(v) for v in row) + "\n").encode())
    h.update(json.dumps([int(s) for s in seeds]).encode())
    return h.hexdigest()[:16]


def run_table(
    base: str | os.PathLike[str],
    table: pd.DataFrame,
    seeds: Sequence[int],
    folder: str | os.PathLike[str],
    *,
    jobs: int | None = None,
    executor: cf.Executor | Any = None,
    chunks: int | None = None,
    keep: bool = True,
) -> TableRuns:
    """Makes every row of ``table`` with every seed over ``base`` and returns the records.

    Without ``executor`` the runs are one sweep made in this process, ``jobs``
    at a time (default: one per core); with one (any ``concurrent.futures``
    executor, or a ``dask.distributed`` Client, whose workers see
    ``folder``), the table is cut into ``chunks`` sweeps (default: 4 per
    worker or 8) made one per task.  Runs already in ``folder`` from an
    earlier call are not made again.  ``keep=False`` removes the folder once
    the records are read.
    """
    folder = Path(folder)
    base = Path(base)
    table = table.reset_index(drop=True)
    if len(table) == 0:
        raise ValueError("table: no rows")
    # Rows that are the same run are made once.
    jobs = jobs or os.cpu_count() or 1
    threads = 1 if jobs > 1 or executor is not None else 0
    if executor is None:
        sweep = _write_batch(folder, base, table, seeds)
        made = _run_sweep(str(sweep), jobs, threads)["made"]
        records, reasons = _read_batch(folder, table, seeds)
    else:
        if hasattr(executor, "get_executor") and not isinstance(executor, cf.Executor):
            executor = executor.get_executor()  # a dask.distributed Client
        n = chunks or 8
        parts = [p for p in np.array_split(np.arange(len(table)), min(n, len(table))) if len(p)]
        subs = []
        for k, idx in enumerate(parts):
            sub = folder / f"chunk-{k:04d}"
            subs.append((sub, table.iloc[idx].reset_index(drop=True), _write_batch(sub, base, table.iloc[idx], seeds)))
        futures = [executor.submit(_run_sweep, str(s), 1, 1) for _, _, s in subs]
        made = 0
        try:
            for f in cf.as_completed(futures):
                made += f.result()["made"]
        except BaseException:
            for f in futures:
                f.cancel()
            raise
        records, reasons = [], []
        for sub, part, _ in subs:
            r, w = _read_batch(sub, part, seeds)
            records += r
            reasons += w
    if not keep:
        shutil.rmtree(folder, ignore_errors=True)
    return TableRuns(folder, records, reasons, made)


def quantity(record: pd.DataFrame, name: str) -> np.ndarray:
    """A quantity of a run's record over its steps: a column, ``parasitaemia`` (%), ``glucose`` or ``lactate``."""
    if name == "parasitaemia":
        return record["Iperci"].to_numpy(dtype=float) / 100.0
    if name in ("glucose", "lactate"):
        ctot = [c for c in record.columns if c.startswith("Ctot")]
        return record[ctot[-2 if name == "glucose" else -1]].to_numpy(dtype=float)
    return record[name].to_numpy(dtype=float)
