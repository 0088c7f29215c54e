"""Files written whole: complete or absent, never half a file.

Every file the package writes goes through :func:`write_atomic`: the data go
to a temporary beside the file, named as the engine names its own
(``FILE.part-HOST-PID-N``, which the next run or sweep writing there removes
once that process is gone), are put on the disk, and the temporary is
renamed over ``FILE``; then the folder is put on the disk too.
"""

from __future__ import annotations

import contextlib
import io
import itertools
import os
import socket
import time
from pathlib import Path
from typing import Any

from ._errors import OutputError

__all__ = ["make_folder", "save_figure", "temporary_path", "write_atomic"]

_count = itertools.count()


def temporary_path(path: str | os.PathLike[str]) -> Path:
    """A temporary of this process for ``path``: ``path.part-HOST-PID-N``.

    Parameters
    ----------
    path : str or os.PathLike
        The file the temporary becomes.

    Returns
    -------
    pathlib.Path
        Beside ``path``; HOST is this machine's name with ``.`` and ``/`` as
        ``-``, N a hexadecimal number new at every call.
    """
    host = (socket.gethostname() or "host").replace(".", "-").replace("/", "-")
    n = time.time_ns() + next(_count)
    p = Path(path)
    return p.with_name(f"{p.name}.part-{host}-{os.getpid()}-{n:x}")


def write_atomic(path: str | os.PathLike[str], data: str | bytes) -> Path:
    """Writes a whole file: to a temporary, fsync, rename over ``path``, fsync of the folder.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write; its folder must exist.
    data : str or bytes
        The contents; text is written as UTF-8, as it is (no newline
        translation).

    Returns
    -------
    pathlib.Path
        ``path``.

    Raises
    ------
    OutputError
        Naming ``path``, when it cannot be written.  The file that was there
        is then left as it was, and no temporary is left behind.
    """
    path = Path(path)
    if path.name in ("", ".", ".."):
        raise OutputError(f"{path}: cannot write: a folder, not a file name")
    tmp = temporary_path(path)
    try:
        try:
            with open(tmp, "wb") as f:
                f.write(data.encode() if isinstance(data, str) else data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            tmp.unlink(missing_ok=True)
            raise
    except OSError as e:
        raise OutputError(f"{path}: cannot write: {e.strerror or e}") from e
    # The rename reaches the disk with the folder.
    with contextlib.suppress(OSError):
        folder = os.open(path.parent, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)
    return path


def make_folder(path: str | os.PathLike[str]) -> Path:
    """Makes a folder and the folders above it, unless they are there.

    Parameters
    ----------
    path : str or os.PathLike
        The folder.

    Returns
    -------
    pathlib.Path
        ``path``.

    Raises
    ------
    OutputError
        Naming ``path``, when it cannot be made (a full disk, a file of that
        name, no permission).
    """
    path = Path(path)
    try:
        path.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise OutputError(f"{path}: cannot make the folder: {e.strerror or e}") from e
    return path


def save_figure(fig: Any, path: str | os.PathLike[str], dpi: int = 100) -> Path:
    """Writes a matplotlib figure as a PNG file with :func:`write_atomic`.

    Parameters
    ----------
    fig : matplotlib.figure.Figure
        The figure.
    path : str or os.PathLike
        The PNG file.
    dpi : int, default 100
        Its resolution.

    Returns
    -------
    pathlib.Path
        ``path``.
    """
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=dpi)
    return write_atomic(path, buf.getvalue())
