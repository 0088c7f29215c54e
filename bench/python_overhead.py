"""What the Python layer costs: stepping, and getting a field.

    python3 bench/python_overhead.py [--program build/plasmosim] [--repeat 5] [--steps 1000]

1. Stepping: ``Simulation(p, pictures=False).run(1000)`` (set-up included)
   against the program on the same file and steps (``plasmosim --headless
   --quiet --set Npas=1000 FILE``, a process of its own), the fastest of
   ``--repeat`` runs each, for the standard example (lattice 200) and the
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
import subprocess
import sys
import time
import timeit
from contextlib import redirect_stderr
from pathlib import Path

import plasmosim

ROOT = Path(__file__).resolve().parents[1]


def fastest(fn, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def stepping(program: str, par: Path, steps: int, repeat: int) -> None:
    p = plasmosim.Params.read(par)
    p["Npas"] = steps
    cmd = [program, "--headless", "--quiet", "--set", f"Npas={steps}", str(par)]

    def cli() -> None:
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)

    def py(progress: bool) -> None:
        with redirect_stderr(io.StringIO()):
            plasmosim.Simulation(p, pictures=False).run(steps, progress=progress)

    # Alternate the three so a change of load on the machine hits each alike.
    t_cli = t_py = t_bar = float("inf")
    for _ in range(repeat):
        t_cli = min(t_cli, fastest(cli, 1))
        t_py = min(t_py, fastest(lambda: py(False), 1))
        t_bar = min(t_bar, fastest(lambda: py(True), 1))
    print(
        f"{par.name:>14} {steps:6d} steps   program {t_cli:8.3f} s   Python {t_py:8.3f} s "
        f"({100 * (t_py / t_cli - 1):+6.1f} %)   with the bar {t_bar:8.3f} s ({100 * (t_bar / t_cli - 1):+6.1f} %)"
    )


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
        per = min(timeit.repeat(lambda sim=sim: sim.glucose, number=n, repeat=repeat)) / n
        whole = min(timeit.repeat(lambda sim=sim: sim.glucose.copy(), number=200, repeat=repeat)) / 200
        print(f"  lattice {grid:3d}: sim.glucose {per * 1e6:6.2f} us   (a copy of it: {whole * 1e6:9.2f} us)")
        sim.close()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "plasmosim"))
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--steps", type=int, default=1000)
    args = ap.parse_args()
    print(f"plasmosim {plasmosim.__version__}: the Python layer against {args.program}")
    print("stepping (fastest of", args.repeat, "runs, set-up included):")
    stepping(args.program, ROOT / "examples" / "standard.par", args.steps, args.repeat)
    stepping(args.program, ROOT / "examples" / "small.par", min(args.steps, 600), args.repeat)
    print("getting a field (no copy: constant in the lattice size):")
    field_access(args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
