#!/usr/bin/env bash
# The page benchmark against our host: a copy of the sample application
# whose "Vehicles" page reads the benchmark's table and applies its
# stylesheet, served by tavrik-host, measured by ../shared/bench/run.sh
# beside its floors and its peer in one run.
#   bench/page_bench.sh                  1,000 rows
#   BENCH_ROWS=10 bench/page_bench.sh    10 rows
# BENCH_S (seconds per measurement), BENCH_PORT0 (the floors' first port)
# and BUILD_DIR are passed on; the host listens on BENCH_HOST_PORT (default
# the port after the floors' three, BENCH_PORT0 + 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/page_app.sh
. "$root/bench/page_app.sh"
start_page_host
echo "ours: ${url}Vehicles ($(printf %s "$page" | wc -c) bytes)"
OURS_URL=${url}Vehicles "$bench/run.sh"
