#!/usr/bin/env bash
# Sourced by scripts/test: starts dnsmasq on a free loopback port, answering
# from its own configuration only (no upstream, no hosts file), for the DNS
# resolver tests. Exports TAVRIK_DNS_PORT. Skipped when dnsmasq is absent.
dns_bin=$(command -v dnsmasq 2>/dev/null || true)
[ -z "$dns_bin" ] && [ -x /usr/sbin/dnsmasq ] && dns_bin=/usr/sbin/dnsmasq
if [ -n "$dns_bin" ]; then
  dns_dir=$(mktemp -d /tmp/tavrik-dns.XXXXXX)
  dns_port=$(free_port)
  cat >"$dns_dir/dnsmasq.conf" <<EOF
port=$dns_port
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
user=root
log-facility=$dns_dir/dnsmasq.log
local=/tavrik.test/
mx-host=mail.tavrik.test,mx1.mail.tavrik.test,10
mx-host=mail.tavrik.test,mx2.mail.tavrik.test,5
host-record=mx1.mail.tavrik.test,127.0.0.2
host-record=mx2.mail.tavrik.test,127.0.0.3
host-record=plain.tavrik.test,127.0.0.4
EOF
  "$dns_bin" --conf-file="$dns_dir/dnsmasq.conf" --keep-in-foreground >"$dns_dir/stdout.log" 2>&1 &
  dns_pid=$!
  dns_ready=""
  for _ in $(seq 1 50); do
    if ! kill -0 "$dns_pid" 2>/dev/null; then break; fi
    if ss -lun 2>/dev/null | grep -q "127.0.0.1:$dns_port "; then dns_ready=1; break; fi
    sleep 0.1
  done
  if [ -n "$dns_ready" ]; then
    export TAVRIK_DNS_PORT=$dns_port
    echo "servers: dnsmasq on 127.0.0.1:$dns_port"
    dns_stop() { kill "$dns_pid" 2>/dev/null; wait "$dns_pid" 2>/dev/null; rm -rf "$dns_dir"; }
    stops+=(dns_stop)
  else
    echo "servers: dnsmasq did not start; its tests will skip"
    cat "$dns_dir"/*.log 2>/dev/null | tail -n 20
    kill "$dns_pid" 2>/dev/null
    rm -rf "$dns_dir"
  fi
fi
