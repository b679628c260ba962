#!/usr/bin/env bash
# The page benchmark's page (page_app.sh, 10 rows by default) served by a
# host held to one processor: the time one core spends on a page. wrk runs
# on other processors; each round serves a warm-up and then a measured run,
# and prints the pages per second, the microseconds of the host's core a
# page took (1,000,000 / pages per second) and the host's own processor time
# a page (user and system, from /proc), then the medians over the rounds.
# With several builds, each round runs each of them in turn, so a busy
# machine weighs on all of them alike. It fails nothing: the figures are for
# comparing builds.
#   bench/page_onecore.sh                          5 rounds of 8 s
#   ROUNDS=7 BUILD_DIRS="/tmp/old build" bench/page_onecore.sh
# HOST_CPU (the host's processor, default 2), WRK_CPUS (default 4-5),
# WRK_THREADS (default 2), WRK_CONNECTIONS (default 16), BENCH_S (seconds
# measured, default 8), WARM_S (default 2), BENCH_ROWS, BUILD_DIRS (default
# BUILD_DIR or build), PAGE_BENCH, BENCH_HOST_PORT (default BENCH_PORT0 + 3,
# as page_bench.sh) and TMPDIR as for page_bench.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/page_app.sh
. "$root/bench/page_app.sh"
export BENCH_ROWS=${BENCH_ROWS:-10}
export PAGE_HOST_CPUS=${HOST_CPU:-2}
wrk_cpus=${WRK_CPUS:-4-5}
wrk_threads=${WRK_THREADS:-2}
connections=${WRK_CONNECTIONS:-16}
seconds=${BENCH_S:-8}
warm=${WARM_S:-2}
rounds=${ROUNDS:-5}
read -r -a builds <<<"${BUILD_DIRS:-${BUILD_DIR:-$root/build}}"
ticks=$(getconf CLK_TCK)

# The host's user and system time so far, in clock ticks.
host_ticks() { awk '{print $14 + $15}' "/proc/$host/stat"; }
# Requests wrk completed against the page in $1 seconds.
requests() {
  taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${1}s" "${url}Vehicles" 2>/dev/null |
    awk '/requests in/ {print $1}'
}

results=$(mktemp)
trap 'rm -f "$results"; stop_page_host' EXIT
for ((r = 1; r <= rounds; ++r)); do
  for b in "${builds[@]}"; do
    BUILD_DIR=$b start_page_host
    requests "$warm" >/dev/null
    before=$(host_ticks)
    n=$(requests "$seconds")
    after=$(host_ticks)
    stop_page_host
    python3 - "$b" "$n" "$seconds" "$((after - before))" "$ticks" "$r" <<'PY' | tee -a "$results"
import sys
b, n, s, t, hz, r = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
rate = n / s
print("round %s  %-40s %8.0f pages/s  %6.1f us a page  %6.1f us of processor time a page" %
      (r, b, rate, 1e6 / rate, 1e6 * t / hz / n))
PY
  done
done
python3 - "$results" <<'PY'
import statistics, sys
by = {}
for line in open(sys.argv[1]):
    f = line.split()
    by.setdefault(f[2], []).append((float(f[3]), float(f[5]), float(f[9])))
for b, rows in by.items():
    med = [statistics.median(col) for col in zip(*rows)]
    print("median  %-40s %8.0f pages/s  %6.1f us a page  %6.1f us of processor time a page" % (b, *med))
PY
