#!/usr/bin/env bash
# Records the replay corpus anew through the real kernel: runs the kernel rig
# (as root) with only its recording scenarios and copies what they wrote here.
# Usage: tests/replay/regenerate.sh [BUILD_DIR]   (default build-rig)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-rig}
RIG_ONLY=record tests/kernel/rig.sh "$build"
from=$build/kernel-rig/out/replay
for f in "$from"/*.jsonl; do
  name=$(basename "$f" .jsonl)
  cp "$from/$name".{jsonl,args,status,out,err} tests/replay/
done
ls -l tests/replay
