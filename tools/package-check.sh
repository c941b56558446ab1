#!/usr/bin/env bash
# Builds the Debian packages, installs them with apt-get, runs the installed
# tools, checks the udev rule, the desktop entry and the AppStream metainfo,
# runs lintian on both packages (errors fail, warnings are shown) and removes
# the packages again. Run as root on Debian 12 after tools/install-deps.sh.
#   ./tools/package-check.sh [BUILD_DIR]     (default build-pkg)
# Exits non-zero when any step fails. Outside CI (CI unset), without root or
# with the packages already installed, it builds and checks the packages but
# does not install them, and says so. With CI set there is no such skip: it
# must run as root, reinstalls over packages left installed (by a run that was
# killed, say) and removes them at the end, whether the steps passed or not.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
jobs=${JOBS:-2}
export CCACHE_DIR=${CCACHE_DIR:-$PWD/.cache/ccache}

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
start=$SECONDS

step "build the packages (Release, no tests)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELLARO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
cli=$build/pellaro_${version}_${arch}.deb
gui=$build/pellaro-update_${version}_${arch}.deb
for deb in "$cli" "$gui"; do
    [ -f "$deb" ] || fail "$deb was not built"
    echo "$deb: $(dpkg-deb -f "$deb" Depends)"
done
dpkg-deb -f "$cli" Depends | grep -qi qt && fail "pellaro depends on Qt"
dpkg-deb -f "$gui" Depends | grep -q "pellaro (= $version)" || fail "pellaro-update does not depend on pellaro"

step "lintian"
# lintian exits non-zero on errors; warnings and notes are shown.
lintian --display-info "$cli" "$gui" || fail "lintian reports errors"

installed=$(dpkg-query -W -f='${Package} ${Status}\n' pellaro pellaro-update 2>/dev/null |
    grep 'install ok installed' || true)
if [ -n "${CI:-}" ]; then
    [ "$(id -u)" -eq 0 ] || fail "CI is set: the install test needs root"
    [ -z "$installed" ] || echo "the packages are installed already (an earlier run ended early): reinstalling over them"
elif [ "$(id -u)" -ne 0 ] || [ -n "$installed" ]; then
    echo "SKIPPED the install test: not root, or the packages are installed already (CI=1 reinstalls)"
    echo "package check passed WITHOUT the install, run, udev and desktop checks in $((SECONDS - start)) s"
    exit 0
fi

step "install with apt-get"
export DEBIAN_FRONTEND=noninteractive
removed=0
remove() {
    local status=$?
    [ "$removed" -eq 1 ] && return
    removed=1
    step "remove the packages"
    apt-get remove -y -qq pellaro pellaro-update >/dev/null || { echo "FAILED: apt-get remove" >&2; status=1; }
    return $status
}
trap 'remove; exit $?' EXIT
apt-get install -y -qq --reinstall "./$cli" "./$gui" >/dev/null

step "run the installed tools"
/usr/bin/pellaro --sim info
QT_QPA_PLATFORM=offscreen /usr/bin/pellaro-update --version
for tool in pellaro pellaro-update; do
    QT_QPA_PLATFORM=offscreen /usr/bin/$tool --version | grep -qE " $version\$" ||
        fail "$tool --version does not say the package's version $version"
done
# Files by package (dpkg may be told to leave out /usr/share/man on the machine).
for file in /usr/bin/pellaro /usr/lib/udev/rules.d/70-pellaro.rules /usr/share/man/man1/pellaro.1.gz \
            /usr/share/bash-completion/completions/pellaro /usr/share/doc/pellaro/copyright; do
    dpkg -L pellaro | grep -qxF "$file" || fail "pellaro lacks $file"
done
for file in /usr/bin/pellaro-update /usr/share/man/man1/pellaro-update.1.gz \
            /usr/share/applications/pellaro-update.desktop \
            /usr/share/metainfo/com.velmor.PellaroUpdate.metainfo.xml \
            /usr/share/icons/hicolor/scalable/apps/pellaro-update.svg; do
    dpkg -L pellaro-update | grep -qxF "$file" || fail "pellaro-update lacks $file"
done
dpkg-deb -c "$cli" | grep -q 'man/man1/pellaro.1.gz' || fail "pellaro has no man page"
zcat -f "$build/packaging/man/pellaro.1.gz" | grep -q '^\.SH "EXIT STATUS"' ||
    fail "pellaro(1) has no EXIT STATUS section"
bash -c 'source /usr/share/bash-completion/completions/pellaro &&
         COMP_WORDS=(pellaro "") COMP_CWORD=1 && _pellaro && [[ " ${COMPREPLY[*]} " == *" burn "* ]]' ||
    fail "the installed bash completion does not complete commands"

step "udev rule"
rule=/usr/lib/udev/rules.d/70-pellaro.rules
[ -f "$rule" ] || fail "$rule is not installed"
# uaccess is applied by 73-seat-late.rules: the rule must sort before it.
[[ $(basename "$rule") < 73-seat-late.rules ]] || fail "$rule sorts after 73-seat-late.rules"
rules=$(grep -v -E '^[[:space:]]*(#|$)' "$rule")
grep -E '^KERNEL=="hidraw\*", ATTRS\{idVendor\}=="32ed", ATTRS\{idProduct\}=="3200",.* TAG\+="uaccess"' \
    <<<"$rules" >/dev/null || fail "$rule has no uaccess rule for the hidraw node of 32ed:3200"
grep -E '^SUBSYSTEM=="usb", .*ATTR\{idVendor\}=="32ed", ATTR\{idProduct\}=="3200",.* TAG\+="uaccess"' \
    <<<"$rules" >/dev/null || fail "$rule has no uaccess rule for the USB device 32ed:3200"
# udevadm test reads every rule file and reports a line it cannot parse as FILE:LINE.
if command -v udevadm >/dev/null && [ -e /sys/devices/virtual/mem/null ]; then
    log=$(udevadm test --action=add /sys/devices/virtual/mem/null 2>&1 || true)
    grep -qF "Reading rules file: $rule" <<<"$log" || fail "udevadm does not read $rule"
    if grep -F "$rule:" <<<"$log"; then fail "udevadm reports errors in $rule"; fi
fi
echo "$rule: parsed, hidraw and USB device access for 32ed:3200 (uaccess)"

step "desktop entry and AppStream metainfo"
desktop-file-validate /usr/share/applications/pellaro-update.desktop
appstreamcli validate --no-net /usr/share/metainfo/com.velmor.PellaroUpdate.metainfo.xml
grep -qF '<modalias>usb:v32EDp3200d*</modalias>' /usr/share/metainfo/com.velmor.PellaroUpdate.metainfo.xml ||
    fail "the metainfo does not provide the device's modalias"
for size in 16 24 32 48 256; do
    [ -f /usr/share/icons/hicolor/${size}x${size}/apps/pellaro-update.png ] || fail "no ${size}px icon"
done
echo "desktop entry, metainfo and icons in place"

trap - EXIT
remove
dpkg-query -W -f='${Status}\n' pellaro 2>/dev/null | grep -q 'install ok installed' &&
    fail "pellaro is still installed"
[ ! -e /usr/bin/pellaro ] || fail "/usr/bin/pellaro is still there"
echo "package check passed in $((SECONDS - start)) s"
