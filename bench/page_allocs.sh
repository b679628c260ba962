#!/usr/bin/env bash
# Allocations per page in the web host, from jemalloc's own statistics
# (printed at the host's exit): the host serves the page benchmark's page
# (page_app.sh) PAGES times after a warm-up, then twice as many in a second
# run, and the difference over PAGES is printed per page, each request to the
# allocator counted (those its thread caches answer too). It fails nothing:
# the figures are for comparing builds.
#   bench/page_allocs.sh                      10 rows, 2,000 pages
#   BENCH_ROWS=1000 PAGES=200 bench/page_allocs.sh
# BUILD_DIR, PAGE_BENCH, BENCH_HOST_PORT and TMPDIR as for page_bench.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/page_app.sh
. "$root/bench/page_app.sh"
export BENCH_ROWS=${BENCH_ROWS:-10}
pages=${PAGES:-2000}
export BENCH_HOST_PORT=${BENCH_HOST_PORT:-0}

# The allocation requests of a host that served the warm-up and $1 pages.
requests_after() {
  MALLOC_CONF=stats_print:true,stats_print_opts:Jgbdlxae start_page_host
  python3 - "${url}Vehicles" "$1" <<'PY'
import http.client, sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
c = http.client.HTTPConnection(u.hostname, u.port)
for _ in range(200 + int(sys.argv[2])):
    c.request("GET", u.path)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("status %d" % r.status)
PY
  stop_page_host
  python3 - "$work/host.err" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    if line.startswith('{"jemalloc"'):
        merged = json.loads(line)["jemalloc"]["stats.arenas"]["merged"]
        print(merged["small"]["nrequests"] + merged["large"]["nrequests"])
        break
else:
    sys.exit("no statistics from jemalloc: is the host linked with it?")
PY
}

one=$(requests_after "$pages")
two=$(requests_after "$((2 * pages))")
python3 -c "print('allocations per page, %s rows: %.0f' % ($BENCH_ROWS, ($two - $one) / $pages))"
