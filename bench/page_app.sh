# The page benchmarks' application, sourced by page_bench.sh and
# page_allocs.sh: start_page_host copies the sample application to a folder
# of its own, writes the workload of ../shared/bench into its data folder (the
# VEHICLE table and its stylesheet, which the sample's "Vehicles" page reads
# and applies on every request, with no output cache), starts tavrik-host on
# it with the trace off (on BENCH_HOST_PORT, default BENCH_PORT0 + 3; 0: any
# free port) and checks the page. It sets work, host (the process), url and
# page; the host is stopped when the script ends (stop_page_host stops it
# before). Reads root, BENCH_ROWS, BUILD_DIR, PAGE_BENCH and TMPDIR, and
# PAGE_HOST_CPUS: when set (a taskset list, "2"), the host runs on those
# processors only, with a collection for each (its HTTP threads follow its
# affinity by themselves).
start_page_host() {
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
  cores=$(${PAGE_HOST_CPUS:+taskset -c "$PAGE_HOST_CPUS"} nproc)
  sed -i 's|<Value>vehicles.xsl</Value>|<Value>..\\data\\vehicles.xsl</Value>|; s|<Levels>1</Levels>|<Levels></Levels>|' \
    "$work/app/XMLServer.xml"
  sed -i "s|<Pool><Name>User</Name><Collections>[0-9]*</Collections></Pool>|<Pool><Name>User</Name><Collections>$cores</Collections></Pool>|" \
    "$work/app/XMLServer.xml"
  grep -q "<Name>User</Name><Collections>$cores</Collections>" "$work/app/XMLServer.xml" ||
    { echo "the sample's User pool was not found in XMLServer.xml"; exit 1; }
  port=${BENCH_HOST_PORT:-$((${BENCH_PORT0:-18081} + 3))}
  ${PAGE_HOST_CPUS:+taskset -c "$PAGE_HOST_CPUS"} "$build/bin/tavrik-host" --config "$work/app/XMLServer.xml" --port "$port" >"$work/host.out" 2>"$work/host.err" &
  host=$!
  trap stop_page_host EXIT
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
}

stop_page_host() {
  kill "$host" 2>/dev/null || true
  wait "$host" 2>/dev/null || true
}
