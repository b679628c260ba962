#!/usr/bin/env bash
# Instructions per page in the web host, counted by valgrind's callgrind
# (the same on every machine, so builds compare on a busy one): the host
# serves the page benchmark's page (page_app.sh) 200 times to warm up, the
# counters are zeroed, it serves PAGES more on one connection, and the count
# over PAGES is printed with the profile's path (read it with
# `callgrind_annotate --inclusive=yes`). It fails nothing.
#   bench/page_instructions.sh                     10 rows, 300 pages
#   BENCH_ROWS=1000 PAGES=30 bench/page_instructions.sh
# BUILD_DIR, PAGE_BENCH and TMPDIR as for page_bench.sh; the host's TEMP is
# a folder of its own under TMPDIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/page_app.sh
. "$root/bench/page_app.sh"
export BENCH_ROWS=${BENCH_ROWS:-10} BENCH_HOST_PORT=0
pages=${PAGES:-300}
real=${BUILD_DIR:-$root/build}
out=$(mktemp -d "${TMPDIR:-/tmp}/page-instructions.XXXXXX")
export TEMP=$out/temp
mkdir -p "$out/bin" "$TEMP"
cp "$real"/bin/*.tlb "$out/bin/"
cat >"$out/bin/tavrik-host" <<EOT
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file=$out/callgrind.out "$real/bin/tavrik-host" "\$@"
EOT
chmod +x "$out/bin/tavrik-host"
BUILD_DIR=$out start_page_host

fetch() {
  python3 - "${url}Vehicles" "$1" <<'PY'
import http.client, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
c = http.client.HTTPConnection(u.hostname, u.port, timeout=300)
for _ in range(int(sys.argv[2])):
    c.request("GET", u.path)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("status %d" % r.status)
PY
}
fetch 200
callgrind_control -z "$host" >/dev/null 2>&1
fetch "$pages"
callgrind_control -d "$host" >/dev/null 2>&1
profile=$out/callgrind.out.1
for _ in $(seq 100); do [ -s "$profile" ] && break; sleep 0.1; done
stop_page_host
total=$(awk '/^(summary|totals):/ {print $2; exit}' "$profile")
python3 -c "import sys; print('%s: %.0f instructions a page (%s pages); profile %s' % (sys.argv[1], int(sys.argv[2]) / int(sys.argv[3]), sys.argv[3], sys.argv[4]))" \
  "$real" "$total" "$pages" "$profile"
