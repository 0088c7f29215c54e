"""Folders of the Python fuzz targets by names that read the same in every checkout and on every machine.

The bytes of what a target compares go into the fuzzer's mutations, and a
target's paths reach the messages it compares: a checkout's own path there
would make a seeded run (``-seed=N``) take other inputs elsewhere.  A folder
is named instead through a descriptor kept open at a fixed number,
``/proc/self/fd/N`` with N from 100 up.
"""

from __future__ import annotations

import fcntl
import os
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def fixed_folder(folder: str | os.PathLike[str]) -> str:
    """``folder`` as ``/proc/self/fd/N`` (N from 100 up, in the order of the calls)."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        return f"/proc/self/fd/{fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 100)}"
    finally:
        os.close(fd)
