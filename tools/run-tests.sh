#!/usr/bin/env bash
# Builds and runs every test: the normal build with warnings as errors, the
# unit records in a throwaway PostgreSQL cluster (tools/pg-test.sh), the
# kernel rig (the command-line tool in a VM against the simulated device on
# real USB, tests/kernel/rig.sh, as root), the Debian packages (installed, run
# and removed again by tools/package-check.sh), the ThreadSanitizer build of
# the code that runs workers and of the dialog, the
# a short run of each fuzz target (clang, libFuzzer), then the
# AddressSanitizer/UndefinedBehaviorSanitizer build, whose ctest summary closes
# the run. Exits non-zero when anything fails. With CI set (.ci/run sets it)
# nothing is skipped quietly: the package check reinstalls over packages left
# installed, and the descriptor-conformance corpus must be there.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}
export QT_QPA_PLATFORM=offscreen
# One compiler cache for every clone on this machine (a fresh clone then
# compiles only what changed); paths inside the clone are hashed relative to it.
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/root}/.cache/pellaro-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}

step() { printf '\n==== %s\n' "$*"; }

step "build (warnings as errors)"
cmake -S . -B build-ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLARO_WERROR=ON -DPELLARO_KERNEL_RIG=ON >/dev/null
cmake --build build-ci -j"$jobs"
step "tests"
ctest --test-dir build-ci --output-on-failure -j"$jobs" --timeout 300

step "unit records in PostgreSQL: a throwaway cluster, two stations at once, a kill, a server restart"
PELLARO_PG_REQUIRED=1 tools/pg-test.sh build-ci

step "kernel rig: Debian's kernel in QEMU (TCG), usbhid and hidraw against the simulated device on raw gadget"
tests/kernel/rig.sh build-ci

step "Debian packages: build, install, run, lintian, remove"
./tools/package-check.sh build-pkg

step "ThreadSanitizer build (protocol, flash, command line, the dialog's logic)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPELLARO_WERROR=ON -DPELLARO_TSAN=ON \
  -DPELLARO_BUILD_GUI=OFF >/dev/null
cmake --build build-tsan -j"$jobs" --target test_protocol test_flash test_cli test_cli_e2e test_station_e2e \
  test_db test_db_e2e test_dialog_logic
step "threaded tests under TSan"
for t in build-tsan/tests/protocol/test_protocol build-tsan/tests/flash/test_flash \
         build-tsan/tests/cli/test_cli build-tsan/tests/cli/test_cli_e2e \
         build-tsan/tests/cli/test_station_e2e build-tsan/tests/db/test_db \
         build-tsan/tests/cli/test_db_e2e build-tsan/tests/dialog/test_dialog_logic; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$t" --gtest_brief=1
done

# ---- ThreadSanitizer over the dialog: the GUI thread with the burn and dump workers
step "ThreadSanitizer build of the dialog"
cmake -S . -B build-tsan-gui -DCMAKE_BUILD_TYPE=Debug -DPELLARO_WERROR=ON -DPELLARO_TSAN=ON \
  -DPELLARO_BUILD_GUI=ON >/dev/null
cmake --build build-tsan-gui -j"$jobs" --target test_app
step "dialog tests under TSan"
# Qt's libraries are not instrumented: tools/tsan-qt.supp ignores what they do
# themselves. The test that starts the executable through QProcess is left
# out: TSan's runtime does not survive that fork.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan-qt.supp" \
  build-tsan-gui/tests/app/test_app --gtest_brief=1 --gtest_filter='-AppExecutableTest.*'
# ---- end of the dialog's TSan step

step "fuzz targets (clang, libFuzzer with ASan/UBSan): build"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DPELLARO_FUZZ=ON -DPELLARO_BUILD_GUI=OFF -DPELLARO_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_descriptor fuzz_answers fuzz_image
step "fuzz targets: ${FUZZ_SECONDS:-30} s each from the seed corpora (any crash fails)"
for t in fuzz_descriptor fuzz_answers fuzz_image; do
  # New inputs go to a scratch folder; the seeds in fuzz/corpus stay as they are.
  rm -rf "build-fuzz/corpus/$t" && mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/$t" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
    -max_total_time="${FUZZ_SECONDS:-30}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$t/" 2>"build-fuzz/$t.log" ||
    { tail -n 60 "build-fuzz/$t.log"; echo "fuzz target $t failed; input in build-fuzz/findings/$t/" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build-fuzz/$t.log" | sed "s/^/$t /"
done

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPELLARO_WERROR=ON -DPELLARO_ASAN=ON >/dev/null
cmake --build build-asan -j"$jobs"
step "tests under ASan/UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600

