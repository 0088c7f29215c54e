"""The exceptions of plasmosim."""

from __future__ import annotations

from typing import Any

__all__ = [
    "CheckpointError",
    "ModelStop",
    "NoPictures",
    "OutputError",
    "ParameterError",
    "PlasmosimError",
    "ProgramNotFound",
    "RunEnded",
    "RunFileError",
    "SimulationBusy",
    "SimulationClosed",
    "StaleView",
    "SweepFileError",
    "SweepNotFound",
]


class PlasmosimError(Exception):
    """Base class of every error plasmosim raises on its own."""


class ParameterError(PlasmosimError, ValueError):
    """A parameter file or value that cannot be used.

    The attributes are those the reader gives with its refusal, not read
    back from the message.

    Attributes:
        file: the parameter file, when the refusal names one.
        line: its line (1-based), when the refusal concerns one.
        name: the parameter, as ``check`` prints it (e.g. ``"Fdil2"``).
        reason: what is wrong, said without the file and line, when known.
    """

    file: str | None
    line: int | None
    name: str | None
    reason: str | None

    def __init__(
        self,
        message: str,
        file: str | None = None,
        line: int | None = None,
        name: str | None = None,
        reason: str | None = None,
    ) -> None:
        super().__init__(message)
        self.file, self.line, self.name, self.reason = file, line, name, reason

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.file, self.line, self.name, self.reason))


class ModelStop(PlasmosimError):
    """A consistency check of the model stopped the run.

    Attributes:
        reason: what the check found.
        step: the step it happened in (0: at set-up).
    """

    def __init__(self, reason: str, step: int = 0) -> None:
        super().__init__(f"Stop - Program terminated. {reason} (step {step})")
        self.reason, self.step = reason, step

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.reason, self.step))


class RunEnded(PlasmosimError):
    """A step was asked of a run that has ended."""


class CheckpointError(PlasmosimError):
    """A checkpoint that cannot be read, or that another run wrote."""


class OutputError(PlasmosimError, OSError):
    """A file that cannot be written."""


class SimulationClosed(PlasmosimError, ReferenceError):
    """A simulation, or a view of its state, used after the simulation is gone."""


class StaleView(PlasmosimError, ReferenceError):
    """A view of a free-parasite class whose plane has since passed to the next class."""


class SimulationBusy(PlasmosimError, RuntimeError):
    """A simulation stepped, saved or closed while another thread steps it."""


class NoPictures(PlasmosimError):
    """Pictures asked of a simulation made with ``pictures=False``."""


class SweepNotFound(PlasmosimError, FileNotFoundError):
    """A folder without the file of a sweep asked for.

    :func:`~plasmosim.read_sweep` needs the summary (``runs.csv``),
    :func:`~plasmosim.stats` the statistics (``stats.csv``).  A
    ``FileNotFoundError``, so ``except FileNotFoundError`` catches it.

    Attributes:
        file: the file that is not there.
        folder: the folder asked about.
    """

    file: str | None
    folder: str | None

    def __init__(self, message: str, file: str | None = None, folder: str | None = None) -> None:
        super().__init__(message)
        self.file, self.folder = file, folder
        self.filename = file

    def __str__(self) -> str:
        # The message, not OSError's "[Errno None] None: FILE" (errno and
        # strerror are not set: no system call failed).
        return str(self.args[0]) if self.args else ""

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.file, self.folder))


class _UnreadableFile(PlasmosimError, ValueError):
    """A file that cannot be read as what it should hold; ``file`` names it."""

    file: str | None

    def __init__(self, message: str, file: str | None = None) -> None:
        super().__init__(message)
        self.file = file

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.file))


class SweepFileError(_UnreadableFile):
    """A file of a sweep's folder that cannot be read as one: damaged, cut short or not a sweep's.

    Raised by :func:`~plasmosim.read_sweep` (the summary, a run's record,
    the statistics) and :func:`~plasmosim.stats`.  A ``ValueError``.

    Attributes:
        file: the file.
    """


class RunFileError(_UnreadableFile):
    """A file that cannot be read as a run's CSV (``plasmosim --csv``): not UTF-8 text, not a CSV, not a run's columns.

    Raised by :func:`~plasmosim.read_csv`.  A ``ValueError``.

    Attributes:
        file: the file.
    """


class ProgramNotFound(PlasmosimError, FileNotFoundError):
    """The command-line program ``plasmosim`` is nowhere :func:`~plasmosim.program` looks.

    A ``FileNotFoundError``, so ``except FileNotFoundError`` catches it.

    Attributes
    ----------
    searched : list of str
        Where it looked, in order: the file ``PLASMOSIM_PROGRAM`` names, or
        the scripts folder and ``"PATH"``.
    """

    searched: list[str]

    def __init__(self, message: str, searched: list[str] | None = None) -> None:
        super().__init__(message)
        self.searched = list(searched or [])

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.searched))
