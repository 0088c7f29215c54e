"""The cost of the outputs: whole runs of the program with and without them.

Runs the program headless on one parameter file (the large culture by
default) plain, with the NetCDF file and its lattice fields every 10 steps
(``--netcdf F --fields-every 10``), and with a movie of the whole frame every
step (``--movie F.mp4``), in turn (plain, fields, movie, plain, ...), each in
a fresh temporary folder, and prints for each the median wall and processor
(user + system, all threads) seconds of the whole process and the median of
the ratios to the plain run of the same round.  The machine's load moves the
wall figures; the processor figures move less.

    python3 bench/outputs_cost.py --program build/plasmosim --runs 5
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def timed(cmd: list[str], cwd: str) -> tuple[float, float]:
    """Wall and processor seconds of one run of `cmd` (refused when it fails)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace") if proc.stderr else ""
    if proc.stderr:
        proc.stderr.close()
    if proc.returncode != 0:
        sys.exit(f"outputs_cost: {' '.join(cmd)} ended with status {proc.returncode}\n{err}")
    return wall, usage.ru_utime + usage.ru_stime


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", default="build/plasmosim")
    ap.add_argument("--params", default=str(HERE / "large.par"))
    ap.add_argument("--runs", type=int, default=3, help="rounds (default 3)")
    ap.add_argument("--fields-every", type=int, default=10)
    ap.add_argument("--movie", default="run.mp4", help="the movie's file name (its type by the extension)")
    a = ap.parse_args()
    program = os.path.abspath(a.program)
    params = os.path.abspath(a.params)
    base = [program, "--headless", "--quiet"]
    kinds = {
        "plain": [],
        f"fields every {a.fields_every}": ["--netcdf", "run.nc", "--fields-every", str(a.fields_every)],
        f"movie {a.movie}": ["--movie", a.movie],
    }
    times: dict[str, list[tuple[float, float]]] = {k: [] for k in kinds}
    for r in range(a.runs):
        for name, extra in kinds.items():
            folder = tempfile.mkdtemp(prefix="plasmosim-outputs-")
            try:
                times[name].append(timed(base + extra + [params], folder))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            w, c = times[name][-1]
            print(f"round {r + 1}: {name:<20} wall {w:8.2f} s  cpu {c:8.2f} s", flush=True)
    plain = times["plain"]
    print(f"\n{Path(params).name}, {a.runs} rounds: medians")
    print(f"{'':<20} {'wall s':>8} {'cpu s':>8} {'wall x':>8} {'cpu x':>8}")
    for name, t in times.items():
        wall = statistics.median(x[0] for x in t)
        cpu = statistics.median(x[1] for x in t)
        rw = statistics.median(x[0] / p[0] for x, p in zip(t, plain, strict=True))
        rc = statistics.median(x[1] / p[1] for x, p in zip(t, plain, strict=True))
        print(f"{name:<20} {wall:8.2f} {cpu:8.2f} {rw:8.3f} {rc:8.3f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
