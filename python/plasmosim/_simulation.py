"""A run of the model, stepped from Python."""

from __future__ import annotations

import os
import time
from typing import Any

import numpy as np
import pandas as pd

from . import _core
from ._errors import ParameterError
from ._params import Params, _count, _seed
from ._views import Picture, StateView, picture, state_view

__all__ = ["Simulation"]

# The largest counts the engine takes: of steps to make, of steps between
# lattice fields.
_MAX_STEPS = 2**63 - 1
_MAX_EVERY = 2**31 - 1

_INT_COLUMNS = ["step", "Npt", "Ninft", "Nfreep", "Iperci"] + [f"Iperc{k}" for k in range(6)]


def _as_params(params: Params | str | os.PathLike[str]) -> Params:
    if isinstance(params, Params):
        return params.copy()
    if isinstance(params, (str, os.PathLike)):
        return Params.read(params)
    raise TypeError(f"params: expected Params or a path, got {type(params).__name__}")


def _threads(threads: int | None) -> int:
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads: expected None or a positive int, got {threads!r}")
    return threads


class Simulation:
    """A run of the model: the culture built from ``params``, stepped on demand.

    Args:
        params: a :class:`Params`, or the path of a parameter file.
        seed: the replicate (0 .. 2**64-1); 0 is the model's own run, as
            ``plasmosim --seed`` takes it.
        pictures: draw the seven windows' pictures as the program does
            (needed for :meth:`pictures` and :meth:`frame`; costs some time
            every drawn step).
        threads: threads of the lattice sweeps (1 or 2; the numbers are the
            same either way); ``None`` takes the program's default.

    The run ends as the program's does: after step ``Npas``, when the output
    count passes its limit or when the population dies out; a check of the
    model raises :class:`~plasmosim.ModelStop`.  The GIL is released while
    the model steps, so simulations can run in several threads.
    """

    def __init__(
        self,
        params: Params | str | os.PathLike[str],
        seed: int = 0,
        *,
        pictures: bool = True,
        threads: int | None = None,
    ) -> None:
        self._params = _as_params(params)
        p = self._params
        self._core = _core.Sim(p.text, p.file, p._pairs(), _seed(seed), bool(pictures), _threads(threads))
        self._record: pd.DataFrame | None = None

    @classmethod
    def load(
        cls,
        path: str | os.PathLike[str],
        params: Params | str | os.PathLike[str],
        *,
        seed: int | None = None,
        pictures: bool | None = None,
        threads: int | None = None,
    ) -> Simulation:
        """Continues the run saved in a checkpoint file (this class's or the program's).

        ``params`` must be those of the run that wrote it (the same file and
        values set, as ``--resume`` asks); the seed is the checkpoint's unless
        given.  ``pictures=None`` restores the pictures when the checkpoint
        holds them.  The record starts at the checkpoint's step.  Raises
        :class:`~plasmosim.CheckpointError` for a file that is damaged, of
        another format version or of another run.
        """
        self = object.__new__(cls)
        self._params = _as_params(params)
        p = self._params
        want = -1 if pictures is None else int(bool(pictures))
        self._core = _core.Sim(
            os.fspath(path),
            p.text,
            p.file,
            p._pairs(),
            None if seed is None else _seed(seed),
            want,
            _threads(threads),
        )
        self._record = None
        return self

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes a checkpoint that ``plasmosim --resume`` and :meth:`load` continue."""
        self._core.save(os.fspath(path))

    def write_netcdf(self, path: str | os.PathLike[str], fields_every: int = 0, fields_deflate: int = 1) -> None:
        """Writes the run to a NetCDF-4 file as ``plasmosim --netcdf`` does, from step 0 on.

        Asked before the first step.  Every per-step record of :attr:`record`
        (the same values to the bit) along ``time``; with ``fields_every`` N
        the lattice fields too at steps 0, N, 2N, ...: with ``fields_deflate``
        1 (the default) the counts compressed and glucose and lactate stored
        as they are, with 2-9 all compressed (deflate at that level), with 0
        all stored as they are.  The file grows as ``PATH.part`` and gets its
        name when the run ends, or when the simulation is closed before its
        end (its ``end_reason`` is then "interrupted", as the program's).
        The file is the process's that asked for it: a copy of the simulation
        made by ``fork`` (a ``multiprocessing`` worker on Linux, say) raises
        :class:`~plasmosim.OutputError` at its steps and leaves the file alone
        when it is closed.
        Raises :class:`~plasmosim.OutputError` when ``path`` exists or cannot
        be written, :class:`~plasmosim.RunEnded` after the first step,
        :class:`~plasmosim.ParameterError` (a ``ValueError``) for a
        ``fields_every`` outside 0 .. 2**31 - 1 or a level outside 0 .. 9,
        and ``TypeError`` for one that is not an int.
        """
        every = _count("fields_every", fields_every, 0, _MAX_EVERY, ParameterError)
        level = _count("fields_deflate", fields_deflate, 0, 9, ParameterError)
        self._core.netcdf(os.fspath(path), every, level)

    def close(self) -> None:
        """Frees the model's memory (once no view holds it); views then raise."""
        self._core.close()

    def __enter__(self) -> Simulation:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ---- stepping

    def step(self) -> None:
        """Makes one step.  :class:`~plasmosim.RunEnded` once the run has ended."""
        self._core.advance(1)

    def run(self, steps: int | None = None, progress: bool = True) -> Simulation:
        """Makes ``steps`` steps (all that are left when ``None``), fewer if the run ends.

        With ``progress``, a tqdm bar shows the steps (in a terminal or a
        notebook).  Ctrl-C stops the run between two steps
        (``KeyboardInterrupt``); the simulation is then as after the last
        complete step and can go on.  Returns the simulation.  ``TypeError``
        for ``steps`` not an int or ``None``, ``ValueError`` for one outside
        0 .. 2**63 - 1.
        """
        if steps is not None:
            if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)):
                raise TypeError(f"steps: expected an int or None, got {type(steps).__name__}")
            steps = _count("steps", steps, 0, _MAX_STEPS)
        left = self.Npas - self.step_count
        total = left if steps is None else min(int(steps), max(left, 0))
        if not progress:
            self._core.advance(left if steps is None else int(steps))
            return self
        from tqdm.auto import tqdm

        with tqdm(total=total, unit="step", desc="plasmosim", leave=True) as bar:
            done, chunk = 0, 1
            while steps is None or done < steps:
                n = chunk if steps is None else min(chunk, int(steps) - done)
                t0 = time.perf_counter()
                made = self._core.advance(n)
                dt = time.perf_counter() - t0
                done += made
                bar.update(made)
                bar.set_postfix(Npt=self.Npt, parasitaemia=f"{self.Iperci / 100:.2f}%", refresh=False)
                if made < n or self.ended:
                    break
                chunk = max(1, min(chunk * 4, int(chunk * 0.2 / dt) if dt > 0 else chunk * 4))
        return self

    # ---- where the run is

    @property
    def params(self) -> Params:
        """The parameters of the run (a copy)."""
        return self._params.copy()

    @property
    def seed(self) -> int:
        """The replicate seed."""
        return self._core.seed

    @property
    def step_count(self) -> int:
        """The last completed step (0 after set-up)."""
        return self._core.step

    @property
    def hours(self) -> float:
        """Hours of culture: 0.1 an hour a step."""
        return self._core.step / 10

    @property
    def Npas(self) -> int:
        """The number of steps of the run."""
        return self._core.Npas

    @property
    def Ngrid(self) -> int:
        """The side of the lattice."""
        return self._core.Ngrid

    @property
    def Npt(self) -> int:
        """Live erythrocytes."""
        return self._core.tallies()["Npt"]

    @property
    def Ninft(self) -> int:
        """Infected erythrocytes."""
        return self._core.tallies()["Ninft"]

    @property
    def Nfreep(self) -> int:
        """Free parasites in the medium."""
        return self._core.tallies()["Nfreep"]

    @property
    def Iperci(self) -> int:
        """Parasitaemia, in hundredths of a percent, at the last step output."""
        return self._core.tallies()["Iperci"]

    @property
    def Iperc(self) -> tuple[int, ...]:
        """Composition by type 0..5, in parts per 10000, at the last step output."""
        return self._core.tallies()["Iperc"]

    @property
    def ended(self) -> bool:
        """Whether the run has ended (no more steps)."""
        return self._core.end_info() is not None

    @property
    def end_reason(self) -> str | None:
        """How the run ended: "completed", "output limit", "died out" or "stopped"; ``None`` while it goes on."""
        info = self._core.end_info()
        return None if info is None else info[0]

    @property
    def end_step(self) -> int | None:
        """The step the run ended at (the step under way for "died out" and "stopped")."""
        info = self._core.end_info()
        return None if info is None else info[1]

    @property
    def record(self) -> pd.DataFrame:
        """One row for the first step (0, or a loaded checkpoint's) and one after every step.

        The columns and values are those of the program's CSV
        (``step,hours,Npt,Ninft,Nfreep,Iperci,Iperc0..5,Ctot0..``), bit for bit.
        """
        ints, ctot = self._core.record()
        if self._record is not None and len(self._record) == len(ints):
            return self._record.copy()
        data: dict[str, Any] = {}
        for k, name in enumerate(_INT_COLUMNS):
            data[name] = ints[:, k]
            if name == "step":
                data["hours"] = ints[:, 0] / 10
        for k in range(ctot.shape[1]):
            data[f"Ctot{k}"] = ctot[:, k]
        columns = ["step", "hours", *_INT_COLUMNS[1:], *[f"Ctot{k}" for k in range(ctot.shape[1])]]
        self._record = pd.DataFrame(data, columns=columns)
        return self._record.copy()

    # ---- the state, without copies

    def _field(self, k: int) -> StateView:
        array, holder, address = self._core.field(k)
        return state_view(array, holder, k, address)

    @property
    def glucose(self) -> StateView:
        """Glucose per site, ``[i, j]`` (0-based lattice coordinates), a read-only view."""
        return state_view(*self._core.field(self._core.Nclas + 1)[:2])

    @property
    def lactate(self) -> StateView:
        """Lactate per site, ``[i, j]``, a read-only view."""
        return state_view(*self._core.field(self._core.Nclas + 2)[:2])

    @property
    def free_parasites(self) -> tuple[StateView, ...]:
        """The free parasites per site of each age class 1..Nclas: one ``[i, j]`` view a class.

        The classes pass their planes on as the parasites age (no copy), so
        a class's view raises :class:`~plasmosim.StaleView` after a step that
        aged them: read the property again.  ``np.stack`` gives one array.
        """
        return tuple(self._field(k) for k in range(1, self._core.Nclas + 1))

    @property
    def occupancy(self) -> StateView:
        """Erythrocytes per site and type, ``[i, j, type]`` (types 0..5), a read-only view."""
        return state_view(*self._core.occupancy())

    def cells(self) -> pd.DataFrame:
        """The live individuals' records, indexed by record number.

        Columns: ``type``, ``age``, ``ix``, ``iy`` (1-based site: the arrays'
        ``[ix - 1, iy - 1]``), ``vigour``, ``f7``, ``hinf`` (steps since
        infection), ``phase1`` .. the phase durations, and ``cycle``.
        """
        rows = self._core.cells()
        nfase = self._core.Nfase
        columns = ["record", "type", "age", "ix", "iy", "vigour", "f7", "hinf"]
        columns += [f"phase{k}" for k in range(1, nfase + 1)] + ["cycle"]
        return pd.DataFrame(rows, columns=columns).set_index("record")

    # ---- pictures

    def pictures(self) -> dict[int, Picture]:
        """Each window's picture as an RGB array, by channel (7, 8, 9, 22, 51, 52, 55)."""
        return {ch: picture(rgb, title, ch) for ch, title, _x, _y, rgb in self._core.pictures()}

    def frame(self) -> Picture:
        """The whole frame (570 x 770 x 3) with the seven windows in place, as the PNG files show it."""
        return picture(self._core.frame(), "", 0)

    def __repr__(self) -> str:
        if self._core.closed:
            return "<Simulation (closed)>"
        state = f"ended: {self.end_reason}" if self.ended else f"step {self.step_count}/{self.Npas}"
        return f"<Simulation {self._params.file} seed={self.seed} {state}, Npt={self.Npt}, Ninft={self.Ninft}>"
