#!/usr/bin/env bash
# The screenshot of `pellaro report --html` in docs/: a day of a line (three
# stations, two images, failures of several kinds) written into a SQLite
# file, the report made from it, and headless Chromium's picture of the page.
#   ./tools/report-screenshot.sh BUILD_DIR [OUT.png]   (default docs/report-html.png)
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [OUT.png]" >&2; exit 2; }
pellaro=$(cd "$1" && pwd)/src/cli/pellaro
out=${2:-$(cd "$(dirname "$0")/.." && pwd)/docs/report-html.png}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellaro-shot.XXXXXX")
trap 'rm -rf "$work"' EXIT
db=$work/units.sqlite

"$pellaro" --db "sqlite:$db" db status >/dev/null   # the schema
# Units every few minutes from 06:00 to 15:59; the yield dips at 11:00.
awk 'BEGIN {
  srand(42)
  kinds[0] = "differs"; kinds[1] = "gone"; kinds[2] = "stalled"; kinds[3] = "timeout"
  print "BEGIN;"
  n = 0
  for (h = 6; h < 16; ++h) {
    for (m = 0; m < 60; m += 3) {
      for (s = 1; s <= 3; ++s) {
        n++
        fail = rand() < (h == 11 ? 0.25 : 0.04)
        state = fail ? "failed" : "passed"
        kind = fail ? "\x27" kinds[int(rand() * 4)] "\x27" : "NULL"
        sha = (h < 12) ? "c47c1a2be0f54a1d9c3e3f0b8c2d4e5f6a7b8c9d0e1f2a3b4c5d6e7f8091a2b3" \
                       : "d81e09f3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9a0b1c2d3e4f5"
        img = (h < 12) ? "firmware-1.2.bin" : "firmware-1.3.bin"
        t = sprintf("2026-12-13T%02d:%02d:%02d.000Z", h, m, s * 7)
        e = sprintf("2026-12-13T%02d:%02d:%02d.000Z", h, m + 2, s * 7)
        printf "INSERT INTO units VALUES (\x27u%05d\x27, 2, \x27bench-%d\x27, \x27line\x27, 1, \x27station\x27, \x27sim-%d\x27, \x27PL%05d\x27, \x27hidraw\x27, \x27WIN__W25Q64BV\x27, \x27%s\x27, \x27%s\x27, NULL, NULL, \x27%s\x27, \x27%s\x27, \x27%s\x27, %s, NULL, \x271.0.5.0\x27);\n", n, s, s, n, img, sha, t, e, state, kind
      }
    }
  }
  print "COMMIT;"
}' | sqlite3 "$db"
"$pellaro" --db "sqlite:$db" report --html "$work/report.html" >/dev/null
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=1000,1350 \
  --screenshot="$out" "file://$work/report.html" >/dev/null 2>&1
echo "wrote $out"
