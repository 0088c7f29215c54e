"""An independent, deliberately plain reading of the culture model.

Written from the model's description alone, without looking at the engine, so
that the two can be compared step by step and bit for bit.  Everything is done
in plain Python (the diffusion with numpy, whose element-wise float64 and
float32 operations round exactly like the model asks).  It is slow and meant
for small cultures.

Only the model's numbers are computed: the records, the tallies, the medium
and every random stream; none of the pictures.
"""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np

_F32 = np.float32


def f32(x: float) -> float:
    """x rounded to the nearest 4-byte real (as a Python float)."""
    return float(_F32(x))


def parse_f32(text: str) -> float:
    """The decimal text rounded once, to the nearest 4-byte real."""
    exact = Fraction(text)
    c = _F32(float(text))
    best = None
    for cand in (np.nextafter(c, _F32(-np.inf)), c, np.nextafter(c, _F32(np.inf))):
        if not np.isfinite(cand):
            continue
        d = abs(Fraction(float(cand)) - exact)
        if best is None or d < best[0] or (d == best[0] and int(cand.view(np.uint32)) % 2 == 0):
            best = (d, cand)
    return float(best[1])


def INT(x: float) -> int:
    """Truncation toward zero."""
    return int(x)


def INT32(x: float) -> int:
    """Truncation to a 4-byte integer; a value outside its range gives -2^31."""
    v = int(x)
    return v if -(2**31) <= v < 2**31 else -(2**31)


def NINT(x: float) -> int:
    """Nearest integer, halves away from zero."""
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def idiv(a: float, b: float) -> float:
    """a / b with IEEE results for a zero divisor."""
    try:
        return a / b
    except ZeroDivisionError:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)


def wrap32(v: int) -> int:
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


class Stop(Exception):
    """The model's stop: "Stop - Program terminated."."""


F196 = f32(1.96)
F198 = f32(1.98)
W = f32(1.0 / math.sqrt(2.0))


STREAMS = ("Iseed", "destri", "iterac", "fluxind", "actual", "infect",
           "inici", "menjad", "mort", "movxy", "sortid", "g05")


def splitmix64(n: int, k: int) -> int:
    M = (1 << 64) - 1
    z = (n + k * 0x9E3779B97F4A7C15) & M
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
    return z ^ (z >> 31)


class Streams:
    def __init__(self, replicate: int = 0) -> None:
        self.seed = {k: 0 for k in STREAMS}
        if replicate:
            taken: list[int] = []
            for k, name in enumerate(STREAMS, start=1):
                j = k
                while True:
                    v = splitmix64(replicate, j) & 0xFFFFFFFF
                    if v not in taken:
                        break
                    j += 12
                taken.append(v)
                self.seed[name] = v
        self.saved = False
        self.saved_value = 0.0

    def ran(self, name: str) -> float:
        s = (self.seed[name] * 69069 + 1) & 0xFFFFFFFF
        self.seed[name] = s
        return (s >> 8) * 5.9604644775390625e-08

    def g05(self) -> float:
        if self.saved:
            self.saved = False
            return self.saved_value
        while True:
            p1 = f32(2.0 * self.ran("g05") - 1.0)
            p2 = f32(2.0 * self.ran("g05") - 1.0)
            s = f32(p1 * p1 + p2 * p2)
            if s < 1.0 and s != 0.0:
                break
        f = f32(math.sqrt(-((2.0 * math.log(s)) / s)))
        self.saved_value = f32(f * p1)
        self.saved = True
        return f32(f * p2)


# ---------------------------------------------------------------- the file

def read_params(text: str) -> dict:
    """Reads the 122-line parameter file (plain list-directed values)."""
    lines = text.splitlines()
    pos = [0]

    def label(n=1):
        pos[0] += n

    def values(k):
        out = []
        if k == 0:
            pos[0] += 1
            return out
        while len(out) < k:
            if pos[0] >= len(lines):
                raise ValueError("file too short")
            toks = [t for t in lines[pos[0]].replace(",", " ").split() if t]
            pos[0] += 1
            out.extend(toks[: k - len(out)])
        return out

    def ival(k=1):
        return [int(t) for t in values(k)]

    def rval(k=1):
        return [parse_f32(t) for t in values(k)]

    P: dict = {}
    label(2); ival()
    label(2); P["Npas"], = ival()
    label(2); P["Nmax"], = ival()
    label(2); P["Ngrid"], = ival()
    label(1); P["Nperm"], = ival()
    label(1); P["Nhalo"], = ival()
    label(1); P["Nvord"], = ival()
    label(1); P["Itria"], = ival()
    label(1); P["Pmov0"], = rval()
    label(1); P["Nrad2"], = ival()
    label(1); P["Nrad"], = ival()
    label(3); P["Irel"], = ival()
    label(2); P["Kmix"], = ival()
    label(2); P["Mdil"], = ival()
    label(2); P["Kdil"], = ival()
    label(2); P["Mflux"], = ival()
    label(2); P["Kmed"], = ival()
    label(2); P["Fdil"] = [0.0, *rval(4)]; P["Fmed"] = P["Fdil"].pop()
    label(2); P["Parlim"] = [0.0, *rval(3)]
    label(3); P["Ddisp"], = ival()
    label(2); P["Nclas"], = ival()
    label(2); P["Difg"], P["Difl"] = rval(2)
    label(2); P["Minf"], = ival()
    label(2); P["Pinfb"], P["Pinfa"] = rval(2)
    label(2); P["Nfase"], = ival()
    f = P["Nfase"]
    label(2); P["Ifase0"] = [0, *ival(f)]
    label(2); P["Vfase"], = rval()
    label(2); P["Pmort"] = rval(f + 1)
    label(2); rval()
    label(2); P["Ndiv0"], = ival()
    label(2); P["Maxage0"], = ival()
    label(3); P["Idem"], = ival()
    label(2); P["Sdem"], = rval()
    label(2); P["Ivig0"], = ival()
    label(3); P["Neri0"], = ival()
    label(1); P["Iinf0"], = ival()
    label(3); P["Minf0"], = ival()
    label(1); P["Sinf0"], = rval()
    label(2); P["Pinf0"], = rval()
    label(2); P["Cini1"], = rval()
    label(2); P["Cinig"], = rval()
    label(2); P["Cinil"], = rval()
    return P


# ---------------------------------------------------------------- the model

class Model:
    def __init__(self, P: dict, replicate: int = 0) -> None:
        self.P = P
        self.rs = Streams(replicate)
        N = self.N = P["Ngrid"]
        self.NN = N * N
        self.Nclas = P["Nclas"]
        self.Nsubs = P["Nclas"] + 2
        self.Nfase = P["Nfase"]
        self.g = self.Nclas + 1
        self.l = self.Nclas + 2
        self.Pmov = [P["Pmov0"]] * (self.Nfase + 1) + [0.0] * 6
        self.Pmort = list(P["Pmort"]) + [0.0] * 6
        self.Maxage = P["Maxage0"]
        # the maximum age by type: Maxage0 for the types 0..Nfase, 0 beyond
        self.Maxage_t = [P["Maxage0"]] * (self.Nfase + 1) + [0] * 6
        self.Cini = [0.0] * (self.Nsubs + 1)
        self.Cini[1] = P["Cini1"]
        self.Cini[self.g] = P["Cinig"]
        self.Cini[self.l] = P["Cinil"]
        self.Dif = {self.g: P["Difg"], self.l: P["Difl"]}
        self.Lacmax = 1113000
        self.Fracg = f32(0.8)
        self.Nsortmax = 15000
        self.Kdil = P["Kdil"]
        # state
        self.rec: list[list[int]] = [None]  # type: ignore[list-item]
        self.ifree: list[int] = []
        self.Npt = 0
        self.Nocu = [0] * (self.NN * 6)
        self.Ntype = [0] * 6
        self.Nstage: dict[int, int] = {}
        self.Ninft = 0
        self.Iperci = 0
        self.Iperc = [0] * 6
        self.Cmed = [None] + [[0.0] * self.NN for _ in range(self.Nsubs)]
        self.Ctot = [0.0] * (self.Nsubs + 1)
        self.Cpar = [0.0] * self.NN
        self.Nfreep = 0
        self.Ifase = [0] * 6
        self.Ifasac = [0] * 6
        self.Ndiv = 0
        self.Nsort = 0
        self.Kflux = 0
        self.Imix = 0
        self.Idil = 0
        self.last_fraction = 0.0
        self.last_type = 0
        self.Nzero = 0

    # -- helpers
    def site(self, i: int, j: int) -> int:
        return (j - 1) * self.N + (i - 1)

    def fold(self, c: int) -> int:
        N = self.N
        if c < 1:
            return N + c
        if c > N:
            return c - N
        return c

    def unstage(self, h: int) -> None:
        if h < 0:
            raise Stop("a removed cell's stage lies below the stage table")
        self.stage_add(h, -1)

    def stage_add(self, h: int, d: int) -> None:
        self.Nstage[h] = self.Nstage.get(h, 0) + d

    def in_use(self) -> int:
        return len(self.ifree) + self.Npt

    def record(self, r: int) -> list[int]:
        while len(self.rec) <= r:
            self.rec.append([0] * 16)
        return self.rec[r]

    # -- start-up tables
    def descel(self) -> None:
        N, M = self.N, self.NN
        P = list(range(1, M + 1))
        self.Isitord = [None]
        for _p in range(self.P["Nperm"]):
            for m in range(M, 1, -1):
                r = INT(self.rs.ran("Iseed") * m)
                P[m - 1], P[r] = P[r], P[m - 1]
            for m in range(M, 1, -1):
                r = INT(self.rs.ran("Iseed") * m)
                a, b = M - m, M - m + r
                P[a], P[b] = P[b], P[a]
            self.Isitord.append([((s - 1) % N + 1, (s - 1) // N + 1) for s in P])

    def iterac(self) -> None:
        Nhalo, Nvord = self.P["Nhalo"], self.P["Nvord"]
        Nsq = [(2 * r + 1) ** 2 for r in range(Nhalo + 1)]
        Nring = [0] * (Nhalo + 1)
        for r in range(1, Nhalo + 1):
            Nring[r - 1] = Nsq[r] - Nsq[r - 1]
        self.Nsq, self.Nring = Nsq, Nring
        ords = []
        ords.append(list(range(0, Nsq[Nhalo] + 1)))  # version 0: identity, 1-based
        for _p in range(Nvord):
            o = [0] * (Nsq[Nhalo] + 1)
            o[1] = 1
            m = 1
            for r in range(1, Nhalo + 1):
                lo = Nsq[r - 1] + 1
                while m < Nsq[r]:
                    m += 1
                    while True:
                        x = f32(self.rs.ran("iterac") * (Nsq[r] - Nsq[r - 1]) + lo)
                        c = INT(x)
                        if c > Nsq[r] or c in o[lo:m]:
                            continue
                        o[m] = c
                        break
            ords.append(o)
        di = [0] * (Nsq[Nhalo] + 1)
        dj = [0] * (Nsq[Nhalo] + 1)
        m = 2
        for r in range(1, Nhalo + 1):
            di[m], dj[m] = -r, -r
            for _ in range(2 * r):
                m += 1; di[m], dj[m] = di[m - 1] + 1, dj[m - 1]
            for _ in range(2 * r):
                m += 1; di[m], dj[m] = di[m - 1], dj[m - 1] + 1
            for _ in range(2 * r):
                m += 1; di[m], dj[m] = di[m - 1] - 1, dj[m - 1]
            for _ in range(2 * r - 1):
                m += 1; di[m], dj[m] = di[m - 1], dj[m - 1] - 1
            m += 1
        self.Ioff = [[None] + [(di[o[m]], dj[o[m]]) for m in range(1, Nsq[Nhalo] + 1)] for o in ords]

    # -- phases of a new individual (INICI, FLUXIND)
    def draw_phases(self, rec: list[int]) -> None:
        P, f = self.P, self.Nfase
        for k in range(1, f):
            z = self.rs.g05()
            while abs(z) > F196:
                z = self.rs.g05()
            self.Ifase[k] = INT(P["Ifase0"][k] * (P["Vfase"] * z + 1.0))
            rec[8 + k] = self.Ifase[k]
        z = self.rs.g05()
        if z > 0.5:
            self.Ndiv = P["Ndiv0"] + 1
        if z < -0.5:
            self.Ndiv = P["Ndiv0"] - 1
        self.Ifase[f] = 20 * self.Ndiv - 20
        rec[8 + f] = self.Ifase[f]
        self.set_ifasac()
        rec[9 + f] = self.Ifasac[f]

    def set_ifasac(self) -> None:
        self.Ifasac[0] = 0
        for k in range(1, self.Nfase + 1):
            self.Ifasac[k] = self.Ifasac[k - 1] + self.Ifase[k]

    def composition(self, stream: str, nk: float) -> None:
        Npt, f = self.Npt, self.Nfase
        S = 0
        for k in range(1, f + 1):
            self.Iperc[k] = INT(self.Ntype[k] * 10000.0 / Npt)
            S += self.Iperc[k]
        self.Iperc[0] = NINT(self.Ntype[0] * 10000.0 / Npt)
        self.Iperci = NINT(self.Ninft * 10000.0 / Npt)
        while self.Iperci != S:
            if self.Iperci > S:
                self.Iperc[1] += 1
                S += 1
            else:
                while True:
                    k = INT(self.rs.ran(stream) * nk) + 1
                    if self.Iperc[k] >= 1:
                        break
                self.Iperc[k] -= 1
                S -= 1

    # -- INICI
    def inici(self) -> None:
        P, N, f = self.P, self.N, self.Nfase
        rs = self.rs
        for n in range(1, P["Neri0"] + 1):
            rec = self.record(n)
            rec[1], rec[2] = 1, 0
            rec[3] = INT(rs.ran("inici") * (P["Maxage0"] - 1) + 1)
            i = NINT(rs.ran("inici") * N + 0.5)
            j = NINT(rs.ran("inici") * N + 0.5)
            rec[4], rec[5] = i, j
            rec[6] = P["Ivig0"]
            self.Npt += 1
            self.draw_phases(rec)
            mode = P["Iinf0"]
            s = self.site(i, j)
            infected = False
            h = 0
            if mode == 0:
                self.uninfected(rec, s, stage0=True)
            elif mode == 1:
                u0 = rs.ran("Iseed")
                if u0 <= P["Pinf0"]:
                    infected = True
                    self.Ninft += 1
                    inv = idiv(1.0, P["Minf0"])
                    Sinf0, Minf0 = P["Sinf0"], P["Minf0"]
                    if Minf0 == 0 and not -Sinf0 >= 1 and \
                            math.exp(idiv(-((1 + Sinf0) ** 2), 2.0 * Sinf0 * Sinf0)) <= 0.0:
                        # every bound inf * 0 is NaN: no draw is ever accepted
                        raise Stop("no steps since infection can be drawn")
                    while True:
                        u1 = rs.ran("Iseed")
                        u2 = rs.ran("Iseed")
                        h = INT((Minf0 + 3.0 * Sinf0) * u1) + 1
                        if h <= Minf0 - Sinf0:
                            bound = inv
                        else:
                            bound = inv * math.exp(idiv(-((h - Minf0 + Sinf0) ** 2), 2.0 * Sinf0 * Sinf0))
                        if f32(u2 * inv) <= f32(bound) and h >= 1:
                            break
                else:
                    self.uninfected(rec, s, stage0=True)
            elif mode == 2:
                u0 = rs.ran("Iseed")
                rs.ran("inici")
                if u0 < P["Pinf0"]:
                    infected = True
                    self.Ninft += 1
                    while True:
                        h = INT(rs.ran("inici") * P["Minf0"] + 1.0)
                        if h >= 1:
                            break
                else:
                    self.uninfected(rec, s, stage0=True)
            if infected:
                rec[8] = h
                self.stage_add(h, 1)
                for k in range(1, f + 1):
                    if h <= self.Ifasac[k]:
                        rec[2] = k
                        rec[7] = INT(self.Pmort[k])
                        self.Ntype[k] += 1
                        self.Nocu[s * 6 + k] += 1
                        break
            if (rec[8] > 0 and rec[2] == 0) or (rec[8] == 0 and rec[2] != 0):
                raise Stop("type and stage disagree at the start")
        if self.Npt == 0:
            raise Stop("no individual")
        self.composition("inici", 5.0)
        # the medium
        self.Ctot[0] = 0.0
        for k in range(1, self.Nsubs + 1):
            self.Ctot[k] = self.Cini[k]
        M = self.NN
        for k in range(1, self.Nsubs + 1):
            q = INT(self.Ctot[k] / M)
            r = INT(f32(self.Ctot[k] - float(q) * M))
            self.Cmed[k] = [float(q)] * M
            if r != 0:
                r -= 20
                p = INT(rs.ran("Iseed") * P["Nperm"] + 1.0)
                st = INT(rs.ran("Iseed") * M + 1.0)
                self.add_units(k, p, st, r)
        self.Nfreep = 0
        for k in range(1, self.Nsubs + 1):
            self.Ctot[k] = seqsum(self.Cmed[k])
            self.Ctot[0] += self.Ctot[k]
            if k <= self.Nclas:
                self.Nfreep = INT(self.Nfreep + self.Ctot[k])

    def add_units(self, k: int, p: int, st: int, r: int) -> None:
        order = self.Isitord[p]
        M = self.NN
        field = self.Cmed[k]
        t = st
        for _ in range(max(r, 0)):
            i, j = order[t - 1]
            field[self.site(i, j)] += 1.0
            t += 1
            if t > M:
                t = 1

    def uninfected(self, rec: list[int], s: int, stage0: bool) -> None:
        rec[2] = 0
        rec[7] = INT(self.Pmort[0])
        rec[8] = 0
        self.Ntype[0] += 1
        self.Nocu[s * 6] += 1
        if stage0:
            self.stage_add(0, 1)

    def setup(self) -> None:
        self.descel()
        self.iterac()
        self.inici()
        N = self.N
        for k in range(1, self.Nsubs + 1):
            f = self.Cmed[k]
            t = 0.0
            for i in range(N):
                for j in range(N):
                    t += f[j * N + i]
            if t != self.Ctot[k]:
                raise Stop("medium totals differ from the lattice")
        self.Kflux = 0

    # -- one step
    def step(self, s: int) -> bool:
        """Runs step s; False when the population died out inside it."""
        P = self.P
        for r in range(1, self.in_use() + 1):
            rec = self.rec[r]
            if rec[1] != 0:
                rec[3] += 1
        order = []
        if P["Itria"] in (0, 1, 2):
            order = [r for r in range(1, self.in_use() + 1) if self.rec[r][1] != 0]
        n = len(order)
        if n >= 2:
            for m in range(n, 1, -1):
                r = INT(self.rs.ran("destri") * m)
                order[m - 1], order[r] = order[r], order[m - 1]
            for m in range(n, 1, -1):
                p = n - m + 1
                r = INT(self.rs.ran("destri") * m)
                q = n - m + r + 1
                order[p - 1], order[q - 1] = order[q - 1], order[p - 1]
        for r in order:
            self.visit(s, r)
            if self.Npt < 1:
                return False
        self.actual(s)
        self.sortid(s)
        return True

    def visit(self, s: int, r: int) -> None:
        rec = self.rec[r]
        f = self.Nfase
        t, age, ix, iy, vig, hinf = rec[2], rec[3], rec[4], rec[5], rec[6], rec[8]
        for k in range(1, f + 1):
            self.Ifase[k] = rec[8 + k]
        self.Nocu[self.site(ix, iy) * 6 + t] -= 1
        # MOVXY
        D = self.Pmov[t]
        w = f32((D + 0.5) * 2.0)
        di = NINT(self.rs.ran("movxy") * w - D - 0.5)
        dj = NINT(self.rs.ran("movxy") * w - D - 0.5)
        m = INT(D)
        if D - m == 0:
            if di == -(m + 1):
                di = 0
            if dj == -(m + 1):
                dj = 0
        ix, iy = self.fold(ix + di), self.fold(iy + dj)
        rec[4], rec[5] = ix, iy
        self.Nocu[self.site(ix, iy) * 6 + t] += 1
        vig = self.menjad(rec, vig, ix, iy)
        t, hinf, kill = self.infect(rec, r, ix, iy, age)
        # MORT
        dies = False
        if kill == 1:
            dies = True
        else:
            u = f32(self.rs.ran("mort"))
            if u < self.Pmort[t] or age >= self.Maxage_t[t] or vig < 1:
                dies = True
        if dies:
            self.ifree.append(r)
            self.Npt -= 1
            self.Ntype[t] -= 1
            self.unstage(hinf)
            self.Nocu[self.site(ix, iy) * 6 + t] -= 1
            self.rec[r] = [0] * 16

    def menjad(self, rec: list[int], vig: int, ix: int, iy: int) -> int:
        P = self.P
        g, l = self.g, self.l
        self.set_ifasac()
        h = rec[8]
        C1, C2 = self.Ifasac[1], self.Ifasac[2]
        D0 = P["Idem"]
        if h >= 1:
            if h <= C1 - 50:
                fct = 1
            elif h <= C1:
                fct = 2 * (h - C1) + 100
            elif h <= C2 - 30:
                fct = 100
            elif h <= C2 + 20:
                fct = 2 * (C2 - h) + 41
            else:
                fct = 1
            D0 = wrap32(D0 * fct)
        D = INT((1.375 - 0.125 * vig) * D0)
        z = self.rs.g05()
        while abs(z) > F198:
            z = self.rs.g05()
        Q = INT(P["Sdem"] * z + D) + 1
        if Q < 1:
            Q = 1
        G, L = self.Cmed[g], self.Cmed[l]
        T = 0
        Lacmax = self.Lacmax

        def take_at(p: int) -> bool:
            nonlocal T
            c = L[p]
            cap = Q if c <= Lacmax else min(Q, INT(Q / (c + 1 - Lacmax)) + 1)
            Gv = G[p]
            if Gv == 0:
                return False
            take = NINT(f32(Gv) * self.Fracg)
            T += take
            end = False
            if cap < T:
                take -= T - cap
                T = cap
                end = True
            G[p] -= take
            L[p] += 2 * take
            return end

        ended = take_at(self.site(ix, iy))
        if not ended and P["Nrad"] != 0:
            n = self.Nsq[P["Nrad"]] - 1
            q = INT(self.rs.ran("menjad") * (P["Nvord"] + 1))
            offs = self.Ioff[q]
            for m in range(1, n + 1):
                di, dj = offs[m + 1]
                if take_at(self.site(self.fold(ix + di), self.fold(iy + dj))):
                    break
        self.Ctot[g] -= T
        self.Ctot[l] += 2 * T
        self.Ctot[0] += T
        if T < Q:
            vig -= 1
        elif T > Q:
            vig = min(vig + 1, 3)
        rec[6] = vig
        return vig

    def infect(self, rec: list[int], r: int, i: int, j: int, a: int):
        P = self.P
        f = self.Nfase
        kill = 0
        t, h = rec[2], rec[8]
        cycle = rec[9 + f]
        s = self.site(i, j)
        if h == 0:
            if t != 0:
                raise Stop("uninfected record with a type")
            pinf = f32(P["Pinfa"] - idiv((P["Pinfa"] - P["Pinfb"]) * (a - 1), float(self.Maxage - 1)))
            if self.Cpar[s] > 0:
                c = INT(self.Cpar[s])
                count = 0
                for _ in range(c):
                    u = f32(self.rs.ran("infect"))
                    if count < P["Minf"] and u < pinf:
                        Pk = [0.0] + [f32(self.Cmed[k][s] / self.Cpar[s]) for k in range(1, self.Nclas + 1)]
                        while True:
                            v = f32(self.rs.ran("infect") / self.Nclas)
                            kk = next((k for k in range(1, self.Nclas + 1) if v <= Pk[k]), 0)
                            if kk:
                                break
                        if self.Cmed[kk][s] <= 0:
                            raise Stop("no parasite of the chosen class")
                        self.Cmed[kk][s] -= 1.0
                        self.Ctot[kk] -= 1.0
                        self.Cpar[s] = f32(self.Cpar[s] - 1.0)
                        rec[8], rec[2] = 1, 1
                        t, h = 1, 1
                        if count == 0:
                            count = 1
                            rec[7] = INT(self.Pmort[1])
                            self.Ntype[0] -= 1
                            self.Nocu[s * 6] -= 1
                            self.Ntype[1] += 1
                            self.Nocu[s * 6 + 1] += 1
                            self.stage_add(0, -1)
                            self.stage_add(1, 1)
                        else:
                            count += 1
        elif h >= 1 and h < cycle:
            if t == 0:
                raise Stop("infected record of type 0")
            self.Ntype[t] -= 1
            self.Nocu[s * 6 + t] -= 1
            self.stage_add(h, -1)
            h += 1
            rec[8] = h
            self.stage_add(h, 1)
            self.set_ifasac()
            for k in range(1, f + 1):
                if h <= self.Ifasac[k]:
                    t = k
                    rec[2] = k
                    rec[7] = INT(self.Pmort[k])
                    self.Ntype[k] += 1
                    self.Nocu[s * 6 + k] += 1
                    break
        elif h >= 1:
            if t == 0:
                raise Stop("bursting record of type 0")
            kill = 1
            self.rs.g05()
            self.Ifase[f] = rec[8 + f]
            self.Ndiv = NINT(self.Ifase[f] / 20.0 + 1.0)
            Mv = wrap32(1 << self.Ndiv) if 0 <= self.Ndiv < 32 else 0
            self.Nfreep = wrap32(self.Nfreep + Mv)
            self.Ctot[1] += Mv
            self.Ctot[0] += Mv
            Dd = P["Ddisp"]
            if P["Irel"] < 2:
                di = INT32(Dd * ((self.rs.ran("infect") - 0.5) * 2.0))
                dj = INT32(Dd * ((self.rs.ran("infect") - 0.5) * 2.0))
                s2 = self.site(self.wrap(i + di), self.wrap(j + dj))
                self.Cmed[1][s2] += Mv
                self.Cpar[s2] = f32(self.Cpar[s2] + Mv)
            elif P["Irel"] == 2:
                for _ in range(Mv):
                    di = INT32(Dd * ((self.rs.ran("infect") - 0.5) * 2.0))
                    dj = INT32(Dd * ((self.rs.ran("infect") - 0.5) * 2.0))
                    s2 = self.site(self.wrap(i + di), self.wrap(j + dj))
                    self.Cmed[1][s2] += 1.0
                    self.Cpar[s2] = f32(self.Cpar[s2] + 1.0)
        for k in range(0, f + 1):
            if self.Ntype[k] < 0:
                raise Stop("negative type tally")
        return t, h, kill

    def wrap(self, c: int) -> int:
        """c on the periodic lattice (one fold when c is within a period)."""
        return (c - 1) % self.N + 1

    # -- ACTUAL
    def actual(self, s: int) -> None:
        P = self.P
        N, M = self.N, self.NN
        for k in (self.g, self.l):
            C = np.array(self.Cmed[k], dtype=np.float64).reshape(N, N)  # [j, i]
            im1 = np.roll(C, 1, axis=1)
            ip1 = np.roll(C, -1, axis=1)
            jm1 = np.roll(C, 1, axis=0)
            jp1 = np.roll(C, -1, axis=0)
            so = (((im1 + ip1) + jm1) + jp1).astype(np.float32).astype(np.float64)
            a = (4.0 * C - so).astype(np.float32).astype(np.float64)
            c_mm = np.roll(im1, 1, axis=0)   # (i-1, j-1)
            c_mp = np.roll(im1, -1, axis=0)  # (i-1, j+1)
            c_pm = np.roll(ip1, 1, axis=0)   # (i+1, j-1)
            c_pp = np.roll(ip1, -1, axis=0)  # (i+1, j+1)
            sd = (((c_mm + c_mp) + c_pm) + c_pp).astype(np.float32).astype(np.float64)
            b = ((4.0 * C - sd) * W).astype(np.float32).astype(np.float64)
            L = (b + a).astype(np.float32).astype(np.float64)
            C = C - self.Dif[k] * L
            self.Cmed[k] = C.reshape(-1).tolist()
        # recount
        for k in range(1, self.Nsubs + 1):
            self.Ctot[k] = seqsum(self.Cmed[k])
        nf = 0
        for v in self.Cpar:
            nf = INT(nf + v)
        self.Nfreep = nf
        # ageing
        if self.Nfreep != 0:
            nc = self.Nclas
            self.Ctot[nc] = 0.0
            removed = 0
            field = self.Cmed[nc]
            for p in range(M):
                n = NINT(field[p])
                removed += n
                self.Cpar[p] = f32(self.Cpar[p] - n)
            self.Cmed[nc] = [0.0] * M
            self.Ctot[0] -= removed
            if self.Nfreep - removed < 0:
                raise Stop("ageing removed more parasites than counted")
            for k in range(nc - 1, 0, -1):
                self.Ctot[k + 1] = self.Ctot[k]
                self.Ctot[k] = 0.0
                self.Cmed[k + 1] = self.Cmed[k]
                self.Cmed[k] = [0.0] * M
        # renewal
        if P["Kmed"] != 0 and s % P["Kmed"] == 0:
            q = 1.0 - P["Fmed"]
            for k in range(1, self.Nsubs + 1):
                self.Ctot[k] = q * self.Ctot[k]
            self.Ctot[self.g] += f32(P["Fmed"] * self.Cini[self.g])
            self.Ctot[self.l] += f32(P["Fmed"] * self.Cini[self.l])
            for k in range(1, self.Nsubs + 1):
                m = INT(self.Ctot[k] / (N * N))
                rest = f32(self.Ctot[k] - float(m) * N * N)
                rn = INT(rest)
                self.Cmed[k] = [float(m)] * M
                if rn != 0:
                    p = INT(self.rs.ran("Iseed") * f32(P["Nperm"]) + 1)
                    st = INT(self.rs.ran("Iseed") * f32(N * N) + 1)
                    self.add_units(k, p, st, rn)
            self.Nfreep = 0
            for k in range(1, self.Nsubs + 1):
                self.Ctot[k] = seqsum(self.Cmed[k])
                if k <= self.Nclas:
                    self.Nfreep = INT(self.Nfreep + self.Ctot[k])
            t0 = 0.0
            for k in range(1, self.Nsubs + 1):
                t0 += self.Ctot[k]
            self.Ctot[0] = t0
        # the culture
        self.parasitaemia()
        Mdil = P["Mdil"]
        mix_ok = True
        if Mdil != 0:
            if self.Kdil == 0:
                raise Stop("dilution mode without a period")
            if P["Irel"] == 0:
                mix_ok = False
        if mix_ok and P["Kmix"] != 0 and (s - self.Imix) % P["Kmix"] == 0:
            self.Imix = s
            self.mix()
        if Mdil == 0:
            return
        if self.Kdil == 0:
            raise Stop("dilution mode without a period")
        if Mdil == 2 and s in (720, 6720, 9120):
            self.dilute(s, {720: 0.75, 6720: 0.96, 9120: 0.0}[s])
        elif Mdil == 3 and s == 721:
            self.dilute(s, 0.75)
        elif (s - self.Idil) % self.Kdil != 0:
            pass
        elif Mdil == 3:
            return
        elif Mdil == 1:
            self.dilute(s, P["Fdil"][1])
        elif Mdil == 2:
            x = float(self.Iperci)
            for kk in (3, 2, 1):
                if x > P["Parlim"][kk]:
                    self.dilute(s, P["Fdil"][kk])
                    self.Kdil = 720
                    break
            else:
                self.Kdil = 240
                return
        else:
            self.dilute(s, self.last_fraction)
        # end checks
        if self.Ntype[self.last_type] < 0:
            raise Stop("negative tally")
        self.parasitaemia()
        if self.Ctot[0] == 0.0:
            self.Nzero += 1
        if self.Nzero >= self.Nsortmax:
            raise Stop("empty medium for too long")

    def parasitaemia(self) -> None:
        self.Ninft = sum(self.Ntype[1 : self.Nfase + 1])
        self.Iperci = NINT(self.Ninft * 10000.0 / self.Npt)

    def pick(self, test) -> int:
        while True:
            n = NINT(self.rs.ran("Iseed") * self.in_use() + 0.5)
            if test(self.rec[n]):
                return n

    def mix(self) -> None:
        N = self.N
        for _ in range(self.in_use()):
            n = self.pick(lambda rec: rec[1] > 0)
            rec = self.rec[n]
            t, x, y = rec[2], rec[4], rec[5]
            self.Nocu[self.site(x, y) * 6 + t] -= 1
            p = INT(self.rs.ran("actual") * f32(N)) + 1
            q = INT(self.rs.ran("actual") * f32(N)) + 1
            rec[4], rec[5] = p, q
            self.Nocu[self.site(p, q) * 6 + t] += 1
            self.last_type = t

    def dilute(self, s: int, frac: float) -> None:
        self.last_fraction = frac
        self.Idil = s
        r = INT(self.Npt * frac)
        self.Imix = s
        self.mix()
        if r >= self.Npt:
            r = self.Npt
        for _ in range(r):
            n = self.pick(lambda rec: rec[1] != 0)
            rec = self.rec[n]
            t = rec[2]
            self.Ntype[t] -= 1
            self.Nocu[self.site(rec[4], rec[5]) * 6 + t] -= 1
            self.unstage(rec[8])
            self.Npt -= 1
            self.rec[n] = [0] * 16
            self.ifree.append(n)
            self.last_type = t
        self.fluxind(INT(self.P["Neri0"] * frac))

    def fluxind(self, n: int) -> None:
        P, N = self.P, self.N
        self.Kflux = wrap32(self.Kflux + 1)
        if self.Kflux > P["Mflux"]:
            self.Kflux = wrap32(self.Kflux - P["Mflux"])
        if n > 0 and self.Kflux + 1 > self.Maxage:
            raise Stop("no age can be drawn for a fresh cell")
        rs = self.rs
        for _ in range(n):
            i = self.ifree.pop() if self.ifree else self.Npt + 1
            rec = self.record(i)
            rec[1], rec[2] = 1, 0
            while True:
                u = rs.ran("fluxind")
                a = INT(self.Kflux + ((self.Maxage - 1) * u + 1))
                if a <= self.Maxage:
                    break
            rec[3] = a
            x = NINT(rs.ran("fluxind") * N + 0.5)
            y = NINT(rs.ran("fluxind") * N + 0.5)
            rec[4], rec[5] = x, y
            rec[6] = INT(rs.ran("fluxind") * P["Ivig0"]) + 1
            rs.g05()
            rec[7] = INT(self.Pmort[0])
            rec[8] = 0
            self.draw_phases(rec)
            self.Npt += 1
            self.Ntype[0] += 1
            self.stage_add(0, 1)
            self.Nocu[self.site(x, y) * 6] += 1
        if self.Npt == 0:
            raise Stop("nobody after the inflow")

    # -- SORTID, the model's side
    def sortid(self, s: int) -> None:
        if self.Ninft != sum(self.Ntype[1 : self.Nfase + 1]):
            raise Stop("infected count differs from the tallies")
        self.composition("sortid", f32(self.Nfase))
        self.Nsort += 1
        cls = [self.Cmed[c] for c in range(1, self.Nclas + 1)]
        for p in range(self.NN):
            cp = 0.0
            for fld in cls:
                cp = f32(cp + NINT(fld[p]))
            self.Cpar[p] = cp
        for _ in range(49):
            self.rs.g05()

    def row(self, s: int) -> list:
        head = [s, f32(s / 10.0), self.Npt, self.Ninft, self.Nfreep, self.Iperci]
        return [*head, *self.Iperc[:6], *self.Ctot[: self.Nsubs + 1]]


def seqsum(values) -> float:
    t = 0.0
    for v in values:
        t += v
    return t


def limits(P: dict) -> str | None:
    """The reader's own stops: the halo, the two radii and the phases."""
    if P["Nhalo"] > 5:
        return "Nhalo above 5"
    if P["Nrad2"] + 1 > P["Nhalo"]:
        return "Nrad2 not below Nhalo"
    if P["Nrad"] + 1 > P["Nhalo"]:
        return "Nrad not below Nhalo"
    if P["Nfase"] > 5:
        return "Nfase above 5"
    return None


def run(P: dict, steps: int | None = None, replicate: int = 0):
    """Yields the record rows of a run; ends with ('stop', step, reason) on a stop."""
    why = limits(P)
    if why:
        yield ("stop", 0, why)
        return
    m = Model(P, replicate)
    try:
        m.setup()
    except Stop as e:
        yield ("stop", 0, str(e))
        return
    yield m.row(0)
    last = P["Npas"] if steps is None else min(steps, P["Npas"])
    for s in range(1, last + 1):
        try:
            alive = m.step(s)
        except Stop as e:
            yield ("stop", s, str(e))
            return
        if not alive:
            yield ("diedout", s, "")
            return
        yield m.row(s)
        if m.Nsort > m.Nsortmax:
            return
