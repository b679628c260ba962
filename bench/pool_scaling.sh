#!/bin/bash
# Rounds of the busy dispatch benchmarks, for the pool's scaling:
#   the busy pools of 1, 4 and N (the core count) and the own-collections run;
#   N single-thread processes at once (what the machine gives N separate jobs);
#   the single thread pinned to each processor in turn, and their mean (on a
#   virtual machine, processors differ, and the one the scheduler gives the
#   single thread sets a round's ratio otherwise).
# Also the share of processor time the host took from this machine (steal)
# while the busy benchmarks ran: on a shared host a round with much of it
# measures the neighbours. Then the medians of every column over the rounds.
#
#   bench/pool_scaling.sh [ROUNDS]        (default 6; build/ must be built)
#   BENCH_BIN=path/to/bench_app_dispatch_bench bench/pool_scaling.sh
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-6}
bin=$(realpath "${BENCH_BIN:-build/bin/bench_app_dispatch_bench}")
cores=$(nproc)
[ -x "$bin" ] || { echo "pool_scaling: $bin is not built" >&2; exit 1; }
cd "$(dirname "$bin")"  # the type libraries lie beside the program

# The requests per second (thousands) of the busy benchmarks a run printed, on one line.
figures() {
  grep -E "^BM_Busy" | sed -E 's/.*requests_per_second=([0-9.]+)k.*/\1/' | tr '\n' ' '
  echo
}
busy_one() { "$bin" --benchmark_filter='BM_BusyPoolOf1' 2>/dev/null | figures; }
# The cpu line of /proc/stat: total ticks and stolen ticks.
ticks() { awk '/^cpu / {t = 0; for (i = 2; i <= NF; i++) t += $i; print t, $9}' /proc/stat; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%-6s %9s %9s %9s %9s %9s %9s %8s %8s %8s %6s\n' \
  round pool1 pool4 poolN ownN "${cores}procs" pinned1 N/1 N/pinned N/own steal
for ((r = 1; r <= rounds; ++r)); do
  read -r t0 s0 < <(ticks)
  read -r p1 p4 pn own < <("$bin" --benchmark_filter='Busy' 2>/dev/null | figures)
  read -r t1 s1 < <(ticks)
  steal=$(awk -v t="$((t1 - t0))" -v s="$((s1 - s0))" 'BEGIN {printf "%.0f", (t > 0 ? 100 * s / t : 0)}')
  procs=$(for ((p = 0; p < cores; ++p)); do busy_one & done | tr ' ' '\n' | awk '{s += $1} END {print s}')
  pinned=$(for ((c = 0; c < cores; ++c)); do taskset -c "$c" "$bin" --benchmark_filter='BM_BusyPoolOf1' 2>/dev/null | figures; done |
    tr ' ' '\n' | awk 'NF {s += $1; n++} END {printf "%.3f", s / n}')
  echo "$p1 $p4 $pn $own $procs $pinned" >> "$out"
  awk -v r="$r" -v st="$steal" '{printf "%-6s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %8.2f %8.2f %8.2f %5s%%\n",
    r, $1, $2, $3, $4, $5, $6, $3 / $1, $3 / $6, $3 / $4, st}' <<< "$p1 $p4 $pn $own $procs $pinned"
done
# Medians of each column (thousands of requests per second) and of the ratios.
awk '{for (i = 1; i <= 6; i++) v[i, NR] = $i; v[7, NR] = $3 / $1; v[8, NR] = $3 / $6; v[9, NR] = $3 / $4}
  END {
    printf "%-6s", "median";
    for (i = 1; i <= 9; i++) {
      n = 0; for (j = 1; j <= NR; j++) a[++n] = v[i, j];
      for (x = 1; x <= n; x++) for (y = x + 1; y <= n; y++) if (a[y] < a[x]) { t = a[x]; a[x] = a[y]; a[y] = t }
      m = (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2;
      printf(i <= 6 ? " %9.1f" : " %8.2f", m)
    }
    printf "\n"
  }' "$out"
