"""Fuzz target (atheris): bytes -> a design table, read as ``plasmosim.sweep(..., design=FILE)`` reads it.

The table is read against the small example and turned into the sweep's
runs (every value set on the base parameters, a run id for each row and
seed), without running them.  A refusal (:class:`plasmosim.ParameterError`
naming the file) is a normal outcome.  Any other exception, an interpreter
crash, a hang, or an accepted table whose runs do not hold the design's
values is a finding.

    python3 fuzz/python/py_design.py CORPUS_DIR [SEEDS_DIR...] [libFuzzer options]
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import atheris
from fixed_paths import EXAMPLES, fixed_folder

with atheris.instrument_imports(include=["plasmosim"]):
    from plasmosim import ParameterError, Params
    from plasmosim._runs import _plan

# The small example, by a name the same in every checkout.
BASE = Params.read(fixed_folder(EXAMPLES) + "/small.par")
SEEDS = [0, 3]
# The input as a file that leaves nothing behind: a file in memory, by its /proc name.
_fd = os.memfd_create("design.csv")
_file = Path(f"/proc/self/fd/{_fd}")


def finding(what: str) -> None:
    """Ends the run on an accepted input that breaks a rule (atheris keeps the input)."""
    raise AssertionError(f"accepted design table: {what}")


def TestOneInput(data: bytes) -> None:
    """One input: read as the tools read it, then refused or checked."""
    os.ftruncate(_fd, 0)
    os.pwrite(_fd, data, 0)
    try:
        names, runs = _plan(BASE, None, SEEDS, _file)
    except ParameterError as e:
        if str(_file) not in str(e):
            finding(f"a refusal that does not name the file: {e}")
        return
    if not runs:
        finding("no runs")
    ids = [r[0] for r in runs]
    if len(set(ids)) != len(ids):
        finding("a run listed twice")
    for _, values, seed, p in runs:
        if list(values) != names:
            finding(f"values {values!r} for columns {names!r}")
        for name, v in values.items():
            got = p[name]
            # A whole number given for a real parameter is that number as a double.
            want = float(v) if isinstance(got, float) and not isinstance(v, float) else v
            if got != want:
                finding(f"{name}: the run has {got!r} for the design's {v!r}")
        if not 0 <= seed < 2**64:
            finding(f"seed {seed}")


def main() -> None:
    """Fuzzes with libFuzzer's options from the command line."""
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
