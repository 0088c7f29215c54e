#!/bin/sh
# Writes requirements/lock.txt again from pyproject.toml: every package that
# make test, make fuzz, make docs, make wheel and the benchmarks install, at
# exact versions with their hashes, for this machine's Python and platform.
#   sh scripts/lock.sh PYTHON
# Its inputs: the package's dependencies with all its extras, the build
# system's requirements, and the `tools` dependency group.  PyTorch is held
# at 2.13.0, the CPU build these machines keep in /opt/wheels (a newer
# release, or PyTorch from the index, is a CUDA build of several GB).
set -e
cd "$(dirname "$0")/.."
PYTHON=${1:-python3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
"$PYTHON" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))' \
  > "$tmp/build-system.in"
echo "torch==2.13.0" > "$tmp/torch.txt"
links=""
[ -d /opt/wheels ] && links="--find-links /opt/wheels"
# uv checks the index's certificate against the system's store (as pip does).
SSL_CERT_FILE=${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt} \
  "$PYTHON" -m uv pip compile pyproject.toml "$tmp/build-system.in" --group pyproject.toml:tools --all-extras \
  --constraints "$tmp/torch.txt" $links --python "$PYTHON" --generate-hashes --quiet \
  --custom-compile-command "make lock" --output-file requirements/lock.txt
# The temporary inputs' names are not part of the lock.
sed -i "s|$tmp/build-system.in|build-system requires (pyproject.toml)|; s|-c $tmp/torch.txt|torch held at 2.13.0 (scripts/lock.sh)|" \
  requirements/lock.txt
echo "requirements/lock.txt: $(grep -c '^[a-z0-9]' requirements/lock.txt) packages"
