#!/usr/bin/env bash
# The page benchmark's page (10 rows by default) served by several hosts
# behind nginx, as docs/several-hosts.md sets them up: 1, 2 and 4 hosts,
# each pinned with taskset to cores of its own and sized to them (its web
# pool's collections and its HTTP threads), nginx and wrk on the cores that
# are left. Each host has its own copy of the sample application and data
# folder. Every round measures one host directly and 1, 2 and 4 hosts
# through nginx one after the other, and prints the ratios to one host
# through nginx within that round, and under it the share of the hosts'
# cores their threads ran and the share they waited for a core that another
# process had (a busy machine); then the medians over the rounds.
#   bench/hosts_bench.sh                      2 rounds of 10 s measurements
#   ROUNDS=3 BENCH_S=5 bench/hosts_bench.sh
# HOSTS (the counts measured, default "1 2 4"), HOST_CORES (cores per host,
# default 2), NGINX_CORES (default 4), BENCH_ROWS (default 10), BUILD_DIR.
# Needs the workload's make_data.py (../shared/bench, or PAGE_BENCH), nginx,
# wrk and taskset; the cores needed are the most hosts times HOST_CORES,
# plus NGINX_CORES, plus at least one for wrk.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${PAGE_BENCH:-$root/../shared/bench}
build=${BUILD_DIR:-$root/build}
rows=${BENCH_ROWS:-10}
seconds=${BENCH_S:-10}
rounds=${ROUNDS:-2}
counts=${HOSTS:-1 2 4}
per=${HOST_CORES:-2}
ngx_cores=${NGINX_CORES:-4}
cores=$(nproc)
most=$(tr ' ' '\n' <<<"$counts" | sort -n | tail -n 1)
first_ngx=$((most * per))
first_wrk=$((first_ngx + ngx_cores))
[ "$first_wrk" -lt "$cores" ] ||
  { echo "hosts_bench: $most hosts of $per cores and nginx on $ngx_cores need more than the $cores cores here" >&2; exit 1; }
ngx_set=$first_ngx-$((first_wrk - 1))
wrk_set=$first_wrk-$((cores - 1))
wrk_threads=$((cores - first_wrk))
work=${TMPDIR:-/tmp}/tavrik-hosts-bench-$rows
rm -rf "$work"
mkdir -p "$work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# One application with the workload, copied for each host.
cp -r "$root/examples/sample/." "$work/app"
rm -rf "$work/app/data"
python3 "$bench/make_data.py" "$work/app/data" "$rows" >/dev/null
cp "$work/app/Security.xml" "$work/app/Generators.xml" "$work/app/data/"
config=$work/app/XMLServer.xml
sed -i 's|<Value>vehicles.xsl</Value>|<Value>..\\data\\vehicles.xsl</Value>|; s|<Levels>1,2</Levels>|<Levels></Levels>|' "$config"
sed -i "s|<Pool><Name>User</Name><Collections>[0-9]*</Collections></Pool>|<Pool><Name>User</Name><Collections>$per</Collections></Pool>|" "$config"
sed -i "s|<GraceTime>|<HttpThreads>$per</HttpThreads><TrustedProxies>127.0.0.1</TrustedProxies><MaxConnectionsPerAddress>0</MaxConnectionsPerAddress><GraceTime>|" "$config"
grep -q "<Name>User</Name><Collections>$per</Collections>" "$config" && grep -q "<Levels></Levels>" "$config" ||
  { echo "hosts_bench: the sample's XMLServer.xml has changed" >&2; exit 1; }

urls=()
for ((i = 0; i < most; ++i)); do
  cp -r "$work/app" "$work/host$i"
  sed -i "s|<GraceTime>|<HostName>web$((i + 1))</HostName><GraceTime>|" "$work/host$i/XMLServer.xml"
  taskset -c "$((i * per))-$((i * per + per - 1))" "$build/bin/tavrik-host" --config "$work/host$i/XMLServer.xml" \
    --port 0 >"$work/host$i.out" 2>"$work/host$i.err" &
  pids+=($!)
done
for ((i = 0; i < most; ++i)); do
  url=
  for _ in $(seq 600); do
    url=$(sed -n 's/.*Serving on \(http[^ ]*\).*/\1/p' "$work/host$i.out")
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "hosts_bench: host $i did not start" >&2; cat "$work/host$i.err" >&2; exit 1; }
  page=$(curl -s "${url}Vehicles")
  case "$page" in *"<table"*) ;; *) echo "hosts_bench: the Vehicles page is wrong: ${page:0:300}" >&2; exit 1 ;; esac
  urls+=("$url")
done

# One nginx for each count, the upstream of the first hosts, as the page's
# tavrik.conf has it.
declare -A front
for n in $counts; do
  dir=$work/nginx$n
  mkdir -p "$dir/tmp"
  chmod 777 "$dir/tmp"
  port=$(free_port)
  servers=
  for ((i = 0; i < n; ++i)); do servers+="    server ${urls[$i]#http://}"; servers="${servers%/};"$'\n'; done
  cat >"$dir/nginx.conf" <<NGINX
daemon off;
worker_processes $ngx_cores;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  upstream tavrik {
$servers    keepalive 32;
  }
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://tavrik;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto \$scheme;
    }
  }
}
NGINX
  taskset -c "$ngx_set" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >/dev/null 2>&1 &
  pids+=($!)
  front[$n]=http://127.0.0.1:$port/Vehicles
done
for n in $counts; do
  for _ in $(seq 100); do curl -sf "${front[$n]}" -o /dev/null && break; sleep 0.1; done
  curl -sf "${front[$n]}" | grep -q "<table" || { echo "hosts_bench: nginx for $n hosts does not serve the page" >&2; exit 1; }
done

rate() { taskset -c "$wrk_set" wrk -t"$wrk_threads" -c64 -d"${2}s" "$1" 2>/dev/null | awk '/Requests\/sec/ {print $2}'; }
# Nanoseconds the threads of the first N hosts ran, and waited to run
# (runnable, while other processes had their cores), so far.
sched() {
  local files=()
  for ((i = 0; i < $1; ++i)); do files+=(/proc/"${pids[$i]}"/task/*/schedstat); done
  cat "${files[@]}" 2>/dev/null | awk '{r += $1; w += $2} END {printf "%.0f %.0f\n", r, w}'
}
# The hosts' shares of their cores over one measurement of N hosts: ran
# and waited for a core.
shares() {
  awk -v r0="$2" -v w0="$3" -v r1="$4" -v w1="$5" -v c="$(($1 * per))" -v s="$seconds" \
    'BEGIN {printf "%.2f/%.2f", (r1 - r0) / (c * s * 1e9), (w1 - w0) / (c * s * 1e9)}'
}
for n in $counts; do rate "${front[$n]}" 2 >/dev/null; done
echo "$rows rows, $per cores per host (hosts on 0-$((first_ngx - 1))), nginx on $ngx_set, wrk on $wrk_set" \
  "($wrk_threads threads, 64 connections), $seconds s each; load average $(cut -d' ' -f1-3 /proc/loadavg)"
header="round direct1"
for n in $counts; do header+=" nginx$n"; done
for n in $counts; do header+=" ${n}/1"; done
echo "$header"
results=$work/results
for ((r = 1; r <= rounds; ++r)); do
  line="$r $(rate "${urls[0]}Vehicles" "$seconds")"
  declare -A got
  cpu="  hosts' cores ran/waited:"
  for n in $counts; do
    read -r r0 w0 < <(sched "$n")
    got[$n]=$(rate "${front[$n]}" "$seconds")
    read -r r1 w1 < <(sched "$n")
    line+=" ${got[$n]}"
    cpu+=" nginx$n $(shares "$n" "$r0" "$w0" "$r1" "$w1")"
  done
  one=${got[$(tr ' ' '\n' <<<"$counts" | sort -n | head -n 1)]}
  for n in $counts; do line+=" $(awk -v a="${got[$n]}" -v b="$one" 'BEGIN {printf "%.2f", a / b}')"; done
  echo "$line" | tee -a "$results"
  echo "$cpu"
done
# The median of each column over the rounds.
awk '{for (i = 2; i <= NF; i++) v[i, NR] = $i} END {
  printf "median";
  for (i = 2; i <= NF; i++) {
    for (j = 1; j <= NR; j++) a[j] = v[i, j];
    for (x = 1; x <= NR; x++) for (y = x + 1; y <= NR; y++) if (a[y] < a[x]) { t = a[x]; a[x] = a[y]; a[y] = t }
    printf " %s", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
  }
  printf "\n"
}' "$results"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
