#!/usr/bin/env bash
# Unit records in a real PostgreSQL: a throwaway cluster (initdb in a
# temporary folder, run by an unprivileged user, reachable on a Unix socket
# only) serves two stations of a line at once, a station killed mid-unit, a
# server stopped and started again while a station runs, and a serial number
# that looks like SQL. The cluster is stopped and removed at the end.
#   ./tools/pg-test.sh BUILD_DIR
# Exits 0 when every check passed, 77 when PostgreSQL is not installed
# (unless PELLARO_PG_REQUIRED=1), 1 otherwise.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
pellaro=$(cd "$1" && pwd)/src/cli/pellaro
[ -x "$pellaro" ] || { echo "$0: $pellaro not found; build the tool first" >&2; exit 1; }
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$pgbin" ] || [ ! -x "$pgbin/initdb" ]; then
  echo "$0: PostgreSQL server not installed (Debian: postgresql)" >&2
  [ "${PELLARO_PG_REQUIRED:-0}" = 1 ] && exit 1
  exit 77
fi
started=$(date +%s.%N)

work=$(mktemp -d "${TMPDIR:-/tmp}/pellaro-pg.XXXXXX")
chmod 755 "$work"
data=$work/data
sock=$work/sock
logs=$work/logs
mkdir -p "$data" "$sock" "$logs" "$work/state"
# The server never runs as root: as root, it runs as nobody.
as_pg=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$data" "$sock" "$logs"
  as_pg=(runuser -u nobody --)
fi
pg() { "${as_pg[@]}" "$pgbin/$@"; }
cleanup() {
  pg pg_ctl -D "$data" -m immediate stop >/dev/null 2>&1 || true
  for pid in $(jobs -p); do kill -9 "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {   # check WHAT COMMAND...: counts a failure, goes on
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

pg initdb -D "$data" -U pellaro --auth=trust --no-sync -E UTF8 >"$logs/initdb.log" 2>&1 ||
  { cat "$logs/initdb.log"; exit 1; }
server_start() {
  pg pg_ctl -D "$data" -l "$logs/server.log" -w -o "-k $sock -c listen_addresses= -c fsync=off" start >/dev/null
}
server_stop() { pg pg_ctl -D "$data" -m fast -w stop >/dev/null; }
server_start
psql=("$pgbin/psql" -X -q -At -h "$sock" -U pellaro)
"${psql[@]}" -d postgres -c "CREATE DATABASE units"
db="postgresql:///units?host=$sock&user=pellaro"
q() { "${psql[@]}" -d units -c "$1"; }

export XDG_STATE_HOME=$work/state
image=$work/image.bin
head -c 262144 /dev/urandom >"$image"
sim_chip=(--sim --sim-chip 34)

# A timetable: each of 4 ports gets a unit every 0.8 s, unplugged after 0.6 s.
timetable() {   # timetable FILE PREFIX CYCLES [SERIAL-OF-THE-FIRST-UNIT-ON-sim-3]
  local file=$1 prefix=$2 cycles=$3 special=${4:-}
  : >"$file"
  for ((k = 0; k < cycles; ++k)); do
    for p in 1 2 3 4; do
      local t serial
      t=$(awk -v k="$k" -v p="$p" 'BEGIN { printf "%.2f", 0.1 + k * 0.8 + p * 0.05 }')
      serial=$prefix-$p-$k
      [ -n "$special" ] && [ "$p" = 3 ] && [ "$k" = 0 ] && serial=$special
      echo "at $t s: plug sim-$p $serial" >>"$file"
      echo "at $(awk -v t="$t" 'BEGIN { printf "%.2f", t + 0.6 }') s: unplug sim-$p" >>"$file"
    done
  done
}

# Units a station printed: "SERIAL passed" or "SERIAL failed KIND", sorted.
printed() { awk '$4 == "passed" { print $3, "passed" } $4 == "failed" { print $3, "failed", $5 }' "$1" | sort; }
# The same from the database, for one station.
recorded() {
  q "SELECT serial || ' ' || state || CASE WHEN state = 'failed' THEN ' ' || failure_kind ELSE '' END
     FROM units WHERE station_id = '$1'" | sort
}

# ---- two stations of a line at once
injection="x');DROP/**/TABLE/**/units;--"
timetable "$work/a.txt" A 7 "$injection"
timetable "$work/b.txt" B 7
mkdir -p "$work/flash-a" "$work/flash-b" "$work/backup-a" "$work/backup-b"
"$pellaro" "${sim_chip[@]}" --sim-count 4 --sim-flash-dir "$work/flash-a" --sim-hotplug "$work/a.txt" \
  --sim-fault-device 2 --sim-fail-at 60 --db "$db" --station-id A \
  station "$image" --backup-dir "$work/backup-a" --units 25 >"$work/a.out" 2>"$work/a.err" &
pid_a=$!
"$pellaro" "${sim_chip[@]}" --sim-count 4 --sim-flash-dir "$work/flash-b" --sim-hotplug "$work/b.txt" \
  --sim-fault-device 4 --sim-drop-write 20 --db "$db" --station-id B \
  station "$image" --backup-dir "$work/backup-b" --units 25 >"$work/b.out" 2>"$work/b.err" &
pid_b=$!
wait "$pid_a" || true
wait "$pid_b" || true

for s in a b; do
  S=$(echo "$s" | tr a-z A-Z)
  check "station $S served 25 units" [ "$(printed "$work/$s.out" | wc -l)" = 25 ]
  check "station $S: every unit recorded once, with the result it printed" \
    diff <(printed "$work/$s.out") <(recorded "$S")
  check "station $S: some units failed" grep -q ' failed ' "$work/$s.out"
done
check "no unit recorded twice" [ "$(q "SELECT count(*) FROM (SELECT serial FROM units GROUP BY serial HAVING count(*) > 1) d")" = 0 ]
check "the SQL-like serial number is stored as text" \
  [ "$(q "SELECT count(*) FROM units WHERE serial = 'x'');DROP/**/TABLE/**/units;--'")" = 1 ]
check "history finds the SQL-like serial number" \
  bash -c '"$0" --db "$1" --json history "$2" | grep -q "\"state\":\"passed\""' "$pellaro" "$db" "$injection"

# Against the simulated flash: a unit that passed left the image, so the next
# unit on its port backed up exactly the image; one whose compare found a
# difference did not. The last unit of each port left its flash file.
flash_check() {   # flash_check STATION FLASH_DIR
  local station=$1 dir=$2 bad=0 port serial state kind backup prev_port="" prev_state="" prev_kind=""
  while IFS='|' read -r port serial state kind backup; do
    if [ "$port" = "$prev_port" ] && [ -f "$backup" ]; then
      if [ "$prev_state" = passed ] && ! cmp -s "$backup" "$image"; then
        echo "  $station $port: the unit before $serial passed, but the flash did not hold the image" >&2; bad=1
      fi
      if [ "$prev_kind" = differs ] && cmp -s "$backup" "$image"; then
        echo "  $station $port: the unit before $serial differed, but the flash held the image" >&2; bad=1
      fi
    fi
    prev_port=$port prev_state=$state prev_kind=$kind
    last_state[${port#sim-}]=$state
  done < <(q "SELECT port, serial, state, coalesce(failure_kind, ''), coalesce(backup_file, '')
              FROM units WHERE station_id = '$station' ORDER BY port, started_at")
  for p in 1 2 3 4; do
    [ -n "${last_state[$p]:-}" ] || continue
    if [ "${last_state[$p]}" = passed ] && ! cmp -s "$dir/flash-$p.bin" "$image"; then
      echo "  $station sim-$p: the last unit passed, but the flash does not hold the image" >&2; bad=1
    fi
  done
  return $bad
}
declare -A last_state=()
check "station A: results agree with the simulated flash" flash_check A "$work/flash-a"
last_state=()
check "station B: results agree with the simulated flash" flash_check B "$work/flash-b"

# ---- a station killed with SIGKILL in the middle of a unit
"$pellaro" "${sim_chip[@]}" --sim-latency-us 20000 --db "$db" --station-id K station "$image" \
  >"$work/k.out" 2>"$work/k.err" &
pid_k=$!
for _ in $(seq 1 500); do grep -q 'plugged in, burning' "$work/k.err" && break; sleep 0.02; done
sleep 0.5
kill -9 "$pid_k"
wait "$pid_k" 2>/dev/null || true
check "the killed unit stays running in the database" \
  [ "$(q "SELECT state FROM units WHERE station_id = 'K'")" = running ]
check "history shows the killed unit as interrupted" \
  bash -c '"$0" --db "$1" --json history PSIM-0001 | grep -q "\"station_id\":\"K\",\"host\"" &&
           "$0" --db "$1" --json history PSIM-0001 | grep -q "\"state\":\"interrupted\",\"recorded_state\":\"running\""' \
  "$pellaro" "$db"

# ---- the server stopped for a while in the middle of a run
rm -f "$work/state/pellaro/spool.sqlite"*
timetable "$work/c.txt" C 5
mkdir -p "$work/flash-c"
"$pellaro" "${sim_chip[@]}" --sim-count 4 --sim-flash-dir "$work/flash-c" --sim-hotplug "$work/c.txt" \
  --db "$db" --station-id C station "$image" --units 20 >"$work/c.out" 2>"$work/c.err" &
pid_c=$!
sleep 1.2
server_stop
sleep 1.5
spooling=$(grep -c 'records go to the spool' "$work/c.err" || true)
server_start
wait "$pid_c" || true
check "the station said once that it is spooling" [ "$spooling" = 1 ]
check "station C served 20 units" [ "$(printed "$work/c.out" | wc -l)" = 20 ]
check "station C: every spooled record arrived once, with its result" diff <(printed "$work/c.out") <(recorded C)
check "the spool is empty" \
  bash -c '"$0" --db "$1" --json db status | grep -q "\"records\":0,\"oldest\":null"' "$pellaro" "$db"
check "the units table is still there" [ "$(q "SELECT count(*) FROM units")" -ge 71 ]

# Records per second into each engine, when the benchmarks are built.
rate=${PELLARO_DB_RATE:-$(dirname "$pellaro")/../../bench/pellaro_db_rate}
if [ -x "$rate" ]; then
  "$rate" "$db" 1000 || failures=$((failures + 1))
  "$rate" "sqlite:$work/rate.sqlite" 1000 || failures=$((failures + 1))
fi

elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo "pg-test: $failures failed, $elapsed s"
[ "$failures" = 0 ]
