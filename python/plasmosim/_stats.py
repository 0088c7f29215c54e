"""Replicate statistics of a sweep: ``OUTPUT/stats.csv`` read back, and its curves."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from ._errors import SweepFileError, SweepNotFound
from ._runs import _exact_csv, _missing, sweep_table

__all__ = ["BANDS", "QUANTITIES", "Stats", "stats", "stats_of"]

QUANTITIES = ("Npt", "Ninft", "Iperci", "Nfreep", "glucose", "lactate")
STATISTICS = ("mean", "sd", "q05", "q25", "q50", "q75", "q95")
BANDS = ("sd", "q05-q95", "q25-q75")
_LABELS = {
    "Npt": "erythrocytes (Npt)",
    "Ninft": "infected erythrocytes (Ninft)",
    "Iperci": "parasitaemia (%)",
    "Nfreep": "free parasites (Nfreep)",
    "glucose": "glucose total",
    "lactate": "lactate total",
}


@dataclass
class Stats:
    """The statistics of a sweep: one row per combination and step (see the README's Statistics).

    Attributes:
        table: ``combination``, the varied parameters, ``step``, ``hours``, ``n``,
            and ``Q_mean``, ``Q_sd``, ``Q_q05`` ... ``Q_q95`` for each quantity Q.
        parameters: the varied parameters' columns.
    """

    table: pd.DataFrame
    parameters: list[str]

    @property
    def combinations(self) -> pd.DataFrame:
        """One row per combination: its number and values."""
        return self.table[["combination", *self.parameters]].drop_duplicates("combination").set_index("combination")

    def of(self, quantity: str, combination: int | None = None) -> pd.DataFrame:
        """The statistics of one quantity over hours (all combinations, or one), columns without the prefix."""
        if quantity not in QUANTITIES:
            raise ValueError(f"quantity: unknown {quantity!r} (expected one of {', '.join(QUANTITIES)})")
        t = self.table if combination is None else self.table[self.table["combination"] == combination]
        cols = {f"{quantity}_{s}": s for s in STATISTICS}
        return t[["combination", *self.parameters, "step", "hours", "n", *cols]].rename(columns=cols)

    def plot(
        self,
        quantity: str = "Iperci",
        band: str = "q05-q95",
        combinations: Sequence[int] | None = None,
        ax: Any = None,
    ) -> Any:
        """Mean curves against hours with a band (``sd``: mean ± sd; ``q05-q95`` or ``q25-q75``: quantiles).

        ``Iperci`` is drawn in percent.  One curve per combination (or those
        listed); returns the matplotlib Axes.
        """
        import matplotlib.pyplot as plt

        if band not in BANDS:
            raise ValueError(f"band: unknown {band!r} (expected one of {', '.join(BANDS)})")
        if ax is None:
            _, ax = plt.subplots(figsize=(7, 4))
        scale = 0.01 if quantity == "Iperci" else 1.0
        chosen = list(self.combinations.index) if combinations is None else list(combinations)
        for c in chosen:
            t = self.of(quantity, c)
            if t.empty:
                raise ValueError(f"combinations: no combination {c}")
            hours = t["hours"].to_numpy()
            mean = t["mean"].to_numpy() * scale
            if band == "sd":
                sd = np.nan_to_num(t["sd"].to_numpy()) * scale
                lo, hi = mean - sd, mean + sd
            else:
                a, b = band.split("-")
                lo, hi = t[a].to_numpy() * scale, t[b].to_numpy() * scale
            values = self.combinations.loc[c]
            label = ", ".join(f"{k}={values[k]:g}" for k in self.parameters) or f"combination {c}"
            (line,) = ax.plot(hours, mean, label=label)
            ax.fill_between(hours, lo, hi, color=line.get_color(), alpha=0.2, linewidth=0)
        ax.set_xlabel("hours")
        ax.set_ylabel(_LABELS[quantity])
        ax.set_title(f"mean and {'± sd' if band == 'sd' else band.replace('q', '').replace('-', '-') + ' % band'}")
        if len(chosen) <= 12:
            ax.legend(fontsize="small")
        return ax


def stats(folder: str | os.PathLike[str]) -> Stats:
    """Reads ``stats.csv`` of a sweep's output folder (``plasmosim sweep``, ``plasmosim-mpi`` or the Python tools).

    Raises :class:`SweepNotFound` (a ``FileNotFoundError``) when the folder
    has no ``stats.csv``, :class:`SweepFileError` (a ``ValueError``) when it
    cannot be read as a sweep's statistics.
    """
    path = Path(folder) / "stats.csv"
    if not path.is_file():
        raise SweepNotFound(
            _missing(Path(folder), "stats.csv", "the statistics, written when a sweep ends"), str(path), str(folder)
        )
    table = sweep_table(path, _exact_csv)
    head = list(table.columns)
    try:
        params = head[1 : head.index("step")]
    except ValueError:
        raise SweepFileError(f"{path}: not a sweep's statistics (no column step)", str(path)) from None
    return Stats(table, params)


def _series(record: pd.DataFrame) -> dict[str, np.ndarray]:
    ctot = [c for c in record.columns if c.startswith("Ctot")]
    out = {q: record[q].to_numpy(dtype=float) for q in ("Npt", "Ninft", "Iperci", "Nfreep")}
    out["glucose"] = record[ctot[-2]].to_numpy(dtype=float)
    out["lactate"] = record[ctot[-1]].to_numpy(dtype=float)
    return out


def stats_of(summary: pd.DataFrame, records: dict[str, pd.DataFrame], parameters: list[str]) -> Stats:
    """The statistics ``stats.csv`` holds, computed from a sweep's summary and records (e.g. ``plasmosim.sweep``'s).

    Runs with the same values of ``parameters`` form a combination, numbered
    in order of first appearance; the same definitions as the program's
    (sample sd, quantiles of numpy's ``"linear"`` method, ``n`` the runs with
    a row at the step).
    """
    keys = [tuple(row) for row in summary[parameters].itertuples(index=False)] if parameters else [()] * len(summary)
    combos: dict[tuple, list[str]] = {}
    for key, run_id in zip(keys, summary["run_id"], strict=True):
        if run_id in records:
            combos.setdefault(key, []).append(run_id)
    rows = []
    for c, (key, ids) in enumerate(combos.items()):
        per_run = [(records[i]["step"].to_numpy(), _series(records[i])) for i in ids]
        steps = sorted(set().union(*(set(st.tolist()) for st, _ in per_run)))
        for step in steps:
            row: dict[str, object] = {"combination": c, **dict(zip(parameters, key, strict=True)), "step": step}
            row["hours"] = step / 10
            present = [(int(np.searchsorted(st, step)), ser) for st, ser in per_run if step in st]
            row["n"] = len(present)
            for q in QUANTITIES:
                x = np.array([ser[q][k] for k, ser in present])
                row[f"{q}_mean"] = x.mean()
                row[f"{q}_sd"] = x.std(ddof=1) if len(x) > 1 else np.nan
                for p in (5, 25, 50, 75, 95):
                    row[f"{q}_q{p:02d}"] = np.quantile(x, p / 100)
            rows.append(row)
    return Stats(pd.DataFrame(rows), list(parameters))
