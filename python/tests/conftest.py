import os
import shutil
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
def program():
    """Runs the command-line program (PLASMOSIM_PROGRAM, else build/plasmosim)."""
    path = os.environ.get("PLASMOSIM_PROGRAM") or str(ROOT / "build" / "plasmosim")
    if not Path(path).is_file():
        found = shutil.which("plasmosim")
        if not found:
            pytest.fail(f"the program is not built ({path}); set PLASMOSIM_PROGRAM")
        path = found

    def run(*args, check=True):
        r = subprocess.run([path, "--headless", "--quiet", *map(str, args)], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise AssertionError(f"plasmosim {' '.join(map(str, args))}: status {r.returncode}\n{r.stderr}")
        return r

    return run
