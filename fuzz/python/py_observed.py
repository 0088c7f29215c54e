"""Fuzz target (atheris): bytes -> an observed culture, read as the calibration reads it.

A refusal (:class:`plasmosim.ConfigError` naming the file) is a normal
outcome.  Any other exception, an interpreter crash, a hang, or an accepted
table that breaks what the calibration relies on (hours that increase from
0 up to the runs' last hour, finite values from 0 up, a divisor above 0 for
every row of every measured column) is a finding.

    python3 fuzz/python/py_observed.py CORPUS_DIR [SEEDS_DIR...] [libFuzzer options]
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import atheris

with atheris.instrument_imports(include=["plasmosim"]):
    from plasmosim import ConfigError
    from plasmosim._calibrate import read_observed

LAST_HOUR = 30.0
# The input as a file that leaves nothing behind: a file in memory, by its /proc name.
_fd = os.memfd_create("observed.csv")
_file = Path(f"/proc/self/fd/{_fd}")


def finding(what: str) -> None:
    """Ends the run on an accepted input that breaks a rule (atheris keeps the input)."""
    raise AssertionError(f"accepted observed table: {what}")


def TestOneInput(data: bytes) -> None:
    """One input: read as the tools read it, then refused or checked."""
    os.ftruncate(_fd, 0)
    os.pwrite(_fd, data, 0)
    try:
        obs = read_observed(_file, LAST_HOUR)
    except ConfigError as e:
        if str(_file) not in str(e):
            finding(f"a refusal that does not name the file: {e}")
        return
    t = obs.table
    if len(t) == 0 or not obs.columns or obs.columns[0] != "parasitaemia":
        finding("no rows or no parasitaemia")
    hours = t["hours"].to_numpy(dtype=float)
    if not (hours >= 0).all() or not (hours[1:] > hours[:-1]).all() or hours[-1] > LAST_HOUR + 1e-9:
        finding(f"hours out of order or out of the run: {hours!r}")
    for c in obs.columns:
        v = t[c].to_numpy(dtype=float)
        s = obs.scales[c]
        if len(s) != len(t) or not (v >= 0).all() or not (s > 0).all() or not (abs(v) < float("inf")).all():
            finding(f"column {c}: a value or a divisor out of range")
    steps = obs.steps
    if len(steps) != len(t) or (steps < 0).any():
        finding("steps of the hours")


def main() -> None:
    """Fuzzes with libFuzzer's options from the command line."""
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
