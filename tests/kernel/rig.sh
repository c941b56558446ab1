#!/usr/bin/env bash
# The kernel test rig: runs the command-line tool inside a VM against the
# simulated device served over real USB, so that Debian's own kernel (usbhid,
# hid-generic, hidraw, usbfs) sits between them.
#
#   tests/kernel/rig.sh [BUILD_DIR]          (as root; default BUILD_DIR build-rig,
#                                             a new one is configured without the GUI)
#   RIG_ONLY="reg iic" tests/kernel/rig.sh   only the groups and scenarios named
#                                             (tests/kernel/scenarios.list)
#
# What it does: builds the tool and the USB device front (tests/kernel/
# usb_front.cpp) in BUILD_DIR; downloads Debian's kernel image package (the one
# linux-image-amd64 depends on) and unpacks it without installing; builds
# raw_gadget.ko out of tree from linux-source against the matching headers;
# packs a busybox initramfs that loads dummy_hcd, raw_gadget, usbhid and 9p and
# runs tests/kernel/scenarios.sh; boots it in QEMU with TCG (nested KVM stalls
# on these machines, so /dev/kvm is never used). BUILD_DIR is shared read-only
# with the VM, BUILD_DIR/kernel-rig/out read-write: the scenarios write their
# results, the front's request logs and the console log there. Downloads and
# built artefacts stay in BUILD_DIR/kernel-rig, so a second run is quick.
#
# Exits 0 only when the VM came back in time and every scenario expected by
# tests/kernel/scenarios.list for the groups that ran gave its result (PASS,
# or INFO for a measurement), with no other result. Needs the packages that
# tools/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
build=${1:-build-rig}
mkdir -p "$build"
build=$(cd "$build" && pwd)
work=$build/kernel-rig
out=$work/out
jobs=${JOBS:-2}
t0=$(date +%s)

say() { printf 'rig: %s\n' "$*"; }
# The VM's time limit, in seconds: twice the slowest measured run of all the
# scenarios on a loaded 2-core machine (docs/kernel-rig.md).
limit=${RIG_TIME_LIMIT:-920}
die() { printf 'rig: FAILED: %s\n' "$*" >&2; exit 1; }
elapsed() { echo "$(( $(date +%s) - t0 ))s"; }

[ "$(id -u)" -eq 0 ] || die "run as root (depmod and the 9p shares need it)"
for tool in qemu-system-x86_64 depmod modprobe cpio make cmake apt-get dpkg-deb xz readelf gzip; do
  command -v "$tool" >/dev/null || die "$tool is missing: run tools/install-deps.sh"
done
busybox=/bin/busybox
case $(ldd "$busybox" 2>&1 || true) in
  *'not a dynamic executable'*) ;;
  *) die "$busybox is not the static busybox: run tools/install-deps.sh (busybox-static)" ;;
esac

# The kernel the VM boots: the versioned image package behind linux-image-amd64.
kimg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$kimg" ] || die "apt-cache knows no linux-image-amd64: run tools/install-deps.sh"
kver=${kimg#linux-image-}
kseries=$(echo "$kver" | cut -d. -f1-2)
headers=/usr/src/linux-headers-$kver
source_tar=/usr/src/linux-source-$kseries.tar.xz
[ -d "$headers" ] || die "$headers is missing: run tools/install-deps.sh (linux-headers-$kver)"
[ -f "$source_tar" ] || die "$source_tar is missing: run tools/install-deps.sh (linux-source-$kseries)"
# The scenarios that run and the result each must give.
list=$src/tests/kernel/scenarios.list
# (A group that runs also reports how long its front took to come up: plug-GROUP.)
expected=$(awk -v only=" ${RIG_ONLY:-} " '!/^#/ && NF == 3 {
    n++; g[n] = $1; s[n] = $2; r[n] = $3
    if ((only ~ /^ *$/ && $1 != "record") || index(only, " " $1 " ") || index(only, " " $2 " ")) { on[n] = 1; grp[$1] = 1 }
  }
  END { for (i = 1; i <= n; i++) if (on[i] || (s[i] ~ /^plug-/ && grp[g[i]])) print s[i], r[i] }' "$list")
for w in ${RIG_ONLY:-}; do
  awk -v w="$w" '!/^#/ && ($1 == w || $2 == w) { f = 1 } END { exit !f }' "$list" ||
    die "RIG_ONLY: '$w' is neither a group nor a scenario of $list"
done
[ -n "$expected" ] || die "no scenario selected"

say "kernel $kver, TCG ($( [ -e /dev/kvm ] && echo '/dev/kvm present but not used: nested KVM stalls' || echo 'no /dev/kvm'))"

# 1. The tool and the front.
say "building the tool and the USB device front in $build"
if [ -f "$build/CMakeCache.txt" ]; then
  # A build folder of its own (tools/run-tests.sh passes build-ci): keep its settings.
  cmake -S "$src" -B "$build" -DPELLARO_KERNEL_RIG=ON >/dev/null
else
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLARO_BUILD_GUI=OFF \
    -DPELLARO_BUILD_TESTS=OFF -DPELLARO_KERNEL_RIG=ON -DPELLARO_WERROR=ON >/dev/null
fi
cmake --build "$build" -j"$jobs" --target pellaro pellaro-usb-front >/dev/null
tool=$build/src/cli/pellaro
front=$build/tests/kernel/pellaro-usb-front
[ -x "$tool" ] && [ -x "$front" ] || die "the build did not produce $tool and $front"

# 2. The kernel image, unpacked (never installed).
kdir=$work/kernel-$kver
if [ ! -f "$kdir/boot/vmlinuz-$kver" ]; then
  say "downloading $kimg"
  mkdir -p "$work/debs"
  rm -rf "$kdir.tmp"
  (cd "$work/debs" && apt-get download -q "$kimg" 2>&1 | grep -v 'unsandboxed' || true)
  deb=$(ls -t "$work/debs/${kimg}"_*.deb 2>/dev/null | head -n1)
  [ -n "$deb" ] || die "apt-get download $kimg gave no package"
  dpkg-deb -x "$deb" "$kdir.tmp"
  mv "$kdir.tmp" "$kdir"
fi

# 3. raw_gadget.ko, out of tree against the matching headers.
gdir=$work/raw_gadget-$kver
if [ ! -f "$gdir/raw_gadget.ko" ]; then
  say "building raw_gadget.ko from $source_tar"
  rm -rf "$gdir" && mkdir -p "$gdir"
  tar -xJf "$source_tar" -C "$gdir" --strip-components=5 \
    "linux-source-$kseries/drivers/usb/gadget/legacy/raw_gadget.c"
  echo 'obj-m := raw_gadget.o' > "$gdir/Kbuild"
  make -s -C "$headers" M="$gdir" modules >"$gdir/build.log" 2>&1 || { cat "$gdir/build.log"; die "raw_gadget build failed"; }
fi
mkdir -p "$kdir/lib/modules/$kver/extra"
if ! cmp -s "$gdir/raw_gadget.ko" "$kdir/lib/modules/$kver/extra/raw_gadget.ko"; then
  cp "$gdir/raw_gadget.ko" "$kdir/lib/modules/$kver/extra/"
  depmod -b "$kdir" "$kver"
fi
[ -f "$kdir/lib/modules/$kver/modules.dep" ] || depmod -b "$kdir" "$kver"

# 4. The sample image the flash scenarios burn and dump.
[ -f "$work/image.bin" ] || "$src/tools/make-sample-image.sh" "$work/image.bin"

# 5. The initramfs: busybox, the modules in dependency order, the libraries of
#    the two executables (which run from the read-only build share), the init
#    and the scenarios.
say "packing the initramfs"
root=$work/initramfs
rm -rf "$root" && mkdir -p "$root"/{bin,lib/modules,proc,sys,dev,tmp,mnt/build,mnt/out}
cp "$busybox" "$root/bin/busybox"
: > "$root/modules.list"
for m in dummy_hcd raw_gadget usbhid hid_generic virtio_pci 9pnet_virtio 9p; do
  modprobe -d "$kdir" -S "$kver" --show-depends "$m" | while read -r kind path args; do
    [ "$kind" = insmod ] || continue
    name=$(basename "$path")
    case $name in *.xz) name=${name%.xz}; xz -dc "$path" > "$root/lib/modules/$name" ;;
                  *.zst) die "zstd-compressed modules are not handled" ;;
                  *) cp "$path" "$root/lib/modules/$name" ;; esac
    # Two gadget controllers (dummy_udc.0 and .1), each with its host bus.
    [ "$name" = dummy_hcd.ko ] && args="$args num=2"
    grep -qx "$name.*" "$root/modules.list" || echo "$name $args" >> "$root/modules.list"
  done
done
for exe in "$tool" "$front"; do
  ldd "$exe" | awk '/=> \// {print $3} /^\s*\/.*ld-linux/ {print $1}'
done | sort -u | while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# The loader as the executables name it.
interp=$(readelf -l "$tool" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
mkdir -p "$root$(dirname "$interp")"
[ -e "$root$interp" ] || cp -L "$interp" "$root$interp"
cp "$src/tests/kernel/init.sh" "$root/init"
cp "$src/tests/kernel/scenarios.sh" "$root/scenarios.sh"
cp "$list" "$root/scenarios.list"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.cpio.gz"

# 6. Boot.
rm -rf "$out" && mkdir -p "$out"
only=$(echo "${RIG_ONLY:-}" | tr ' ' ',')
say "booting $kver under QEMU (TCG), $(elapsed) so far; the VM has $limit s"
boot=$(date +%s)
set +e
timeout --foreground -k 5 "$limit" qemu-system-x86_64 \
  -machine q35,accel=tcg -cpu max -smp 2 -m 1024 \
  -nographic -no-reboot -serial mon:stdio -display none \
  -kernel "$kdir/boot/vmlinuz-$kver" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 rig.only=$only" \
  -fsdev local,id=build,path="$build",security_model=none,readonly=on \
  -device virtio-9p-pci,fsdev=build,mount_tag=build \
  -fsdev local,id=out,path="$out",security_model=none \
  -device virtio-9p-pci,fsdev=out,mount_tag=out \
  </dev/null 2>&1 | tee "$work/console.log" | grep --line-buffered -E '^(RIG|rig-vm)' 
status=${PIPESTATUS[0]}
set -e
vm=$(( $(date +%s) - boot ))
fail=0
if [ "$status" -ne 0 ]; then
  fail=1
  say "QEMU ended with status $status$( [ "$status" -eq 124 ] && echo ": the VM ran out of its $limit s")"
fi

# 7. Results: exactly the expected ones.
[ -f "$out/results" ] || die "no results came back from the VM (console: $work/console.log)"
echo
printf '%-28s %-5s %8s  %s\n' SCENARIO RESULT SECONDS DETAIL
seen=
while read -r result name secs detail; do
  [ -n "$result" ] || continue
  [ "$result" = DONE ] && [ -z "$name" ] && continue
  printf '%-28s %-5s %8s  %s\n' "$name" "$result" "$secs" "$detail"
  want=$(echo "$expected" | awk -v n="$name" '$1 == n { print $2 }')
  case " $seen " in *" $name "*) fail=1; echo "  ^ a second result for $name" ;; esac
  seen="$seen $name"
  if [ -z "$want" ]; then
    fail=1; echo "  ^ not a scenario expected in this run"
  elif [ "$result" != "$want" ]; then
    fail=1; echo "  ^ expected $want"
  fi
done < "$out/results"
while read -r name want; do
  case " $seen " in *" $name "*) ;; *) fail=1; printf '%-28s %-5s %8s  %s\n' "$name" MISSING - "expected $want, the VM wrote nothing" ;; esac
done <<< "$expected"
[ "$(tail -n1 "$out/results")" = DONE ] || { fail=1; echo "the scenarios did not finish (console: $work/console.log)"; }

# Where the time went.
up=$(sed -n 's/.*rig-vm: kernel .* up after \([0-9.]*\) s.*/\1/p' "$work/console.log" | head -n1)
begin=$(sed -n 's/^RIG: scenarios start at \([0-9.]*\) s.*/\1/p' "$work/console.log" | head -n1)
end=$(sed -n 's/^RIG: scenarios end at \([0-9.]*\) s.*/\1/p' "$work/console.log" | head -n1)
echo
say "VM ${vm} s of its $limit s: kernel up at ${up:-?} s, scenarios from ${begin:-?} to ${end:-?} s (VM uptime)"
[ -s "$out/timing" ] && say "seconds per group: $(tr '\n' ' ' < "$out/timing")"
say "total $(elapsed); front logs and console in $work"
[ "$fail" -eq 0 ] || die "the rig failed (see above)"
say "all $(echo "$expected" | wc -l) expected results came back as expected"
