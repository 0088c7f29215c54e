"""plasmosim: an individual-based simulator of a malaria-infected erythrocyte culture.

The C++ engine one ``import`` away: parameter sets (:class:`Params`), runs
stepped from Python with their state as numpy arrays (:class:`Simulation`),
whole runs as ``xarray`` datasets (:func:`run`) and sweeps of runs in
threads of ``plasmosim sweep``'s pool or on any ``concurrent.futures``
executor (:func:`sweep`).

    >>> import plasmosim
    >>> p = plasmosim.Params.read("examples/small.par")
    >>> p["Npas"] = 60
    >>> sim = plasmosim.Simulation(p, seed=0)
    >>> sim.run(progress=False).record.tail(1)  # doctest: +SKIP
"""

from ._calibrate import CalibrationResult, calibrate, read_observed
from ._config import ConfigError, ParamRange
from ._core import __version__
from ._design import Design, design, design_from_config
from ._errors import (
    CheckpointError,
    ModelStop,
    NoPictures,
    OutputError,
    ParameterError,
    PlasmosimError,
    ProgramNotFound,
    RunEnded,
    RunFileError,
    SimulationBusy,
    SimulationClosed,
    StaleView,
    SweepFileError,
    SweepNotFound,
)
from ._evaluate import TableRuns, run_rows, run_table
from ._params import Params
from ._program import program
from ._runs import SweepResult, read_csv, read_sweep, run, sweep, to_dataset
from ._sensitivity import SensitivityResult, sensitivity
from ._simulation import Simulation
from ._stats import Stats, stats, stats_of
from ._views import Picture, StateView

__all__ = [
    "CalibrationResult",
    "CheckpointError",
    "ConfigError",
    "Design",
    "ModelStop",
    "NoPictures",
    "OutputError",
    "ParamRange",
    "ParameterError",
    "Params",
    "Picture",
    "PlasmosimError",
    "ProgramNotFound",
    "RunEnded",
    "RunFileError",
    "SensitivityResult",
    "Simulation",
    "SimulationBusy",
    "SimulationClosed",
    "StaleView",
    "StateView",
    "Stats",
    "SweepFileError",
    "SweepNotFound",
    "SweepResult",
    "TableRuns",
    "__version__",
    "calibrate",
    "design",
    "design_from_config",
    "program",
    "read_csv",
    "read_observed",
    "read_sweep",
    "run",
    "run_rows",
    "run_table",
    "sensitivity",
    "stats",
    "stats_of",
    "sweep",
    "to_dataset",
]
