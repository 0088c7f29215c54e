"""Runs the engine and the independent reference on the same parameter files
and compares every record row, value for value (doubles bit for bit).

    python3 compare.py --program build/plasmosim FILE.par [--steps N] ...
    python3 compare.py --program build/plasmosim --random 40 --seed 1

Exit status 0 when every file agrees, 1 otherwise.
"""

from __future__ import annotations

import argparse
import csv
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import genparams
import refmodel


def engine_rows(
    program: str, path: str, steps: int | None, tmp: str, replicate: int = 0
) -> tuple[int, str, list[str] | None, list[list[str]]]:
    out = os.path.join(tmp, "run.csv")
    if os.path.exists(out):
        os.remove(out)
    cmd = [program, "--headless", "--quiet", "--csv", out]
    if replicate:
        cmd += ["--seed", str(replicate)]
    if steps is not None:
        cmd += ["--set", f"Npas={steps}"]
    cmd.append(path)
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    rows = []
    if os.path.exists(out):
        with open(out, newline="") as f:
            r = csv.reader(f)
            header = next(r, None)
            rows = [row for row in r]
    else:
        header = None
    return p.returncode, p.stderr, header, rows


def compare_file(program: str, path: str, steps: int | None, tmp: str,
                 replicate: int = 0) -> tuple[bool, str]:
    with open(path) as f:
        P = refmodel.read_params(f.read())
    if steps is not None:
        # (a shorter run only: the engine is given the same number of steps)
        steps = P["Npas"] = min(P["Npas"], steps)
    rc, err, header, rows = engine_rows(program, path, steps, tmp, replicate)
    if rc == 2:
        return False, f"refused by the engine: {err.strip()}"
    ref = list(refmodel.run(P, replicate=replicate))
    end = ref[-1] if ref and isinstance(ref[-1], tuple) else None
    ref_rows = [r for r in ref if not isinstance(r, tuple)]
    for _n, (mine, theirs) in enumerate(zip(ref_rows, rows, strict=False)):
        theirs_v = [float(x) for x in theirs]
        for c, (a, b) in enumerate(zip(mine, theirs_v, strict=False)):
            name = header[c] if header else str(c)
            ok = abs(a - b) <= 1e-06 * max(1.0, abs(a)) if name == "hours" else a == b
            if not ok:
                return False, f"step {mine[0]}: {name} reference {a!r} engine {b!r}"
        if len(mine) != len(theirs_v):
            return False, f"step {mine[0]}: {len(mine)} columns against {len(theirs_v)}"
    if len(ref_rows) != len(rows):
        return False, (f"reference has {len(ref_rows)} rows (end {end}), engine {len(rows)} "
                       f"(status {rc}: {err.strip()[-300:]})")
    if end is not None and end[0] == "stop" and rc != 1:
        return False, f"reference stops at step {end[1]} ({end[2]}), engine status {rc}"
    if (end is None or end[0] != "stop") and rc != 0:
        return False, f"engine status {rc}: {err.strip()[-300:]}"
    what = f"{len(rows)} rows" + (f", {end[0]} in step {end[1]}" if end else "")
    return True, what


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--steps", type=int)
    ap.add_argument("--random", type=int, default=0, help="this many random parameter files")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", help="folder to keep the random files in")
    ap.add_argument("--replicates", action="store_true", help="run every third file with --seed")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        jobs = [(f, a.steps) for f in a.files]
        keep = a.keep or tmp
        os.makedirs(keep, exist_ok=True)
        for k in range(a.random):
            path = os.path.join(keep, f"random-{a.seed}-{k:03d}.par")
            with open(path, "w") as f:
                f.write(genparams.random_file(a.seed * 100003 + k))
            jobs.append((path, None))
        for n, (path, steps) in enumerate(jobs):
            t0 = time.time()
            # every third random file as a replicate of its own
            replicate = (a.seed * 7919 + n) if (a.replicates and n % 3 == 2) else 0
            ok, what = compare_file(a.program, path, steps, tmp, replicate)
            if replicate:
                what += f", replicate {replicate}"
            failures += not ok
            print(f"{'ok  ' if ok else 'FAIL'} {os.path.basename(path)}: {what} ({time.time() - t0:.1f} s)",
                  flush=True)
    print(f"{len(jobs) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
