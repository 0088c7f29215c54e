"""plasmosim: an individual-based simulator of a malaria-infected erythrocyte culture.

The C++ engine one ``import`` away: parameter sets (:class:`Params`), runs
stepped from Python with their state as numpy arrays (:class:`Simulation`),
whole runs as ``xarray`` datasets (:func:`run`) and sweeps of runs on a
process pool or any ``concurrent.futures`` executor (:func:`sweep`).

    >>> import plasmosim
    >>> p = plasmosim.Params.read("examples/small.par")
    >>> p["Npas"] = 60
    >>> sim = plasmosim.Simulation(p, seed=0)
    >>> sim.run(progress=False).record.tail(1)  # doctest: +SKIP
"""

from ._core import __version__
from ._errors import (
    CheckpointError,
    ModelStop,
    NoPictures,
    OutputError,
    ParameterError,
    PlasmosimError,
    RunEnded,
    SimulationBusy,
    SimulationClosed,
    StaleView,
)
from ._params import Params
from ._runs import SweepResult, read_csv, read_sweep, run, sweep, to_dataset
from ._simulation import Simulation
from ._views import Picture, StateView

__all__ = [
    "CheckpointError",
    "ModelStop",
    "NoPictures",
    "OutputError",
    "ParameterError",
    "Params",
    "Picture",
    "PlasmosimError",
    "RunEnded",
    "Simulation",
    "SimulationBusy",
    "SimulationClosed",
    "StaleView",
    "StateView",
    "SweepResult",
    "__version__",
    "read_csv",
    "read_sweep",
    "run",
    "sweep",
    "to_dataset",
]
