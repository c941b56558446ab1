#!/bin/sh
# The kernel rig's scenarios, run by busybox sh inside the VM. Each one starts
# the USB device front (the simulated device on raw gadget), waits for the
# kernel to bind usbhid and create the hidraw node, runs the command-line tool
# against it and checks both sides: the tool's status and output, and the
# requests the front logged with their SETUP fields.
#
# Results go to /mnt/out/results, one line each: PASS|FAIL|INFO NAME SECONDS DETAIL,
# then DONE. The front's logs are copied to /mnt/out/front-NAME.log. Which
# scenarios run, and which result each must give, /scenarios.list says (the
# host checks the results against the same list); the seconds each group took
# go to /mnt/out/timing.
B=/mnt/build
P=$B/src/cli/pellaro
# The tool on the control-pipe backend. Used unquoted: a command with its option.
PU="$P --backend usb"
F=$B/tests/kernel/pellaro-usb-front
IMG=$B/kernel-rig/image.bin
OUT=/mnt/out
R=$OUT/results
ONLY=$(sed -n 's/.*rig\.only=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
FPID=
FLOG=
: > "$R"
: > "$OUT/timing"
# GROUP NAME RESULT of every scenario that runs (the same selection as the host's).
SELECTED=$(awk -v only=" $ONLY " '!/^#/ && NF == 3 &&
  ((only ~ /^ *$/ && $1 != "record") || index(only, " " $1 " ") || index(only, " " $2 " "))' /scenarios.list)

now() { cut -d' ' -f1 /proc/uptime; }
secs_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
say() { echo "RIG: $*"; }

# front_up NAME [front options]: starts the front, waits for its hidraw node.
front_up() {
  fname=$1; shift
  FLOG=/tmp/front-$fname.log
  "$F" --log "$FLOG" "$@" 2>>"$OUT/front-$fname.err" &
  FPID=$!
  i=0
  while [ $i -lt 100 ]; do
    for n in /sys/class/hidraw/hidraw*; do
      [ -e "$n" ] && [ -c "/dev/${n##*/}" ] && return 0
    done
    kill -0 "$FPID" 2>/dev/null || { WHY="the front ended before the device appeared"; return 1; }
    sleep 0.1; i=$((i + 1))
  done
  WHY="no hidraw node 10 s after the front started"
  return 1
}

# front_down: stops the front, keeps its log, waits for the node to go.
front_down() {
  [ -n "$FPID" ] && kill "$FPID" 2>/dev/null
  [ -n "$FPID" ] && wait "$FPID" 2>/dev/null
  FPID=
  [ -n "$FLOG" ] && [ -f "$FLOG" ] && cat "$FLOG" >> "$OUT/${FLOG##*/}"
  FLOG=
  i=0
  while ls /sys/class/hidraw/ 2>/dev/null | grep -q hidraw && [ $i -lt 50 ]; do
    sleep 0.1; i=$((i + 1))
  done
}

# on NAME: the scenario runs in this boot. group_on GROUP: some of its scenarios do.
on() { echo "$SELECTED" | awk -v n="$1" '$2 == n { f = 1 } END { exit !f }'; }
group_on() {
  echo "$SELECTED" | awk -v g="$1" '$1 == g { f = 1 } END { exit !f }' || return 1
  GSTART=$(now)
}
group_end() { echo "$1 $(secs_since "$GSTART")" >> "$OUT/timing"; }

# scenario NAME FUNCTION: runs one check and records it.
scenario() {
  sname=$1; shift
  on "$sname" || return 0
  start=$(now)
  WHY=
  if "$@" > "/tmp/$sname.out" 2>&1; then
    echo "PASS $sname $(secs_since "$start") $WHY" >> "$R"
    say "PASS $sname $(secs_since "$start")s $WHY"
  else
    [ -n "$WHY" ] || WHY="see $sname.out"
    echo "FAIL $sname $(secs_since "$start") $WHY" >> "$R"
    say "FAIL $sname $(secs_since "$start")s $WHY"
    cp "/tmp/$sname.out" "$OUT/$sname.out" 2>/dev/null
  fi
}

# measure NAME FUNCTION: runs a measurement; its figure (WHY) is recorded as
# INFO, never as a pass. It fails only when it could not measure.
measure() {
  sname=$1; shift
  on "$sname" || return 0
  start=$(now)
  WHY=
  if "$@" > "/tmp/$sname.out" 2>&1; then
    echo "INFO $sname $(secs_since "$start") $WHY" >> "$R"
    say "INFO $sname $(secs_since "$start")s $WHY"
  else
    [ -n "$WHY" ] || WHY="see $sname.out"
    echo "FAIL $sname $(secs_since "$start") $WHY" >> "$R"
    say "FAIL $sname $(secs_since "$start")s $WHY"
    cp "/tmp/$sname.out" "$OUT/$sname.out" 2>/dev/null
  fi
}

# group_front GROUP [front options]: plugs the group's device and records how
# long its node took (INFO plug-GROUP), or that it never came (FAIL).
group_front() {
  gname=$1; shift
  pstart=$(now)
  if front_up "$gname" "$@"; then
    echo "INFO plug-$gname $(secs_since "$pstart") hidraw node after plugging" >> "$R"
    return 0
  fi
  echo "FAIL plug-$gname $(secs_since "$pstart") $WHY" >> "$R"
  say "FAIL plug-$gname $WHY"
  return 1
}

# run EXPECTED_TEXT COMMAND...: the tool must succeed and print the text.
expect() {
  want=$1; shift
  got=$(timeout 60 ${TOOL:-$P} "$@" 2>&1) || { WHY="pellaro $* failed: $(echo "$got" | tail -n1)"; echo "$got"; return 1; }
  echo "$got"
  case $got in *"$want"*) return 0 ;; esac
  WHY="pellaro $* did not print '$want'"
  return 1
}

# fails_as KIND COMMAND...: the tool must fail with exit status 1 and a JSON
# error object of that kind. Sets TOOK to the seconds it took.
fails_as() {
  kind=$1; shift
  s=$(now)
  got=$(timeout 60 ${TOOL:-$P} --json "$@" 2>/dev/null)
  status=$?
  TOOK=$(secs_since "$s")
  echo "status $status: $got"
  [ "$status" -eq 1 ] || { WHY="pellaro $* exited $status, not 1: $got"; return 1; }
  case $got in *'"error":{"kind":"'"$kind"'"'*) return 0 ;; esac
  WHY="pellaro $* did not fail as $kind: $got"
  return 1
}

# logged PATTERN: the front's log has a line matching the pattern.
logged() {
  grep -q -- "$1" "$FLOG" && return 0
  WHY="the front logged no '$1'"
  return 1
}

# ---------------------------------------------------------------------------
# Device commands over the control pipe

t_list() {
  expect "32ED:3200" list || return 1
  expect "*" list
}
t_caps() { expect "report count 4099" caps; }
t_info() {
  expect "Firmware: 01.02.ff.34" info || return 1
  expect "W25Q64BV" info
}
t_reg() {
  expect "" reg write 0x100 0x12345678 || return 1
  expect "" reg write 0x104 0x9abcdef0 || return 1
  expect "12345678" reg read 0x100 || return 1
  expect "9abcdef0" reg read 0x104 || return 1
  # Output reports as SET_REPORT with the report's own length, the command
  # code in the length of the GET_REPORT.
  logged "SET_REPORT bRequestType=0x21 bRequest=0x09 wValue=0x0202 wIndex=0x0001 wLength=0x0010 -> took 16 bytes" || return 1
  logged "GET_REPORT bRequestType=0xa1 bRequest=0x01 wValue=0x0102 wIndex=0x0001 wLength=0x0210 -> answered" || return 1
}
t_iic() {
  expect "result: 00" iic write 0x90 0x05 0xab 0xcd || return 1
  expect "data: ab cd" iic read 0x90 0x05 2 || return 1
  # Nobody at that address: the device answers result code 1, the tool fails.
  got=$(timeout 60 "$P" iic write 0x92 0x05 0x00 2>&1) && { WHY="iic write to an absent peripheral succeeded"; return 1; }
  case $got in *"result code 01"*) ;; *) WHY="no result code 01 in: $got"; return 1 ;; esac
  logged "wValue=0x0103 wIndex=0x0001 wLength=0x0740" || return 1
}
t_gpio() {
  expect "" gpio dir 1 out || return 1
  expect "" gpio write 1 1 || return 1
  expect "1" gpio read 1 || return 1
  expect "1" gpio read 2 || return 1
  expect "0" gpio read 3
}
t_fwversion() { expect "01.02.ff.34" fw-version; }
t_hdmi() { expect "a0 a1 a2 a3" hdmi-info && logged "wLength=0x0b40 -> answered 64"; }
t_drm() { expect "00 01 02 03 04" drm-info && logged "wLength=0x0c40 -> answered 64"; }
t_getid() { expect "Device ID:         42" get-id; }

# ---------------------------------------------------------------------------
# Flash

t_burn_entire() {
  expect "updated" burn "$IMG" || return 1
  logged "SET_REPORT .* wValue=0x0201 .* wLength=0x1004 -> took 4100 bytes" || return 1
  logged "GET_REPORT .* wValue=0x0101 .* wLength=0x1004 -> answered 4100"
}
t_dump() {
  rm -f /tmp/dump.bin
  expect "8388608" dump /tmp/dump.bin || return 1
  cmp /tmp/dump.bin "$IMG" || { WHY="the dump differs from the image"; return 1; }
  rm -f /tmp/dump.bin
}
t_burn_areas() {
  expect "has updated" burn "$IMG" --firmware --private --customized || return 1
  # The burn leaves the flag byte at 0x70000 set, so only the Firmware area
  # matches the image.
  expect "matches" verify "$IMG" --firmware
}

# ---------------------------------------------------------------------------
# Misbehaving device (request numbers count the HID requests since the front started)

# A GET_REPORT that is never answered: the tool gives up after usbhid's 5 s
# (not before; and what it adds is bounded at 8 s, ten times the most measured
# on a loaded machine).
t_noanswer() {
  front_up "${TOOL:+usb-}noanswer" --hang 2 "$@" || return 1
  fails_as timeout reg read 0x54 || return 1
  logged "req 2 GET_REPORT .* -> never answered" || return 1
  awk -v t="$TOOK" 'BEGIN { exit !(t >= 4.5 && t <= 13) }' || { WHY="failed after ${TOOK} s, not 5 s and a little"; return 1; }
  WHY="timeout after ${TOOK} s"
}
# A stalled request fails at once (well before the 5 s of a timeout); the next one works.
t_stall() {
  front_up "${TOOL:+usb-}stall" --stall 2 "$@" || return 1
  fails_as stalled reg read 0x54 || return 1
  logged "req 2 GET_REPORT .* -> stalled" || return 1
  awk -v t="$TOOK" 'BEGIN { exit !(t < 4.5) }' || { WHY="failed after ${TOOK} s"; return 1; }
  expect "00000101" reg read 0x54
}
t_short() {
  front_up "${TOOL:+usb-}short" --short 2:1 "$@" || return 1
  fails_as short-answer reg read 0x54 || return 1
  logged "req 2 GET_REPORT .* -> answered 1 bytes, short" || return 1
  expect "00000101" reg read 0x54
}
t_late() {
  front_up late --late 2:2000 || return 1
  s=$(now)
  expect "00000101" reg read 0x54 || return 1
  took=$(secs_since "$s")
  awk -v t="$took" 'BEGIN { exit !(t >= 2) }' || { WHY="answered after ${took} s, before the delay"; return 1; }
  logged "req 2 GET_REPORT .* -> answered 16 bytes, late"
}
# The device goes away in the middle of a dump: the file keeps whole chunks
# that match the flash.
t_unplug() {
  cp "$IMG" /tmp/flash.bin
  front_up "${TOOL:+usb-}unplug" --flash /tmp/flash.bin --unplug-after 600 "$@" || return 1
  rm -f /tmp/partial.bin /tmp/partial.bin.partial
  fails_as gone dump /tmp/partial.bin || return 1
  logged "unplug after request 600" || return 1
  # The file is never a half dump: the whole chunks read are in FILE.partial.
  [ ! -e /tmp/partial.bin ] || { WHY="the half dump took the file's name"; return 1; }
  size=$(stat -c %s /tmp/partial.bin.partial)
  [ "$size" -gt 0 ] && [ $((size % 4096)) -eq 0 ] || { WHY="the file holds $size bytes, not whole chunks"; return 1; }
  cmp -n "$size" /tmp/partial.bin.partial "$IMG" || { WHY="the kept bytes differ from the flash"; return 1; }
  WHY="kept $size bytes"
  rm -f /tmp/partial.bin.partial /tmp/flash.bin
}

# ---------------------------------------------------------------------------
# Interrupt OUT endpoint: Output reports travel there (hidraw cannot choose)

t_intout() {
  packet=$1
  expect "" reg write 0x200 0x0badcafe || return 1
  logged "OUT_REPORT ep=0x[0-9a-f]* id=0x02 length=16 packet=$packet bytes=02 0a 00 00 02 00 00 fe ca ad 0b 00 -> taken" || return 1
  expect "" gpio dir 0 out || return 1
  # No Output report may arrive as SET_REPORT on this device.
  grep -q "SET_REPORT" "$FLOG" && { WHY="an Output report came as SET_REPORT"; return 1; }
  return 0
}
# --backend auto on an interface with an interrupt OUT endpoint: it says it
# takes the control pipe, the Output reports come as SET_REPORT, and every
# alternating read is right.
t_auto() {
  note=$(timeout 60 $P reg write 0x310 0x5a5a5a5a 2>&1 >/dev/null) || { WHY="reg write failed: $note"; return 1; }
  case $note in *"using the USB control pipe"*) ;; *) WHY="auto did not say it took the control pipe: $note"; return 1 ;; esac
  logged "SET_REPORT bRequestType=0x21 bRequest=0x09 wValue=0x0202" || return 1
  t_alternate
}
# Reads alternating between two registers (ALT_COUNT, default 100): count the
# wrong answers. With ALT_MUST_BE_RIGHT a check (every answer right), without it
# a measurement (run it with measure).
t_alternate() {
  expect "" reg write 0x300 0x11111111 || return 1
  expect "" reg write 0x304 0x22222222 || return 1
  sleep 0.2
  count=${ALT_COUNT:-100}
  wrong=0; failed=0; i=0
  while [ $i -lt "$count" ]; do
    if [ $((i % 2)) -eq 0 ]; then a=0x300; v=11111111; else a=0x304; v=22222222; fi
    got=$(timeout 30 ${TOOL:-$P} reg read $a 2>/dev/null) || failed=$((failed + 1))
    [ "$got" = "$v" ] || wrong=$((wrong + 1))
    i=$((i + 1))
  done
  WHY="$((count - wrong))/$count correct ($failed failed outright)"
  [ -z "$ALT_MUST_BE_RIGHT" ] || [ "$wrong" -eq 0 ]
}

# The workaround the tool documents: usbhid told to send Output reports of
# this device on the control pipe (HID_QUIRK_NO_OUTPUT_REPORTS_ON_INTR_EP).
t_quirk() {
  rmmod usbhid || { WHY="rmmod usbhid failed"; return 1; }
  insmod /lib/modules/usbhid.ko quirks=0x32ed:0x3200:0x40000 || { WHY="insmod usbhid with the quirk failed"; return 1; }
  front_up quirk --speed high --int-out 1024 || return 1
  expect "" reg write 0x100 0x12345678 || return 1
  expect "12345678" reg read 0x100 || return 1
  logged "SET_REPORT bRequestType=0x21 bRequest=0x09 wValue=0x0202 wIndex=0x0001 wLength=0x0010 -> took 16 bytes" || return 1
  grep -q "OUT_REPORT" "$FLOG" && { WHY="an Output report went to the interrupt OUT endpoint despite the quirk"; return 1; }
  return 0
}
group_quirk() {
  group_on quirk || return 0
  scenario quirk t_quirk
  front_down
  rmmod usbhid && insmod /lib/modules/usbhid.ko || echo "FAIL quirk-restore 0 usbhid could not be reloaded" >> "$R"
  group_end quirk
}

# A burn through hidraw on the interrupt-OUT device: Output reports and the
# GET_REPORTs of the compare travel on different pipes, so the burn may pass or
# fail (a measurement). Only a crash or a hang fails it.
t_intout_burn() {
  timeout 60 ${TOOL:-$P} burn "$IMG"
  status=$?
  case $status in
    0) WHY="the burn passed this time" ;;
    1) WHY="the burn failed (exit 1)" ;;
    *) WHY="the burn ended with status $status (a crash or the time limit)"; return 1 ;;
  esac
}

# ---------------------------------------------------------------------------
# The control-pipe backend (libusb) on the device with an interrupt OUT endpoint

hidraw_back() {
  i=0
  while [ $i -lt 30 ]; do
    ls /sys/class/hidraw/ 2>/dev/null | grep -q hidraw && return 0
    sleep 0.1; i=$((i + 1))
  done
  WHY="usbhid did not get the interface back (no hidraw node)"
  return 1
}
t_usb_basic() {
  expect "usb:" list || return 1
  expect "" reg write 0x100 0x12345678 || return 1
  expect "12345678" reg read 0x100 || return 1
  expect "result: 00" iic write 0x90 0x05 0xab 0xcd || return 1
  expect "data: ab cd" iic read 0x90 0x05 2 || return 1
  expect "01.02.ff.34" fw-version || return 1
  expect "a0 a1 a2 a3" hdmi-info || return 1
  # Everything on the control pipe, nothing on the interrupt OUT endpoint.
  logged "SET_REPORT bRequestType=0x21 bRequest=0x09 wValue=0x0202 wIndex=0x0001 wLength=0x0010 -> took 16 bytes" || return 1
  logged "GET_REPORT bRequestType=0xa1 bRequest=0x01 wValue=0x0102 wIndex=0x0001 wLength=0x0210 -> answered" || return 1
  grep -q "OUT_REPORT" "$FLOG" && { WHY="an Output report went to the interrupt OUT endpoint"; return 1; }
  hidraw_back
}
t_usb_flash() {
  expect "updated" burn "$IMG" || return 1
  rm -f /tmp/dump.bin
  expect "8388608" dump /tmp/dump.bin || return 1
  cmp /tmp/dump.bin "$IMG" || { WHY="the dump differs from the image"; return 1; }
  rm -f /tmp/dump.bin
  grep -q "OUT_REPORT" "$FLOG" && { WHY="an Output report went to the interrupt OUT endpoint"; return 1; }
  hidraw_back
}

# ---------------------------------------------------------------------------
# Production station: choosing a device by port or serial number, waiting for
# devices to come and go (the hotplug monitor on the kernel's uevents)

STATION_SERIAL=PEL-STATION-0042

# The sysfs name of the USB device on dummy_hcd.N with our IDs ("1-1"), i.e.
# the port it is plugged into.
gadget_port() {
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/idVendor" 2>/dev/null)" = 32ed ] || continue
    case $(readlink -f "$d") in */dummy_hcd.${1:-0}/*) echo "${d##*/}"; return 0 ;; esac
  done
  return 1
}

# status_of EXPECTED COMMAND...: the tool must exit with that status. Sets
# TOOK to the seconds it took and GOT to what it printed.
status_of() {
  want=$1; shift
  s=$(now)
  GOT=$(timeout 60 ${TOOL:-$P} "$@" 2>&1)
  status=$?
  TOOK=$(secs_since "$s")
  echo "pellaro $*: status $status after $TOOK s: $GOT"
  [ "$status" -eq "$want" ] && return 0
  WHY="pellaro $* exited $status, not $want: $(echo "$GOT" | tail -n1)"
  return 1
}

# within MIN MAX: TOOK lies between them.
within() {
  awk -v t="$TOOK" -v a="$1" -v b="$2" 'BEGIN { exit !(t >= a && t <= b) }' && return 0
  WHY="took $TOOK s, not $1..$2 s"
  return 1
}

# No device at all: a wait for one gives up after its time, not before (the
# upper bound: ten times the most measured on a loaded machine).
t_wait_none() {
  status_of 3 wait --timeout 1 || return 1
  within 0.9 20 || return 1
  WHY="exit 3 after $TOOK s"
}

# ready FILE PID TEXT: waits until the program PID has written TEXT into FILE
# (its "ready" line), at most 30 s; fails when it ended or never said it.
ready() {
  i=0
  while ! grep -q -- "$3" "$1" 2>/dev/null; do
    kill -0 "$2" 2>/dev/null || { WHY="it ended before it said '$3': $(tail -n1 "$1")"; return 1; }
    [ $i -lt 300 ] || { WHY="no '$3' after 30 s"; return 1; }
    sleep 0.1; i=$((i + 1))
  done
}

# A wait --gone or an arrival wait must still run when the event comes (it
# may not end before it) and end at most WAIT_BOUND seconds after it.
WAIT_BOUND=10

# bg_wait OUT ARGS...: runs the tool's wait in the background (WPID), its
# output in OUT, the VM uptime at which it ended in OUT.end.
bg_wait() {
  wout=$1; shift
  rm -f "$wout.end"
  ( timeout 60 ${TOOL:-$P} wait "$@" > "$wout" 2>&1; st=$?; now > "$wout.end"; exit $st ) &
  WPID=$!
}
# ended_after OUT T: the wait ended at or after uptime T.
ended_after() {
  awk -v e="$(cat "$1.end" 2>/dev/null)" -v t="$2" 'BEGIN { exit !(e != "" && e >= t) }' && return 0
  WHY="the wait ended at $(cat "$1.end" 2>/dev/null) s, before the event at $2 s"
  return 1
}

# A wait started before the device is plugged ends once it is there, not before.
t_wait_arrive() {
  name=$1; shift
  bg_wait "/tmp/wait-$name.out" --timeout 40
  wpid=$WPID
  ready "/tmp/wait-$name.out" "$wpid" "waiting for a device" || { kill "$wpid"; return 1; }
  s=$(now)
  front_up "$name" --speed high --serial "$STATION_SERIAL" "$@" || { kill "$wpid"; return 1; }
  plugged=$(secs_since "$s")
  wait "$wpid"; status=$?
  ended_after "/tmp/wait-$name.out" "$s" || return 1
  TOOK=$(awk -v e="$(cat "/tmp/wait-$name.out.end")" -v s="$s" 'BEGIN { printf "%.1f", e - s }')
  cat "/tmp/wait-$name.out"
  [ "$status" -eq 0 ] || { WHY="wait exited $status: $(tail -n1 "/tmp/wait-$name.out")"; return 1; }
  grep -q "^Present: " "/tmp/wait-$name.out" || { WHY="wait named no device that came"; return 1; }
  # Within the bound after the node appeared.
  within 0 "$(awk -v p="$plugged" -v b="$WAIT_BOUND" 'BEGIN { print p + b }')" || return 1
  WHY="node $plugged s after the plug began, wait ended $TOOK s after it"
}

# The device goes while a wait --gone runs: it ends after the unplug, not before.
t_wait_gone() {
  bg_wait /tmp/wait-gone.out --gone --timeout 40
  wpid=$WPID
  ready /tmp/wait-gone.out "$wpid" "waiting for the device to go" || { kill "$wpid"; return 1; }
  s=$(now)
  front_down
  wait "$wpid"; status=$?
  ended_after /tmp/wait-gone.out "$s" || return 1
  TOOK=$(awk -v e="$(cat /tmp/wait-gone.out.end)" -v s="$s" 'BEGIN { printf "%.1f", e - s }')
  cat /tmp/wait-gone.out
  [ "$status" -eq 0 ] || { WHY="wait --gone exited $status: $(tail -n1 /tmp/wait-gone.out)"; return 1; }
  within 0 "$WAIT_BOUND" || return 1
  WHY="ended $TOOK s after the unplug began"
}

t_station_list() {
  port=$(gadget_port) || { WHY="no USB device with our IDs on dummy_hcd.0"; return 1; }
  status_of 0 --json list || return 1
  echo "$GOT" | grep -Eq '"port": *"'"$port"'"' || { WHY="list --json shows no port $port: $GOT"; return 1; }
  echo "$GOT" | grep -Eq '"serial": *"'"$STATION_SERIAL"'"' || { WHY="list --json shows no serial $STATION_SERIAL: $GOT"; return 1; }
  WHY="port $port"
}

# --serial and --port choose the device; a value no device has finds none.
t_station_select() {
  port=$(gadget_port) || { WHY="no USB device with our IDs on dummy_hcd.0"; return 1; }
  status_of 0 --serial "$STATION_SERIAL" get-id || return 1
  status_of 3 --serial PEL-STATION-0043 get-id || return 1
  status_of 0 --port "$port" get-id || return 1
  status_of 3 --port "$port.9" get-id || return 1
  status_of 0 --port "$port" --serial "$STATION_SERIAL" get-id
}

# A wait for a device that is there ends at once: before its 30 s run out.
t_wait_present() {
  status_of 0 wait --timeout 30 || return 1
  within 0 10
}

# A station run started before the unit is plugged: it burns the unit that
# comes, logs its port and serial number, and ends after it (--units 1).
t_station_burn() {
  rm -f /tmp/station.log
  s=$(now)
  timeout 120 $P station "$IMG" --units 1 --log /tmp/station.log > /tmp/station.out 2>&1 &
  spid=$!
  ready /tmp/station.out "$spid" "waiting for devices" || { kill "$spid"; return 1; }
  front_up station-burn --speed high --serial "$STATION_SERIAL" || { kill "$spid"; return 1; }
  wait "$spid"; status=$?
  TOOK=$(secs_since "$s")
  cat /tmp/station.out /tmp/station.log
  [ "$status" -eq 0 ] || { WHY="station exited $status: $(tail -n1 /tmp/station.out)"; return 1; }
  port=$(gadget_port) || { WHY="no USB device with our IDs on dummy_hcd.0"; return 1; }
  grep -q "$port.*$STATION_SERIAL" /tmp/station.log || { WHY="the station log has no line with $port and $STATION_SERIAL"; return 1; }
  logged "SET_REPORT .* wValue=0x0201 .* wLength=0x1004 -> took 4100 bytes" || return 1
  WHY="one unit in $TOOK s"
}

# Two devices on two controllers, told apart by port and serial number.
# requests FILE: how many HID requests a front has logged so far.
requests() { grep -c '^ *[0-9.]* req ' "$1" 2>/dev/null || true; }
# answered_by ONE OTHER COMMAND...: the command succeeds and only the front
# logging into ONE saw requests while it ran.
answered_by() {
  one=$1 other=$2; shift 2
  a=$(requests "$one") b=$(requests "$other")
  status_of 0 "$@" || return 1
  [ "$(requests "$one")" -gt "$a" ] || { WHY="pellaro $* sent nothing to the gadget of ${one##*/}"; return 1; }
  [ "$(requests "$other")" -eq "$b" ] || { WHY="pellaro $* sent requests to the gadget of ${other##*/}"; return 1; }
}
t_two_gadgets() {
  l1=/tmp/front-two-1.log l2=/tmp/front-two-2.log
  "$F" --log $l1 --speed high --udc 0 --serial PEL-TWO-1 2>>"$OUT/front-two.err" &
  f1=$!
  "$F" --log $l2 --speed high --udc 1 --serial PEL-TWO-2 2>>"$OUT/front-two.err" &
  f2=$!
  i=0
  while [ "$(ls /sys/class/hidraw 2>/dev/null | grep -c hidraw)" -lt 2 ] && [ $i -lt 100 ]; do
    sleep 0.1; i=$((i + 1))
  done
  ok=1
  p1=$(gadget_port 0) && p2=$(gadget_port 1) || { WHY="the two devices did not both enumerate"; ok=0; }
  [ $ok -eq 1 ] && status_of 0 --json list || ok=0
  if [ $ok -eq 1 ]; then
    for want in "\"port\": *\"$p1\"" "\"port\": *\"$p2\"" '"serial": *"PEL-TWO-1"' '"serial": *"PEL-TWO-2"'; do
      echo "$GOT" | grep -Eq "$want" || { WHY="list --json lacks $want"; ok=0; }
    done
  fi
  [ $ok -eq 1 ] && { answered_by $l2 $l1 --serial PEL-TWO-2 get-id || ok=0; }
  [ $ok -eq 1 ] && { answered_by $l1 $l2 --port "$p1" get-id || ok=0; }
  [ $ok -eq 1 ] && { status_of 0 get-id --all || ok=0; }
  if [ $ok -eq 1 ]; then
    n=$(echo "$GOT" | grep -Ec "^($p1 PEL-TWO-1|$p2 PEL-TWO-2): succeeded")
    [ "$n" -eq 2 ] || { WHY="get-id --all gave $n results, not 2: $GOT"; ok=0; }
  fi
  kill "$f1" "$f2" 2>/dev/null
  wait "$f1" "$f2" 2>/dev/null
  cat $l1 $l2 >> "$OUT/front-two.log"
  i=0
  while ls /sys/class/hidraw/ 2>/dev/null | grep -q hidraw && [ $i -lt 50 ]; do
    sleep 0.1; i=$((i + 1))
  done
  [ $ok -eq 1 ] && WHY="ports $p1 and $p2"
  [ $ok -eq 1 ]
}

group_station() {
  group_on station || return 0
  for backend in hidraw usb; do
    TOOL="$P --backend $backend"
    pre=; [ "$backend" = usb ] && pre=usb-
    scenario "${pre}wait-none" t_wait_none
    scenario "${pre}wait-arrive" t_wait_arrive "${pre}station"
    # Without wait-arrive (not named, or it failed) the rest of the group plugs the unit itself.
    [ -n "$FPID" ] || front_up "${pre}station" --speed high --serial "$STATION_SERIAL"
    if [ -n "$FPID" ]; then
      scenario "${pre}station-list" t_station_list
      scenario "${pre}station-select" t_station_select
      scenario "${pre}wait-present" t_wait_present
      scenario "${pre}wait-gone" t_wait_gone
    fi
    front_down
  done
  TOOL=
  scenario station-burn t_station_burn
  front_down
  scenario two-gadgets t_two_gadgets
  group_end station
}

# ---------------------------------------------------------------------------

say "scenarios start at $(now) s"

group_control() {
  group_on control || return 0
  if group_front control --speed high; then
    scenario list t_list
    scenario caps t_caps
    scenario info t_info
    scenario reg t_reg
    scenario iic t_iic
    scenario gpio t_gpio
    scenario fw-version t_fwversion
    scenario hdmi-info t_hdmi
    scenario drm-info t_drm
    scenario get-id t_getid
  fi
  front_down
  group_end control
}

group_flash() {
  group_on flash || return 0
  if group_front flash --speed high; then
    scenario burn-entire t_burn_entire
    scenario dump t_dump
    scenario burn-areas t_burn_areas
  fi
  front_down
  group_end flash
}

group_fullspeed() {
  group_on fullspeed || return 0
  if group_front fullspeed --speed full; then
    scenario fullspeed-reg t_reg
    scenario fullspeed-burn t_burn_entire
  fi
  front_down
  group_end fullspeed
}

group_intout() {
  name=$1 speed=$2 packet=$3 alt=$4
  group_on "$name" || return 0
  if group_front "$name" --speed "$speed" --int-out "$packet"; then
    # hidraw, chosen by hand: what the kernel does with such an interface.
    TOOL="$P --backend hidraw" scenario "$name" t_intout "$packet"
    # How often the race of the two pipes gives a wrong answer: a figure.
    TOOL="$P --backend hidraw" ALT_COUNT=$alt measure "$name-alternate" t_alternate
    [ "$packet" = 1024 ] && TOOL="$P --backend hidraw" measure "$name-burn" t_intout_burn
    # auto takes the control pipe for it, without any kernel option: every read right.
    [ "$packet" = 1024 ] && TOOL= ALT_COUNT=$alt ALT_MUST_BE_RIGHT=1 scenario "$name-auto" t_auto
  fi
  front_down
  TOOL= ALT_COUNT= ALT_MUST_BE_RIGHT=
  group_end "$name"
}

group_usb() {
  group_on usb || return 0
  if group_front usb --speed high --int-out 1024; then
    TOOL=$PU scenario usb-basic t_usb_basic
    TOOL=$PU scenario usb-flash t_usb_flash
    TOOL=$PU ALT_MUST_BE_RIGHT=1 scenario usb-alternate t_alternate
  fi
  front_down
  for e in noanswer stall short unplug; do
    TOOL=$PU scenario "usb-$e" "t_$e" --int-out 1024
    front_down
  done
  # Prefix assignments to a function may outlive the call in some shells.
  TOOL= ALT_MUST_BE_RIGHT= ALT_COUNT=
  group_end usb
}

group_errors() {
  group_on errors || return 0
  for e in noanswer stall short late unplug; do
    on "$e" || continue
    scenario "$e" "t_$e"
    front_down
  done
  group_end errors
}

# Recordings for the replay corpus (tests/replay): only when asked for by name
# (RIG_ONLY=record, see tests/replay/regenerate.sh). Each command is recorded
# through the real kernel, with its arguments, exit status, standard output and
# standard error beside it.
record() {
  rname=$1 rstatus=$2; shift 2
  D=$OUT/replay
  mkdir -p "$D"
  args=$(echo "$*" | sed -e "s#/tmp/small.bin#IMAGE#g" -e "s#/tmp/replay-dump.bin#OUTFILE#g")
  rm -f /tmp/replay-dump.bin
  timeout 60 $P --record "$D/$rname.jsonl" "$@" > "$D/$rname.out" 2> "$D/$rname.err"
  got=$?
  echo "$args" > "$D/$rname.args"
  echo "$got" > "$D/$rname.status"
  [ "$got" -eq "$rstatus" ] || { WHY="pellaro $* exited $got, not $rstatus"; return 1; }
}
group_record() {
  group_on record || return 0
  # The first 256 KB of the sample image: the chip of row 34 holds exactly that.
  head -c 262144 "$IMG" > /tmp/small.bin
  if front_up record --speed high --chip 34; then
    scenario record-info record info 0 info
    scenario record-get-id record get-id 0 get-id
    scenario record-reg-read record reg-read 0 reg read 0x54
    scenario record-burn record burn 0 burn /tmp/small.bin
    scenario record-dump record dump 0 dump /tmp/replay-dump.bin
  fi
  front_down
  # The failures with --json: how errno 32 and 110 become failure kinds.
  front_up record-stall --chip 34 --stall 2 && scenario record-stall record stall 1 --json reg read 0x54
  front_down
  front_up record-timeout --chip 34 --hang 2 && scenario record-timeout record timeout 1 --json reg read 0x54
  front_down
  group_end record
}

group_record
group_control
group_flash
group_fullspeed
group_intout intout64 full 64 20
group_intout intout1024 high 1024 100
group_errors
group_usb
group_station
group_quirk

say "scenarios end at $(now) s"
echo DONE >> "$R"
