"""Evaluations per second of the experiment tools against ``plasmosim sweep --jobs N`` on the same runs.

A Latin hypercube of ROWS combinations over the small culture
(examples/data/culture.par, 12 hours), one seed each: made by
``plasmosim.run_table`` (the tools' evaluations) and by the program's sweep,
each into a fresh folder, REPEAT times; the fastest of each is kept.

    python bench/experiments_speed.py --program build/plasmosim [--rows 64] [--jobs 2]
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import plasmosim
from plasmosim import ParamRange

ROOT = Path(__file__).resolve().parents[1]
BASE = ROOT / "examples" / "data" / "culture.par"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "plasmosim"))
    ap.add_argument("--rows", type=int, default=64)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    d = plasmosim.design(
        [ParamRange("Pinf0", 0.02, 0.2, "log"), ParamRange("Kmix", 0, 120, "integer")], "lhs", args.rows, seed=11
    )
    python_best = program_best = float("inf")
    with tempfile.TemporaryDirectory() as tmpdir:
        tmp = Path(tmpdir)
        for _ in range(args.repeat):
            folder = tmp / "py"
            t0 = time.perf_counter()
            runs = plasmosim.run_table(BASE, d.table, [0], folder, jobs=args.jobs)
            python_best = min(python_best, time.perf_counter() - t0)
            assert runs.made == args.rows
            # The same runs by the program, from the same table and sweep file.
            sweep = folder / "sweep.toml"
            shutil.rmtree(folder / "out")
            t0 = time.perf_counter()
            subprocess.run([args.program, "sweep", "--quiet", "--jobs", str(args.jobs), str(sweep)], check=True)
            program_best = min(program_best, time.perf_counter() - t0)
            shutil.rmtree(folder)
    py_rate, prog_rate = args.rows / python_best, args.rows / program_best
    print(f"{args.rows} runs of {BASE.name}, {args.jobs} at a time, fastest of {args.repeat}:")
    print(f"  plasmosim.run_table (the tools)   {py_rate:8.1f} evaluations/s  ({python_best:.3f} s)")
    print(f"  plasmosim sweep --jobs {args.jobs}          {prog_rate:8.1f} evaluations/s  ({program_best:.3f} s)")
    print(f"  ratio {py_rate / prog_rate:.3f} (target: at least 0.9)")


if __name__ == "__main__":
    main()
