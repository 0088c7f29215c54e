"""What the Python layer costs: stepping, and getting a field.

    python3 bench/python_overhead.py [--program build/plasmosim] [--repeat 5] [--steps 1000]

1. Stepping: ``Simulation(p, pictures=False).run(1000)`` (set-up included)
   against the program on the same file and steps (``plasmosim --headless
   --quiet --set Npas=1000 FILE``, a process of its own), both with one
   thread for the lattice sweeps, the fastest of ``--repeat`` runs each in
   wall-clock and in processor time (steadier on a shared machine), for the standard example (lattice 200) and the
   small one (lattice 40, where the time of a step is smallest and the
   layer's share largest).  Target: within 5 %.  The same with the tqdm bar
   (``progress=True``) is shown beside it.
2. Getting a field: the time of ``sim.glucose`` (a read-only view over the
   model's memory) for lattices 40, 200 and 501; no copy is made, so it does
   not grow with the lattice.
"""

from __future__ import annotations

import argparse
import io
import os
import resource
import subprocess
import sys
import time
import timeit
from collections.abc import Callable
from contextlib import redirect_stderr
from math import inf
from pathlib import Path

import plasmosim

ROOT = Path(__file__).resolve().parents[1]


def timed(fn: Callable[[], object]) -> tuple[float, float]:
    """Wall-clock and processor seconds of fn() (a child process's included)."""
    r0, c0 = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    fn()
    wall = time.perf_counter() - t0
    r1, c1 = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = sum(b.ru_utime - a.ru_utime + b.ru_stime - a.ru_stime for a, b in ((r0, r1), (c0, c1)))
    return wall, cpu


def stepping(program: str, par: Path, steps: int, repeat: int) -> None:
    p = plasmosim.Params.read(par)
    p["Npas"] = steps
    cmd = [program, "--headless", "--quiet", "--set", f"Npas={steps}", str(par)]
    env = dict(os.environ, PLASMOSIM_THREADS="1")

    def cli() -> None:
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env)

    def py(progress: bool) -> None:
        with redirect_stderr(io.StringIO()):
            plasmosim.Simulation(p, pictures=False, threads=1).run(steps, progress=progress)

    # Alternate the three so a change of load on the machine hits each alike;
    # keep the fastest of each.
    best = {"program": (inf, inf), "Python": (inf, inf), "with the bar": (inf, inf)}
    for _ in range(repeat):
        for name, fn in (("program", cli), ("Python", lambda: py(False)), ("with the bar", lambda: py(True))):
            wall, cpu = timed(fn)
            best[name] = (min(best[name][0], wall), min(best[name][1], cpu))
    w0, c0 = best["program"]
    line = f"{par.name:>14} {steps:5d} steps  program {w0:7.3f} s wall {c0:7.3f} s cpu"
    for name in ("Python", "with the bar"):
        w, c = best[name]
        line += f"  | {name} {w:7.3f} s ({100 * (w / w0 - 1):+5.1f} %) cpu {c:7.3f} s ({100 * (c / c0 - 1):+5.1f} %)"
    print(line)


def field_access(repeat: int) -> None:
    for par, grid in (
        (ROOT / "examples" / "small.par", 40),
        (ROOT / "examples" / "standard.par", 200),
        (ROOT / "bench" / "large.par", 501),
    ):
        p = plasmosim.Params.read(par)
        sim = plasmosim.Simulation(p, pictures=False)
        assert sim.Ngrid == grid
        n = 20000

        def view(sim: plasmosim.Simulation = sim) -> object:
            return sim.glucose

        def copy(sim: plasmosim.Simulation = sim) -> object:
            return sim.glucose.copy()

        per = min(timeit.repeat(view, number=n, repeat=repeat)) / n
        whole = min(timeit.repeat(copy, number=200, repeat=repeat)) / 200
        print(f"  lattice {grid:3d}: sim.glucose {per * 1e6:6.2f} us   (a copy of it: {whole * 1e6:9.2f} us)")
        sim.close()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "plasmosim"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--steps", type=int, default=1000)
    args = ap.parse_args()
    print(f"plasmosim {plasmosim.__version__}: the Python layer against {args.program}")
    print(f"stepping (fastest of {args.repeat} runs, set-up included, one thread):")
    stepping(args.program, ROOT / "examples" / "standard.par", args.steps, args.repeat)
    stepping(args.program, ROOT / "examples" / "small.par", min(args.steps, 600), args.repeat)
    print("getting a field (no copy: constant in the lattice size):")
    field_access(args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
