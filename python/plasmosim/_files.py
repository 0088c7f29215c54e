"""Files written whole: complete or absent, never half a file.

Every file the package writes goes through :func:`write_atomic`: the data go
to a temporary beside the file, named as the engine names its own
(``FILE.part-HOST-PID-N``, N random, which the next run or sweep writing
there removes once that process is gone), made exclusively and never
through a symbolic link, are put on the disk, and the temporary is renamed
over ``FILE``; then the folder is put on the disk too.  As the engine's
writer: a symbolic link at ``FILE`` is followed (the file it names written
so, the link kept), and a device or a FIFO is written in place, never
replaced.

Every input file the package reads itself goes through :func:`read_input`,
which refuses anything but a regular file at once.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import secrets
import socket
import stat
from pathlib import Path
from typing import Any

from ._errors import OutputError

__all__ = ["link_target", "make_folder", "read_input", "save_figure", "special_file", "temporary_path", "write_atomic"]

# As the kernel's own limit of links in a chain, and the names tried.
_MAX_LINKS = 40
_MAX_TRIES = 100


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
        ``-``, N a random hexadecimal number (16 digits), so that nobody can
        put something under the name first.
    """
    host = (socket.gethostname() or "host").replace(".", "-").replace("/", "-")
    n = secrets.randbits(64) | 1 << 63
    p = Path(path)
    return p.with_name(f"{p.name}.part-{host}-{os.getpid()}-{n:x}")


def link_target(path: str | os.PathLike[str]) -> Path:
    """The file a symbolic link names, after every link in a chain.

    Parameters
    ----------
    path : str or os.PathLike
        A path whose last part may be a symbolic link.

    Returns
    -------
    pathlib.Path
        ``path`` itself when it is no link.

    Raises
    ------
    OutputError
        Naming ``path``, for a loop of links.
    """
    p = Path(path)
    for _ in range(_MAX_LINKS + 1):
        if not p.is_symlink():
            return p
        to = Path(os.readlink(p))
        p = to if to.is_absolute() else p.parent / to
    raise OutputError(f"{path}: cannot write: too many levels of symbolic links")


def special_file(path: str | os.PathLike[str]) -> bool:
    """Whether ``path`` (after links) is a device, a FIFO or a socket.

    Parameters
    ----------
    path : str or os.PathLike
        Any path.

    Returns
    -------
    bool
        True for a file written in place, beside which nothing is to be
        written; False for a regular file, a folder or nothing.
    """
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return False
    return not stat.S_ISREG(mode) and not stat.S_ISDIR(mode)


def _write_in_place(path: Path, target: Path, data: bytes) -> bool:
    # A device or a FIFO: written as it is (False when a file is there after all).
    try:
        fd = os.open(target, os.O_WRONLY | os.O_NOCTTY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        why = "a socket (not a file)" if e.errno == errno.ENXIO else e.strerror or str(e)
        raise OutputError(f"{path}: cannot write: {why}") from e
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
    except OSError as e:
        raise OutputError(f"{path}: cannot write: {e.strerror or e}") from e
    finally:
        os.close(fd)
    return True


def _create_temporary(target: Path) -> tuple[Path, int]:
    # Exclusive, never through a link: a name somebody took first is left
    # alone and another one drawn.
    for tries in range(_MAX_TRIES + 1):
        tmp = temporary_path(target)
        try:
            return tmp, os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        except FileExistsError:
            if tries == _MAX_TRIES:
                raise
    raise AssertionError("unreachable")


def write_atomic(path: str | os.PathLike[str], data: str | bytes) -> Path:
    """Writes a whole file: to a temporary, fsync, rename over ``path``, fsync of the folder.

    A symbolic link at ``path`` is followed: the file it names is written so
    (its temporary beside it) and the link stays.  A device or a FIFO at
    ``path`` is written in place, never replaced.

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
        Naming ``path``, when it cannot be written (a socket cannot).  The
        file that was there is then left as it was, and no temporary is left
        behind.
    """
    path = Path(path)
    if path.name in ("", ".", ".."):
        raise OutputError(f"{path}: cannot write: a folder, not a file name")
    raw = data.encode() if isinstance(data, str) else data
    target = link_target(path)
    if special_file(target) and _write_in_place(path, target, raw):
        return path
    try:
        tmp, fd = _create_temporary(target)
        try:
            with open(fd, "wb") as f:
                f.write(raw)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, target)
        except BaseException:
            tmp.unlink(missing_ok=True)
            raise
    except OSError as e:
        raise OutputError(f"{path}: cannot write: {e.strerror or e}") from e
    # The rename reaches the disk with the folder.
    with contextlib.suppress(OSError):
        folder = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY)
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


def read_input(path: str | os.PathLike[str]) -> bytes:
    """The whole of an input file, refused at once unless it is a regular file.

    Opened without waiting (a FIFO would wait for a writer) and checked on
    the opened file itself, so that a FIFO or a device never holds the
    program.

    Parameters
    ----------
    path : str or os.PathLike
        The file to read.

    Returns
    -------
    bytes
        Its contents.

    Raises
    ------
    OSError
        As :func:`open` raises it (``FileNotFoundError``,
        ``IsADirectoryError``, ``PermissionError``, ...); for a FIFO, a
        device or a socket one with ``errno.EINVAL`` and a ``strerror`` that
        says which ("a FIFO, not a regular file").
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with open(fd, "rb") as f:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), str(path))
        if not stat.S_ISREG(mode):
            kind = "a FIFO" if stat.S_ISFIFO(mode) else "a device or a socket"
            raise OSError(errno.EINVAL, f"{kind}, not a regular file", str(path))
        os.set_blocking(fd, True)
        return f.read()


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
