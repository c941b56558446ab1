#!/usr/bin/env bash
# Measures the tool's own cost on the simulated device and prints one table,
# then (in a build with the dialog) the dialog's event-loop gaps during an 8 MB
# burn and dump: the longest and the 99th percentile (bench/bench_dialog.cpp).
# Usage: tools/bench.sh [BUILD_DIR]   (default build-bench)
# A new BUILD_DIR is configured as a Release build with the benchmarks and the
# dialog, without the tests; an existing one gets -DPELLARO_BUILD_BENCH=ON
# added. The dump figures flush to the disk of BUILD_DIR. Google Benchmark's
# own lines go to BUILD_DIR/bench-run.log. Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
jobs=${JOBS:-2}
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DPELLARO_BUILD_BENCH=ON >/dev/null
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ "$type" = Release ] || echo "note: $build is a '$type' build; the figures are meant for Release" >&2
else
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELLARO_BUILD_BENCH=ON \
    -DPELLARO_BUILD_TESTS=OFF >/dev/null
fi
gui=$(sed -n 's/^PELLARO_BUILD_GUI:BOOL=//p' "$build/CMakeCache.txt")
targets=(pellaro_bench)
[ "$gui" = ON ] && targets+=(pellaro_bench_dialog)
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >/dev/null
scratch="$build/bench-scratch"
mkdir -p "$scratch"
if ! PELLARO_BENCH_DIR="$scratch" "$build/bench/pellaro_bench" "${@:2}" 2>"$build/bench-run.log"; then
  cat "$build/bench-run.log" >&2
  exit 1
fi
if grep -q "ERROR OCCURRED" "$build/bench-run.log"; then
  grep "ERROR OCCURRED" "$build/bench-run.log" >&2
  exit 1
fi
if [ "$gui" = ON ]; then
  echo
  QT_QPA_PLATFORM=offscreen "$build/bench/pellaro_bench_dialog" --gtest_brief=1 >"$build/bench-dialog.log" 2>&1 ||
    { cat "$build/bench-dialog.log" >&2; exit 1; }
  grep '^dialog ' "$build/bench-dialog.log"
else
  echo "(no dialog in $build: its event-loop figures are left out)"
fi
