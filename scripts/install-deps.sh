#!/bin/sh
# Installs the Debian packages the build, the tests and the desktop program
# need, when they are missing.  Run as root on a fresh Debian machine.
set -e
PKGS="cmake ninja-build g++ make pkg-config libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev \
libfreetype-dev fonts-liberation libpng-dev qt6-base-dev xvfb xauth clang libclang-rt-14-dev \
libtomlplusplus-dev nlohmann-json3-dev openmpi-bin libopenmpi-dev slurm-wlm slurm-client munge \
libnetcdf-dev netcdf-bin zlib1g-dev libavcodec-dev libavformat-dev libswscale-dev libavutil-dev ffmpeg \
clang-format clang-tidy"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
