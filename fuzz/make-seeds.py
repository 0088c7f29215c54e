#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/.

The seeds are the example files, the small example cut after each value
line, values of each wrong form on different lines, and parameter
combinations at the edges of what the reader accepts.  Run it again after
the examples change; the files it writes are kept in the repository.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus")

# The value lines of the 122-line layout.
VALUE_LINES = [3, 6, 9, 12, 14, 16, 18, 20, 22, 24, 26, 30, 33, 36, 39, 42, 45, 48, 51,
               55, 58, 61, 64, 67, 70, 73, 76, 79, 82, 85, 88, 92, 95, 98, 102, 104,
               108, 110, 113, 116, 119, 122]

# Values of each wrong form.
WRONG = ["abc", "1.5", "inf", "-Infinity", "nan", "1e39", "1.0e-50", "2147483648",
         "-2147483649", "99999999999999999999", "", "3*", "0*1", "2*,", ",,", "/",
         "1d2", "0x10", "1e", "--1", "1.2.3", "\xff\xfe\x00", "1e999999999", "  ,  5"]

# Accepted or nearly accepted combinations at the edges (line -> text).
EDGES = {
    "mode1-minf0-zero": {104: "1", 108: "0", 110: "0.0", 113: "0.5"},
    "mode1-minf0-negative": {104: "1", 108: "-5", 110: "3.0", 113: "0.5"},
    "mode1-sinf0-negative": {104: "1", 108: "10", 110: "-1e6", 113: "0.5"},
    "mode1-sinf0-huge": {104: "1", 108: "10", 110: "1e30", 113: "0.5"},
    "mode1-odd-sinf0": {104: "1", 108: "7", 110: "0.333", 113: "1.0"},
    "mode2-minf0-negative": {104: "2", 108: "-3", 113: "0.5"},
    "mode2-minf0-huge": {104: "2", 108: "2147483647", 113: "0.5"},
    "idem-huge": {92: "2147483647", 95: "0.0", 98: "3"},
    "idem-negative": {92: "-2147483648"},
    "ivig0-min": {98: "-2147483648"},
    "ivig0-max": {98: "2147483647"},
    "ifase0-negative": {73: "-2000000000 -2000000000 0"},
    "ifase0-huge-ndiv0-negative": {73: "2000000000 2000000000 0", 85: "-200000000"},
    "ndiv0-min": {85: "-2147483648"},
    "ndiv0-max": {85: "29", 30: "1"},
    "dif-huge": {61: "3e38 -3e38"},
    "pmort-extremes": {79: "1.0 -1.0 3e38 0.0"},
    "pinf-extremes": {67: "-3e38 3e38"},
    "vfase-huge": {76: "1e30"},
    "fdil-huge": {36: "1", 39: "2", 42: "50", 48: "1e30 -1e30 3 0.9"},
    "fmed-huge": {45: "1", 48: "0.5 0.5 0.5 1e30"},
    "mdil2-small": {36: "2", 39: "1", 42: "10", 51: "-1 0 1"},
    "mdil-other": {36: "7", 39: "1", 42: "5", 33: "1"},
    "maxage0-one": {88: "1", 42: "0"},
    "itria1": {20: "1"},
    "cini-negative": {116: "-1e6", 119: "-4.8e9", 122: "-1"},
    "cini-parasites": {116: "1e5"},
    "grid-one": {12: "1", 16: "1", 24: "0", 26: "0", 22: "1", 55: "1"},
    "halo-zero": {16: "0", 24: "-1", 26: "0"},
    "nclas-one": {58: "1"},
    "nfase-one": {70: "1", 73: "0", 79: "0.0 0.0"},
    "nfase-five": {70: "5", 73: "50 50 50 50 0", 79: "0 0 0 0 0 0"},
    "minf-huge": {64: "2147483647", 116: "2000"},
    "kmix-one": {33: "1"},
    "kmed-one": {45: "1"},
}


def write(name, text):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(text.encode("latin-1"))


def main():
    if os.path.isdir(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    examples = {}
    for name in ("small.par", "standard.par", "subculture.par"):
        with open(os.path.join(ROOT, "examples", name), encoding="latin-1") as f:
            examples[name] = f.read()
        write("example-" + name, examples[name])
    lines = examples["small.par"].split("\n")[:122]
    for n in VALUE_LINES:
        write("cut-after-%03d" % n, "\n".join(lines[:n]) + "\n")
    for k, form in enumerate(WRONG):
        n = VALUE_LINES[(k * 7) % len(VALUE_LINES)]
        changed = list(lines)
        changed[n - 1] = form
        write("wrong-%02d-line-%03d" % (k, n), "\n".join(changed) + "\n")
    for name, repl in EDGES.items():
        changed = list(lines)
        for n, v in repl.items():
            changed[n - 1] = v
        write("edge-" + name, "\n".join(changed) + "\n")


if __name__ == "__main__":
    main()
