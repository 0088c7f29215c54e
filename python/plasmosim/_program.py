"""Where the command-line program ``plasmosim`` is."""

from __future__ import annotations

import os
import shutil
import sysconfig
from pathlib import Path

from ._errors import ProgramNotFound

__all__ = ["program"]

_NAME = "plasmosim"
_VARIABLE = "PLASMOSIM_PROGRAM"


def program() -> Path:
    """The path of the command-line program ``plasmosim``.

    ``pip install .`` installs the program beside the package, into the
    scripts folder of the environment (the program without windows: it loads
    no Qt library).  ``PLASMOSIM_PROGRAM`` names another, such as a build
    tree's ``build/plasmosim``.

    Returns
    -------
    pathlib.Path
        The file ``$PLASMOSIM_PROGRAM`` names, when the variable is set; else
        ``plasmosim`` in this interpreter's scripts folder
        (``sysconfig.get_path("scripts")``); else the ``plasmosim`` found on
        ``PATH``.

    Raises
    ------
    ProgramNotFound
        When ``PLASMOSIM_PROGRAM`` is set but names no executable file, or
        when it is not set and neither the scripts folder nor ``PATH`` holds
        the program; its ``searched`` lists where it looked.

    Examples
    --------
    >>> import subprocess
    >>> import plasmosim
    >>> subprocess.run([plasmosim.program(), "--version"], check=True)  # doctest: +SKIP
    """
    named = os.environ.get(_VARIABLE)
    if named:
        path = Path(named)
        if path.is_file() and os.access(path, os.X_OK):
            return path
        raise ProgramNotFound(f"{_VARIABLE}={named}: no executable file there", searched=[named])
    scripts = sysconfig.get_path("scripts")
    searched = []
    if scripts:
        searched.append(scripts)
        found = shutil.which(_NAME, path=scripts)
        if found:
            return Path(found)
    searched.append("PATH")
    found = shutil.which(_NAME)
    if found:
        return Path(found)
    raise ProgramNotFound(
        f"the program {_NAME} is neither in the scripts folder {scripts} nor on PATH; install the package "
        f"(pip install .) or set {_VARIABLE}",
        searched=searched,
    )
