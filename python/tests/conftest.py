import os
import signal
import subprocess
from pathlib import Path

import plasmosim
import pytest

ROOT = Path(__file__).resolve().parents[2]
SMALL = ROOT / "examples" / "small.par"


@pytest.fixture
def small():
    """The small example, cut to 60 steps."""
    p = plasmosim.Params.read(SMALL)
    p["Npas"] = 60
    return p


@pytest.fixture(scope="session")
def program_path():
    """The command-line program: plasmosim.program() (PLASMOSIM_PROGRAM, else the installed one)."""
    try:
        return plasmosim.program()
    except plasmosim.ProgramNotFound as e:
        pytest.fail(str(e))


@pytest.fixture(scope="session")
def program(program_path):
    """Runs the command-line program."""

    def run(*args, check=True):
        r = subprocess.run([program_path, "--headless", "--quiet", *map(str, args)], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError(f"plasmosim {' '.join(map(str, args))}: status {r.returncode}\n{r.stderr}")
        return r

    return run


def in_forked_copy(work, seconds=30):
    """What ``work()`` returns (a str) in a child forked from this process.

    The child is ended by an alarm after ``seconds``, so that a copy that
    waits for ever fails the test instead of hanging it.
    """
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            signal.alarm(seconds)
            os.write(write, work().encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        said = f.read().decode()
    _, status = os.waitpid(pid, 0)
    assert status == 0, f"the forked copy ended with status {status}"
    return said
