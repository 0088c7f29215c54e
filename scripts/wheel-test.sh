#!/bin/bash
# The repaired wheel on a minimal Debian 12: a debootstrap root (minbase,
# python3 and python3-venv only: no -dev package, no Qt, none of the
# libraries the build links) in which the wheel and its dependencies are
# installed into a venv without network, then the program, a sweep and the
# Python module are run and their outputs read.
#
# Usage: scripts/wheel-test.sh [WHEEL]   (default: the one wheel in
# build/wheelhouse/, made by `make wheel`).  Run as root (debootstrap,
# chroot, mount).  The root is kept in $WHEEL_TEST_DIR/root (default
# build/wheel-test) and made again only when missing or unfinished;
# WHEEL_TEST_MIRROR overrides the Debian mirror, read from apt's sources.
set -euo pipefail

cd "$(dirname "$0")/.."
DIR=${WHEEL_TEST_DIR:-build/wheel-test}
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)
ROOT=$DIR/root
DEPS=$DIR/wheels
SUITE=bookworm
PYTHON=${PYTHON:-python3}

if [ $# -ge 1 ]; then
  WHEEL=$1
else
  set -- build/wheelhouse/plasmosim-*.whl
  [ $# -eq 1 ] && [ -f "$1" ] || { echo "wheel-test: expected one wheel in build/wheelhouse/ (make wheel)" >&2; exit 2; }
  WHEEL=$1
fi
WHEEL=$(cd "$(dirname "$WHEEL")" && pwd)/$(basename "$WHEEL")
[ "$(id -u)" -eq 0 ] || { echo "wheel-test: run as root (debootstrap, chroot, mount)" >&2; exit 2; }

# Every file system mounted at or under $1, deepest first, unmounted.
unmount_under() {
  local m
  for m in $(awk -v d="$1" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/mounts | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
}
# Removes a root folder, never while anything (the host's /dev) is mounted in it.
remove_root() {
  unmount_under "$1"
  if awk -v d="$1" 'index($2, d "/") == 1 { f = 1 } END { exit !f }' /proc/mounts; then
    echo "wheel-test: $1 still has file systems mounted in it; not removing it" >&2
    exit 1
  fi
  rm -rf --one-file-system "$1"
}
cleanup() {
  unmount_under "$ROOT"
  unmount_under "$ROOT.new"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The Debian mirror apt uses for the release (deb822 .sources stanzas or
# one-line "deb" entries).
mirror() {
  if [ -n "${WHEEL_TEST_MIRROR:-}" ]; then
    echo "$WHEEL_TEST_MIRROR"
    return
  fi
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk -v s="$SUITE" '
        function flush() { if (!done && uri != "" && (" " suites " ") ~ (" " s " ")) { print uri; done = 1 }
                           uri = ""; suites = "" }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        $1 == "URIs:" { uri = $2 }
        $1 == "Suites:" { $1 = ""; suites = $0 }
        END { flush() }' "$f"
    done
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
      sed -e 's/\[[^]]*\]//' | awk -v s="$SUITE" '$1 == "deb" && $3 == s { print $2 }'
  } | head -n 1
}

# 1. The minimal root, once.
if [ ! -f "$ROOT/.wheel-test-ready" ]; then
  if ! command -v debootstrap >/dev/null; then
    echo "wheel-test: installing debootstrap"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  MIRROR=$(mirror)
  [ -n "$MIRROR" ] || { echo "wheel-test: no Debian $SUITE mirror in /etc/apt/sources.list(.d)" >&2; exit 1; }
  echo "wheel-test: debootstrap $SUITE (minbase, python3, python3-venv) from $MIRROR into $ROOT"
  remove_root "$ROOT"
  remove_root "$ROOT.new"
  if ! debootstrap --variant=minbase --include=python3,python3-venv "$SUITE" "$ROOT.new" "$MIRROR" \
    >"$DIR/debootstrap.log" 2>&1; then
    echo "wheel-test: debootstrap failed; the end of $DIR/debootstrap.log:" >&2
    tail -n 20 "$DIR/debootstrap.log" >&2
    [ -f "$ROOT.new/debootstrap/debootstrap.log" ] && tail -n 20 "$ROOT.new/debootstrap/debootstrap.log" >&2
    exit 1
  fi
  chroot "$ROOT.new" apt-get clean
  touch "$ROOT.new/.wheel-test-ready"
  mv "$ROOT.new" "$ROOT"
fi

# 2. The wheel's dependencies for the root's Python, fetched here (the root
#    installs them without network).  pip picks the wheels by the platform,
#    version and ABI given, but evaluates the requirements' environment
#    markers against the Python that runs it: it is given the root's.
PYVER=$(chroot "$ROOT" python3 -c 'import platform; print(platform.python_version())')
GLIBC=$(chroot "$ROOT" python3 -c 'import os; print(os.confstr("CS_GNU_LIBC_VERSION").split()[1])')
MARKERS=$(chroot "$ROOT" python3 -c '
import json, os, platform, sys
print(json.dumps({
    "implementation_name": sys.implementation.name,
    "implementation_version": platform.python_version(),
    "os_name": os.name,
    "platform_machine": platform.machine(),
    "platform_release": platform.release(),
    "platform_system": platform.system(),
    "platform_version": platform.version(),
    "python_full_version": platform.python_version(),
    "platform_python_implementation": platform.python_implementation(),
    "python_version": ".".join(platform.python_version_tuple()[:2]),
    "sys_platform": sys.platform,
}))')
echo "wheel-test: dependencies of $(basename "$WHEEL") for CPython $PYVER, glibc $GLIBC"
# Each platform tag the root accepts: manylinux_2_5 up to its glibc.
PLATFORMS=()
for minor in $(seq 5 "${GLIBC#2.}"); do
  PLATFORMS+=(--platform "manylinux_2_${minor}_x86_64")
done
mkdir -p "$DEPS"
rm -f "$DEPS"/plasmosim-*.whl
PYABI=$(echo "$PYVER" | cut -d. -f1,2 | tr -d .)
if ! "$PYTHON" - "$MARKERS" download -q --disable-pip-version-check --only-binary=:all: \
  "${PLATFORMS[@]}" --python-version "$PYVER" --implementation cp --abi "cp$PYABI" \
  -d "$DEPS" "$WHEEL" >"$DIR/pip-download.log" 2>&1 <<'EOF'
import json
import sys

from pip._internal.cli.main import main
from pip._vendor.packaging import markers

target = json.loads(sys.argv[1])
markers.default_environment = lambda: dict(target)
sys.exit(main(sys.argv[2:]))
EOF
then
  echo "wheel-test: pip download failed; the end of $DIR/pip-download.log:" >&2
  grep -v "^WARNING: Location" "$DIR/pip-download.log" | tail -n 20 >&2
  exit 1
fi

# 3. Into the root: the wheels and the test's files, afresh each time.
rm -rf "$ROOT/wheels" "$ROOT/test" "$ROOT/opt/venv"
mkdir -p "$ROOT/wheels" "$ROOT/test"
cp "$DEPS"/*.whl "$ROOT/wheels/"
cp examples/small.par "$ROOT/test/"
cat >"$ROOT/test/sweep.toml" <<'EOF'
# Two runs of the small example.
base = "small.par"
output = "sweep"
seeds = [0]
[vary]
Pinf0 = [0.05, 0.1]
EOF
cat >"$ROOT/test/run.sh" <<'EOF'
set -eu
fail() { echo "wheel-test: FAIL: $*" >&2; exit 1; }
cd /test

# The root really lacks what the build links.
ldconfig -p >libs.txt
if grep -E 'lib(netcdf|hdf5|av(codec|format|util)|swscale|freetype|png16|X11|glib-2\.0)\.so' libs.txt; then
  fail "the root has some of the build's libraries"
fi
dpkg-query -W -f '${Package}\n' >packages.txt
if grep -E -- '-dev$|^libqt|^qt6' packages.txt; then
  fail "the root has -dev or Qt packages"
fi

python3 -m venv /opt/venv
pip install -q --no-index --find-links /wheels plasmosim
SITE=$(python -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
for f in "$SITE"/plasmosim/_core*.so "$SITE"/plasmosim.scripts/plasmosim; do
  [ -f "$f" ] || fail "$f not installed"
  ldd "$f" >ldd.txt 2>&1 || { cat ldd.txt; fail "ldd $f"; }
  if grep 'not found' ldd.txt; then fail "$f: libraries not found"; fi
  echo "ldd $f: $(wc -l <ldd.txt) libraries, none missing"
done

echo "== plasmosim (the wheel's script): a run with --csv, --netcdf and --movie"
[ "$(command -v plasmosim)" = /opt/venv/bin/plasmosim ] || fail "plasmosim is not the venv's"
plasmosim --version
mkdir out
plasmosim --headless --quiet --csv out/small.csv --netcdf out/small.nc --movie out/small.mp4 small.par
python - <<'PY'
import xarray as xr
import plasmosim

csv = plasmosim.read_csv("out/small.csv")
with xr.open_dataset("out/small.nc") as ds:
    assert ds.sizes["time"] == len(csv) == 601, (ds.sizes, len(csv))
    for name in ("Npt", "Ninft", "Nfreep"):
        assert (ds[name].values == csv[name].values).all(), name
    print("NetCDF:", dict(ds.sizes), len(ds.data_vars), "variables, the CSV's counts")
with open("out/small.mp4", "rb") as f:
    head = f.read(12)
size = __import__("os").path.getsize("out/small.mp4")
assert head[4:8] == b"ftyp" and size > 10000, (head, size)
print("movie:", size, "bytes, MP4 (", head[8:12].decode(), ")")
PY

echo "== plasmosim sweep: two runs"
plasmosim sweep --jobs 2 sweep.toml
python - <<'PY'
import pandas as pd

runs = pd.read_csv("sweep/runs.csv")
assert len(runs) == 2, runs
assert sorted(runs["Pinf0"]) == [0.05, 0.1], runs
print("sweep: runs.csv has", len(runs), "rows")
PY
[ "$(ls sweep/runs/*.csv | wc -l)" -eq 2 ] || fail "sweep/runs/ does not hold two CSVs"

echo "== import plasmosim: a few steps of a Simulation"
python - <<'PY'
import pandas as pd
import plasmosim

sim = plasmosim.Simulation(plasmosim.Params.read("small.par"), seed=0)
for _ in range(5):
    sim.step()
assert sim.step_count == 5, sim.step_count
rec = sim.record
csv = plasmosim.read_csv("out/small.csv")
pd.testing.assert_frame_equal(rec.reset_index(drop=True), csv.iloc[: len(rec)].reset_index(drop=True))
assert sim.frame().ndim == 3
print("Simulation: 5 steps, record equal to the program's CSV;", "Npt", sim.Npt, "Ninft", sim.Ninft)
PY
echo "wheel-test: all passed"
EOF

# 4. The test in the root, with /proc and /dev mounted (unmounted by the trap;
#    any left by a run that was killed outright go first).
unmount_under "$ROOT"
mount -t proc proc "$ROOT/proc"
mount --bind /dev "$ROOT/dev"
chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/opt/venv/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/sh /test/run.sh
