"""Scalar outputs of a run, by name: what sensitivity analyses measure."""

from __future__ import annotations

import math
import re
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import pandas as pd

from ._config import ConfigError
from ._evaluate import quantity

__all__ = ["SERIES", "Output", "parse_outputs"]

SERIES = ("Npt", "Ninft", "Nfreep", "Iperci", "parasitaemia", "glucose", "lactate")
_AT = re.compile(r"^(?P<series>[A-Za-z]+)@(?P<hours>[0-9]+(\.[0-9]+)?)$")


@dataclass(frozen=True)
class Output:
    """One scalar of a run.

    ``peak_parasitaemia``: the highest parasitaemia (%) of the recorded
    steps; ``peak_hour``: the first hour it was reached; ``final_S``: series
    S at the run's last step; ``S@H``: series S at hour H (the step H·10,
    or the run's last step when it ended before).  S is one of ``Npt``,
    ``Ninft``, ``Nfreep``, ``Iperci``, ``parasitaemia`` (%), ``glucose``,
    ``lactate``.
    """

    name: str
    kind: str  # peak, peak_hour, final, at
    series: str = "parasitaemia"
    step: int = 0

    def of(self, record: pd.DataFrame) -> float:
        """The output of one run's record."""
        if self.kind == "peak":
            return float(quantity(record, "parasitaemia").max())
        if self.kind == "peak_hour":
            p = quantity(record, "parasitaemia")
            return float(record["hours"].to_numpy()[int(np.argmax(p))])
        values = quantity(record, self.series)
        if self.kind == "final":
            return float(values[-1])
        steps = record["step"].to_numpy()
        k = int(np.searchsorted(steps, self.step, side="right")) - 1
        return float(values[max(k, 0)])


def parse_outputs(names: object, last_hour: float, file: str | None, field: str = "outputs") -> list[Output]:
    """The outputs a config names; :class:`ConfigError` naming the entry for one that does not exist."""
    if not isinstance(names, Sequence) or isinstance(names, str) or not names:
        raise ConfigError('expected a list of output names, e.g. ["peak_parasitaemia", "parasitaemia@24"]', field, file)
    out: list[Output] = []
    for k, name in enumerate(names):
        where = f"{field}[{k}]"
        if not isinstance(name, str):
            raise ConfigError(f"expected an output name in quotes, found {name!r}", where, file)
        if name == "peak_parasitaemia":
            o = Output(name, "peak")
        elif name == "peak_hour":
            o = Output(name, "peak_hour")
        elif name.startswith("final_") and name[6:] in SERIES:
            o = Output(name, "final", name[6:])
        elif (m := _AT.match(name)) and m.group("series") in SERIES:
            hours = float(m.group("hours"))
            step = round(hours * 10)
            if not math.isclose(step, hours * 10, abs_tol=1e-9):
                raise ConfigError(f"{name}: hours are recorded every 0.1 h", where, file)
            if hours > last_hour:
                raise ConfigError(f"{name}: the runs end at hour {last_hour:g}", where, file)
            o = Output(name, "at", m.group("series"), step)
        else:
            raise ConfigError(
                f"unknown output {name!r} (expected peak_parasitaemia, peak_hour, final_S or S@HOURS, "
                f"S one of {', '.join(SERIES)})",
                where,
                file,
            )
        if any(p.name == o.name for p in out):
            raise ConfigError(f"{name} is listed twice", where, file)
        out.append(o)
    return out
