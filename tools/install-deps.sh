#!/usr/bin/env bash
# Installs from Debian 12's archive what the tool needs (run as root).
#   tools/install-deps.sh run   only what building the command-line tool and
#                               running its main job needs (README command 1)
#   tools/install-deps.sh       everything: the dialog, the tests, benchmarks,
#                               fuzzing, packaging checks and the kernel test rig
#                               (README command 2)
# The full set includes the kernel rig's (tests/kernel/rig.sh): QEMU, a static
# busybox, and the headers and source of the kernel that linux-image-amd64
# depends on (the rig boots that kernel unpacked, it is never installed here).
set -euo pipefail
case ${1:-all} in
  run) set=run ;;
  all) set=all ;;
  *) echo "usage: $0 [run]" >&2; exit 2 ;;
esac
run_packages=(cmake g++ make ccache pkg-config libssl-dev libusb-1.0-0-dev libudev-dev
  libsqlite3-dev libpq-dev)
packages=(
  "${run_packages[@]}"
  # the dialog and the tests
  libgtest-dev libgmock-dev nlohmann-json3-dev
  # the PostgreSQL server the unit-record test cluster runs
  postgresql-15
  qt6-base-dev qt6-base-dev-tools libgl-dev
  xvfb xauth
  # benchmarks (tools/bench.sh) and the fuzz targets (clang with libFuzzer)
  libbenchmark-dev clang libclang-rt-14-dev
  # man pages, icons, completion and udev folders, Debian packages and their checks
  help2man librsvg2-bin bash-completion udev dpkg-dev file
  lintian desktop-file-utils appstream
  # the kernel rig (tests/kernel/rig.sh)
  qemu-system-x86 busybox-static cpio kmod xz-utils binutils
)
export DEBIAN_FRONTEND=noninteractive
updated=0
update() { [ "$updated" -eq 1 ] || { apt-get update -qq; updated=1; }; }

# The rig's kernel packages follow the archive: the headers of the image
# package behind linux-image-amd64 and the source of its series.
kernel_packages() {
  local kimg kver
  kimg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
  [ -n "$kimg" ] || return 0
  kver=${kimg#linux-image-}
  echo "linux-headers-$kver linux-source-$(echo "$kver" | cut -d. -f1-2)"
}
if [ "$set" = run ]; then
  packages=("${run_packages[@]}")
else
  kernel=$(kernel_packages)
fi
if [ "$set" = all ] && [ -z "$kernel" ]; then
  update
  kernel=$(kernel_packages)
fi
if [ "$set" = all ]; then
  [ -n "$kernel" ] || { echo "install-deps: the package lists know no linux-image-amd64" >&2; exit 1; }
  read -r -a kernel_list <<< "$kernel"
  packages+=("${kernel_list[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  update
  apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi
