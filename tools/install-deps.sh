#!/usr/bin/env bash
# Installs what building and testing the tool needs on Debian 12 (run as root).
set -euo pipefail
packages=(
  cmake g++ make ccache pkg-config
  libgtest-dev libgmock-dev nlohmann-json3-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  xvfb xauth
  # benchmarks (tools/bench.sh) and the fuzz targets (clang with libFuzzer)
  libbenchmark-dev clang libclang-rt-14-dev
  # man pages, icons, completion and udev folders, Debian packages and their checks
  help2man librsvg2-bin bash-completion udev dpkg-dev file
  lintian desktop-file-utils appstream
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
