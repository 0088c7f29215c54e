"""Makes observed.csv: a synthetic experiment on culture.par at known values, plus measurement noise.

The "true" culture is the mean of four runs (seeds 100 to 103, none of which
the calibrations use) at Pinf0 = 0.08; its parasitaemia (%) every hour from
0 to 12 gets Gaussian noise of SD 0.3 percentage points (numpy's generator,
seed 2024), written with that SD in the column sd.

    python examples/data/make_observed.py
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pandas as pd
import plasmosim

HERE = Path(__file__).resolve().parent
TRUE = {"Pinf0": 0.08}
SEEDS = (100, 101, 102, 103)
NOISE_SD = 0.3


def main() -> None:
    """Writes observed.csv and prints it."""
    p = plasmosim.Params.read(HERE / "culture.par")
    p.update(TRUE)
    curves = []
    for seed in SEEDS:
        ds = plasmosim.run(p, seed=seed)
        curves.append(ds["Iperci"].to_numpy() / 100.0)
    hours = ds["hours"].to_numpy()
    mean = np.mean(curves, axis=0)
    at = np.arange(0, 13)
    rows = np.searchsorted(hours, at)
    rng = np.random.default_rng(2024)
    noisy = np.clip(mean[rows] + rng.normal(0.0, NOISE_SD, len(at)), 0.0, None)
    out = pd.DataFrame({"hours": at.astype(float), "parasitaemia": np.round(noisy, 3), "sd": NOISE_SD})
    out.to_csv(HERE / "observed.csv", index=False)
    print(out.to_string(index=False))


if __name__ == "__main__":
    main()
