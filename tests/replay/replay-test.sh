#!/usr/bin/env bash
# Replays every recording of this folder with the command it was made with and
# checks the tool's result against what it was when recorded through the real
# kernel: the exit status, standard output (less the lines that name the
# transport and the node) and standard error (NAME.err), and for the dump the
# file it wrote. The replay itself fails a run that leaves recorded calls unused.
# Usage: replay-test.sh PELLARO SOURCE_DIR
set -uo pipefail
tool=$1 src=$2
dir=$src/tests/replay
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$src/tools/make-sample-image.sh" "$work/full.bin" >/dev/null
head -c 262144 "$work/full.bin" > "$work/small.bin"
failed=0 count=0
for rec in "$dir"/*.jsonl; do
  name=$(basename "$rec" .jsonl)
  count=$((count + 1))
  want=$(cat "$dir/$name.status")
  args=$(sed -e "s#IMAGE#$work/small.bin#g" -e "s#OUTFILE#$work/dump.bin#g" "$dir/$name.args")
  rm -f "$work/dump.bin"
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  "$tool" --replay "$rec" $args > "$work/$name.out" 2> "$work/$name.err"
  got=$?
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  problem=
  [ "$got" -eq "$want" ] || problem="exit status $got, recorded $want: $(tail -n1 "$work/$name.err")"
  # The file names of the two runs differ, and so do the node and transport lines.
  # Progress lines carry rates and times: only their byte counts are compared.
  normal() {
    grep -v -e '^Path:' -e '^Transport:' "$1" |
      sed -E -e "s#/tmp/replay-dump.bin#OUTFILE#g" -e "s#$work/dump.bin#OUTFILE#g" \
        -e 's#^([A-Za-z ]+: [0-9]+% \([0-9]+ of [0-9]+ bytes).*#\1)#'
  }
  if [ -z "$problem" ] && ! diff <(normal "$dir/$name.out") <(normal "$work/$name.out") >"$work/$name.diff"; then
    problem="standard output differs from the recorded one: $(head -c 600 "$work/$name.diff")"
  fi
  if [ -z "$problem" ] && [ ! -f "$dir/$name.err" ]; then
    problem="$name.err (the recorded standard error) is missing"
  fi
  if [ -z "$problem" ] && ! diff <(normal "$dir/$name.err") <(normal "$work/$name.err") >"$work/$name.diff"; then
    problem="standard error differs from the recorded one: $(head -c 600 "$work/$name.diff")"
  fi
  if [ -z "$problem" ] && [ "$name" = dump ] && ! cmp -s "$work/dump.bin" "$work/small.bin"; then
    problem="the dump is not the flash that was recorded"
  fi
  if [ -n "$problem" ]; then
    echo "FAIL $name ($took ms): $problem"
    failed=$((failed + 1))
  else
    echo "PASS $name ($took ms)"
  fi
done
[ "$count" -gt 0 ] || { echo "no recordings in $dir"; exit 1; }
echo "$((count - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
