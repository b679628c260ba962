#!/usr/bin/env bash
# The soak benchmark: the web host serves a fresh copy of the sample
# application (examples/sample) while wrk runs, after a warm-up, CONNECTIONS connections (one
# per thread, default 256) for SECONDS (default 60) against its pages and
# its form post (bench/soak.lua). The host's resident memory is sampled
# every second. Reports the errors (wrk's socket errors and wrong
# statuses), the posts confirmed by their redirect that left no row (lost)
# or more than one (doubled), and the resident memory at the start and the
# end of the run. Exits 1 when any of them is off: errors, lost or doubled
# rows not 0, memory growth above 10%, or a host that does not stop cleanly
# (BUILD_DIR=build-sanitize runs the host built with the sanitizers, whose
# leak check at the end then counts).
#
#   bench/soak.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
connections=${2:-256}
build=${BUILD_DIR:-$root/build}

"$root/scripts/setup"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target tavrik-host >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrik-soak-XXXXXX")
host_pid=""
sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  if [ -n "$host_pid" ]; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/app"
for entry in "$root"/examples/sample/*; do
  [ "$(basename "$entry")" = data ] || cp -r "$entry" "$work/app/"
done
# The generator file its configuration names, as scripts/run makes it.
mkdir -p "$work/app/data"
cp "$work/app/Generators.xml" "$work/app/data/Generators.xml"
# 256 clients wait for the 8 collections of the sample's pool far longer
# than the framework's 2 seconds: the copy lets a request wait up to 30
# seconds (as long as wrk waits for an answer), so that a slow answer is
# not counted as an error. Every client comes from loopback: no limit of
# connections per address.
sed -i 's#<WebHost>#<WebHost><WaitingTime>30000</WaitingTime><MaxConnectionsPerAddress>0</MaxConnectionsPerAddress>#' \
  "$work/app/XMLServer.xml"
export WINROOT=$work/winroot
"$build/bin/tavrik-host" --config "$work/app/XMLServer.xml" --port 0 >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
url=""
for _ in $(seq 600); do
  url=$(sed -n 's/^Serving on \(http[^ ]*\)$/\1/p' "$work/host.out")
  [ -n "$url" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "soak: the host did not start" >&2
  cat "$work/host.err" >&2
  exit 1
fi
url=${url%/}

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$host_pid/status"; }
# A warm-up first (WARMUP seconds of the same load, default 10), so that the
# start figure is that of a host whose collections have all loaded their
# services and stylesheets and whose threads have their buffers.
python3 - "$url" <<'PY'
import sys, urllib.request
for page in ("/List", "/Rows", "/Vehicles"):
    urllib.request.urlopen(sys.argv[1] + page).read()
urllib.request.urlopen(sys.argv[1] + "/Add", data=b"NAME=warm-up&NOTE=x").read()
PY
SOAK_PREFIX=warm SOAK_CONFIRMED=/dev/null wrk -t "$connections" -c "$connections" -d "${WARMUP:-10}s" --timeout 30s \
  -s "$root/bench/soak.lua" "$url" >"$work/warm-up.txt"

(
  while kill -0 "$host_pid" 2>/dev/null; do
    echo "$(date +%s) $(rss)"
    sleep 1
  done
) >"$work/rss.txt" &
sampler_pid=$!
sleep 1
rss_start=$(rss)

export SOAK_CONFIRMED=$work/confirmed.txt
wrk -t "$connections" -c "$connections" -d "${seconds}s" --timeout 30s --latency -s "$root/bench/soak.lua" "$url" \
  | tee "$work/wrk.txt"
rss_end=$(rss)
rss_peak=$(awk '$2 > m { m = $2 } END { print m }' "$work/rss.txt")

# Requests cut off when wrk stopped may still be running: wait until the
# row count stays put.
db=$work/app/data/sample.db
sql() { sqlite3 -cmd ".timeout 10000" "$db" "$1"; }
rows() { sql "SELECT COUNT(*) FROM ITEMS WHERE NAME LIKE 'soak-%'"; }
previous=-1
for _ in $(seq 60); do
  now=$(rows)
  [ "$now" = "$previous" ] && break
  previous=$now
  sleep 1
done

sort "$SOAK_CONFIRMED" >"$work/confirmed.sorted"
sql "SELECT NAME FROM ITEMS WHERE NAME LIKE 'soak-%'" | sort >"$work/stored.sorted"
confirmed=$(wc -l <"$work/confirmed.sorted")
stored=$(wc -l <"$work/stored.sorted")
lost=$(comm -23 "$work/confirmed.sorted" <(sort -u "$work/stored.sorted") | wc -l)
doubled=$(uniq -d "$work/stored.sorted" | wc -l)
socket_errors=$(sed -n 's/.*Socket errors: connect \([0-9]*\), read \([0-9]*\), write \([0-9]*\), timeout \([0-9]*\).*/\1 \2 \3 \4/p' "$work/wrk.txt" |
  awk '{ print $1 + $2 + $3 + $4 }')
socket_errors=${socket_errors:-0}
wrong=$(sed -n 's/^soak: confirmed posts [0-9]*, wrong statuses \([0-9]*\)$/\1/p' "$work/wrk.txt")
errors=$((socket_errors + ${wrong:-0}))
# The host stops as on Ctrl-C; a build with the sanitizers reports its leaks
# at that point, and its exit status says so.
kill -TERM "$host_pid"
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
growth=$(awk -v s="$rss_start" -v e="$rss_end" 'BEGIN { printf "%.1f", (e - s) * 100 / s }')

echo "soak: requests $(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.txt"), $(sed -n 's/^Requests\/sec: *//p' "$work/wrk.txt") req/s"
echo "soak: errors $errors (socket $socket_errors, wrong status ${wrong:-0})"
echo "soak: posts confirmed $confirmed, rows stored $stored, lost $lost, doubled $doubled"
echo "soak: resident memory start ${rss_start} kB, end ${rss_end} kB (${growth}%), peak ${rss_peak} kB"
echo "soak: the host stopped with status $host_status"
[ "$host_status" -eq 0 ] || tail -n 40 "$work/host.err"
cp "$work/rss.txt" "${SOAK_RSS_OUT:-/dev/null}" 2>/dev/null || true

ok=1
[ "$host_status" -eq 0 ] || ok=0
[ "$errors" -eq 0 ] || ok=0
[ "$lost" -eq 0 ] || ok=0
[ "$doubled" -eq 0 ] || ok=0
awk -v g="$growth" 'BEGIN { exit !(g <= 10) }' || ok=0
[ $ok -eq 1 ]
