"""Random valid parameter files: small cultures that exercise every mode.

Each file is one the model can run; sizes are kept small so that the plain
reference model runs it in seconds.
"""

from __future__ import annotations

import random


def _real(rng: random.Random, lo: float, hi: float, digits: int = 4) -> str:
    v = rng.uniform(lo, hi)
    style = rng.random()
    if style < 0.15:
        return f"{v:.{digits}e}"
    if style < 0.25 and v == int(v):
        return str(int(v))
    return f"{v:.{digits}f}"


def _edges(seed: int, vals: dict[int, list[str]], *, ngrid: int, maxage0: int) -> None:
    """Values at the edges of what the model runs, each in a few files.

    Negative periods (a MOD test that holds at the multiples of their size),
    an inflow counter period of 0 or less or not below Maxage0 (the inflow
    stops once no age can be drawn), dispersals past the lattice side or
    negative, release modes above 2 (parasites counted, placed nowhere), no
    parasite phases at all, and the initial culture's edges below.  A stream of its own, so that the rest of a
    file is the one the seed gave before.
    """
    rng = random.Random(f"edges {seed}")
    big = 2**31 - 1
    if rng.random() < 0.06:
        vals[33] = [str(-rng.randint(1, 40))]
    if rng.random() < 0.06:
        vals[39] = [str(rng.choice([-rng.randint(1, 120), -big - 1]))]
    if rng.random() < 0.06:
        vals[45] = [str(-rng.randint(1, 60))]
    if rng.random() < 0.08:
        vals[42] = [str(rng.choice([0, -rng.randint(1, 50), maxage0, maxage0 + rng.randint(1, 100),
                                    -big - 1, -(2**30), big]))]
    if rng.random() < 0.08:
        vals[55] = [str(rng.choice([rng.randint(ngrid + 1, 5 * ngrid), -rng.randint(1, 3 * ngrid),
                                    big, -big]))]
    if rng.random() < 0.05:
        vals[30] = [str(rng.randint(3, 9))]
    if rng.random() < 0.05:
        vals[70] = ["0"]
        vals[73] = []
        vals[79] = vals[79][:1]
        if rng.random() < 0.8:
            vals[104] = ["0"]  # (an infected start has no phase to be in, and stops)
    # The initial culture at its edges: a negative spread of the infection
    # ages in start mode 1 (with a draw range Minf0 + 3*Sinf0 at or below 0
    # only h = 1 is taken), a mean age of 0 in mode 1 (the start stops where
    # no age can be drawn), start modes outside 0..2 (the cells are booked
    # under no type, site or stage) and a culture of no cells (the start
    # stops).
    if rng.random() < 0.06:
        vals[104] = ["1"]
        vals[110] = [f"{-rng.uniform(0.01, 12):.2f}"]
        if rng.random() < 0.4:
            vals[108] = [str(rng.randint(0, 5))]
    if rng.random() < 0.03:
        vals[104] = ["1"]
        vals[108] = ["0"]
        vals[110] = [rng.choice(["0.0", "0.001", "0.05", "2.5", "-0.02", "-0.6", "-4"])]
    if rng.random() < 0.03:
        vals[104] = [str(rng.choice([3, 4, -1, 99, big, -big - 1]))]
    if rng.random() < 0.02:
        vals[102] = [str(rng.choice([0, -1, -rng.randint(2, 1000), -big - 1]))]


def random_file(seed: int) -> str:
    rng = random.Random(seed)
    sep = rng.choice([" ", " ", ", ", "\t"])
    ngrid = rng.choice([2, 3, 4, 5, 6, 8, 10, 12, 15, 20, 24])
    nhalo = rng.randint(1, min(5, ngrid))
    nclas = rng.randint(1, 8)
    nfase = rng.randint(1, 5)
    neri0 = rng.randint(1, min(400, 3 * ngrid * ngrid))
    long_run = rng.random() < 0.12
    very_long = rng.random() < 0.03  # past the fixed dilutions at 6720 and 9120
    npas = rng.randint(725, 760) if long_run else rng.randint(0, 160)
    if long_run:
        neri0 = min(neri0, 60)
    if very_long:
        ngrid = rng.choice([2, 3, 4])
        nhalo = rng.randint(1, min(5, ngrid))
        neri0 = rng.randint(1, 8)
        npas = rng.randint(9121, 9200)
    maxage0 = rng.choice([2, 3]) if rng.random() < 0.05 else rng.choice([60, 400, 3000, 12000])
    mflux = rng.randint(1, max(1, min(maxage0 - 1, 200)))
    ifase0 = [rng.randint(1, 90) for _ in range(nfase)]
    ndiv0 = rng.randint(0, 5)
    irel = rng.choice([0, 1, 2, 2])
    if irel == 2:
        ndiv0 = min(ndiv0, 4)
    mdil = 2 if very_long else rng.choice([0, 0, 1, 2, 3, 4, -1])
    kdil = rng.randint(1, 120) if mdil != 0 or rng.random() < 0.5 else 0
    kmed = rng.choice([0, 0, rng.randint(1, 60)])
    idem = rng.choice([1, 10, 300, 2000])
    g = 0.0 if rng.random() < 0.05 else max(neri0, 1) * idem * rng.choice([20, 200, 2000, 20000]) * rng.uniform(0.5, 2)
    lac = rng.choice([0.0, 10.0, 1e5, 2e6])
    sinf0 = rng.uniform(0.5, 10)
    longest = sum(ifase0[:-1]) + 20 * ndiv0 - 20 - int(3 * sinf0)
    minf0 = rng.randint(1, max(1, longest)) if rng.random() < 0.9 else rng.randint(1, 300)
    iinf0 = rng.choice([0, 1, 2, 2])
    pmov = ["0", "1", "1.0", "0.7", str(nhalo), _real(rng, 0, nhalo, 2), *(["1.5"] if nhalo >= 2 else [])]
    vals = {
        3: ["1"],
        6: [str(npas)],
        9: [str(rng.randint(1, 100000))],
        12: [str(ngrid)],
        14: [str(rng.randint(1, 20))],
        16: [str(nhalo)],
        18: [str(rng.randint(0, 20))],
        20: [str(rng.choice([0, 0, 1, 2, 3]))],
        22: [rng.choice(pmov)],
        24: [str(rng.randint(0, nhalo - 1))],
        26: [str(rng.randint(0, nhalo - 1))],
        30: [str(irel)],
        33: [str(rng.choice([0, 0, rng.randint(1, 40)]))],
        36: [str(mdil)],
        39: [str(kdil)],
        42: [str(mflux)],
        45: [str(kmed)],
        48: [_real(rng, 0, 1) for _ in range(4)],
        51: [str(rng.randint(0, 3000)) for _ in range(3)],
        55: [str(rng.randint(0, ngrid))],
        58: [str(nclas)],
        61: [_real(rng, 0, 0.2, 3), _real(rng, 0, 0.2, 3)],
        64: [str(rng.randint(0, 4))],
        67: [_real(rng, 0, 1), _real(rng, 0, 1)],
        70: [str(nfase)],
        73: [str(v) for v in ifase0],
        76: [_real(rng, 0, 0.4, 3)],
        79: [_real(rng, 0, rng.choice([0.001, 0.01, 0.03]), 5) for _ in range(nfase + 1)],
        82: ["0.0"],
        85: [str(ndiv0)],
        88: [str(maxage0)],
        92: [str(idem)],
        95: [_real(rng, 0, 60, 2)],
        98: [str(rng.choice([1, 2, 3, 3, 3]))],
        102: [str(neri0)],
        104: [str(iinf0)],
        108: [str(minf0)],
        110: [f"{sinf0:.2f}" if rng.random() < 0.9 else _real(rng, 0.5, 30, 2)],
        113: [_real(rng, 0, 0.6, 3)],
        116: [rng.choice(["0.0", "3", "57.0", str(rng.randint(0, 5000))])],
        119: [f"{g:.6g}"],
        122: [f"{lac:.6g}"],
    }
    _edges(seed, vals, ngrid=ngrid, maxage0=maxage0)
    lines = []
    for n in range(1, 123):
        if n in vals:
            v = vals[n]
            line = sep.join(v)
            if rng.random() < 0.05:
                line += sep + "99"  # a value left over on the line is ignored
            lines.append(line)
        else:
            lines.append(f"label {n}")
    return "\n".join(lines) + "\n"
