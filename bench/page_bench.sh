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
bench=${PAGE_BENCH:-$root/../shared/bench}
build=${BUILD_DIR:-$root/build}
rows=${BENCH_ROWS:-1000}
work=${TMPDIR:-/tmp}/tavrik-page-bench-$rows
rm -rf "$work"
mkdir -p "$work"
cp -r "$root/examples/sample/." "$work/app"
rm -rf "$work/app/data"
export BENCH_DATA=$work/app/data
python3 "$bench/make_data.py" "$BENCH_DATA" "$rows" >/dev/null
# The users, as scripts/run gives them (without the file every request
# would look for it again).
cp "$work/app/Security.xml" "$BENCH_DATA/Security.xml"
# The generator file its configuration names, as scripts/run makes it.
cp "$work/app/Generators.xml" "$BENCH_DATA/Generators.xml"
# The page's stylesheet is the workload's; the trace stays off; the web
# requests' pool has one collection per core (the peer runs 16 workers).
cores=$(nproc)
sed -i 's|<Value>vehicles.xsl</Value>|<Value>..\\data\\vehicles.xsl</Value>|; s|<Levels>1</Levels>|<Levels></Levels>|' \
  "$work/app/XMLServer.xml"
sed -i "s|<Pool><Name>User</Name><Collections>[0-9]*</Collections></Pool>|<Pool><Name>User</Name><Collections>$cores</Collections></Pool>|" \
  "$work/app/XMLServer.xml"
grep -q "<Name>User</Name><Collections>$cores</Collections>" "$work/app/XMLServer.xml" ||
  { echo "the sample's User pool was not found in XMLServer.xml"; exit 1; }
port=${BENCH_HOST_PORT:-$((${BENCH_PORT0:-18081} + 3))}
"$build/bin/tavrik-host" --config "$work/app/XMLServer.xml" --port "$port" >"$work/host.out" 2>"$work/host.err" &
host=$!
trap 'kill $host 2>/dev/null; wait $host 2>/dev/null' EXIT
url=
for _ in $(seq 600); do
  url=$(sed -n 's/.*Serving on \(http[^ ]*\).*/\1/p' "$work/host.out")
  [ -n "$url" ] && break
  kill -0 $host 2>/dev/null || { cat "$work/host.err"; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { echo "the host did not start"; exit 1; }
page=$(curl -s "${url}Vehicles")
case "$page" in *"<table"*) ;; *) echo "the Vehicles page is wrong: ${page:0:300}"; exit 1 ;; esac
echo "ours: ${url}Vehicles ($(printf %s "$page" | wc -c) bytes)"
OURS_URL=${url}Vehicles "$bench/run.sh"
