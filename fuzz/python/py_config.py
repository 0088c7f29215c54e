"""Fuzz target (atheris): bytes -> the TOML file of plasmosim-design, -sensitivity or -calibrate, read as each reads it.

The first byte picks the tool (``d``: design, ``s``: sensitivity, anything
else: calibration); the rest is the file, in which ``@/`` stands for the
folder of the example culture (examples/data/: culture.par, observed.csv;
by a name the same in every checkout), so that a file can name a base and observed data that are there.  The file
is read and checked as each tool does before any run (for the design and
the sensitivity analysis, the design is drawn too); nothing is run or
written.  A refusal (:class:`plasmosim.ConfigError` naming the file) is a
normal outcome.  Any other exception, an interpreter crash, a hang or a
memory blow-up (a size in the file asking for more than a run needs) is a
finding.

    python3 fuzz/python/py_config.py CORPUS_DIR [SEEDS_DIR...] [libFuzzer options]
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import atheris
from fixed_paths import EXAMPLES, fixed_folder

with atheris.instrument_imports(include=["plasmosim"]):
    from plasmosim import ConfigError
    from plasmosim._calibrate import _setup as calibrate_setup
    from plasmosim._design import design_from_config
    from plasmosim._sensitivity import _setup as sensitivity_setup

DATA = (fixed_folder(EXAMPLES / "data") + "/").encode()
# The input as a file that leaves nothing behind: a file in memory, by its /proc name.
_fd = os.memfd_create("config.toml")
_file = Path(f"/proc/self/fd/{_fd}")


def TestOneInput(data: bytes) -> None:
    """One input: read as the tool its first byte names reads its file."""
    tool, text = data[:1], data[1:].replace(b"@/", DATA)
    os.ftruncate(_fd, 0)
    os.pwrite(_fd, text, 0)
    try:
        if tool == b"d":
            design_from_config(_file)
        elif tool == b"s":
            sensitivity_setup(_file, None)
        else:
            calibrate_setup(_file, None)
    except ConfigError as e:
        if str(_file) not in str(e):
            raise AssertionError(f"a refusal that does not name the file: {e}") from None


def main() -> None:
    """Fuzzes with libFuzzer's options from the command line."""
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
