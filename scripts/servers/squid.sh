# Sourced by scripts/test: starts squid on loopback as a proxy with basic
# authentication for the HTTP client tests, with its own configuration and
# folders; it forwards to loopback only. Exports TAVRIK_PROXY_PORT,
# TAVRIK_PROXY_USER and TAVRIK_PROXY_PASSWORD. Skipped when squid is absent.
sq_bin=$(command -v squid || { [ -x /usr/sbin/squid ] && echo /usr/sbin/squid; })
sq_auth=/usr/lib/squid/basic_ncsa_auth
if [ -n "$sq_bin" ] && [ -x "$sq_auth" ] && command -v htpasswd >/dev/null 2>&1; then
  sq_dir=$(mktemp -d /tmp/tavrik-squid.XXXXXX)
  chmod 755 "$sq_dir"
  sq_port=$(free_port)
  htpasswd -b -c "$sq_dir/passwd" tavrik tavrik-proxy >/dev/null 2>&1
  chmod 644 "$sq_dir/passwd"
  sq_user=""
  if [ "$(id -u)" -eq 0 ] && id proxy >/dev/null 2>&1; then
    chown proxy "$sq_dir"
    sq_user="cache_effective_user proxy"
  fi
  cat >"$sq_dir/squid.conf" <<SQUID
http_port 127.0.0.1:$sq_port
$sq_user
pid_filename $sq_dir/squid.pid
cache_log $sq_dir/cache.log
access_log stdio:$sq_dir/access.log
cache_store_log none
netdb_filename none
coredump_dir $sq_dir
cache deny all
cache_mem 8 MB
pinger_enable off
shutdown_lifetime 1 seconds
visible_hostname localhost
dns_nameservers 127.0.0.1
auth_param basic program $sq_auth $sq_dir/passwd
auth_param basic realm tavrik
acl authed proxy_auth REQUIRED
acl loopback_dst dst 127.0.0.1
http_access deny !loopback_dst
http_access allow authed
http_access deny all
SQUID
  if "$sq_bin" -f "$sq_dir/squid.conf" >"$sq_dir/start.log" 2>&1; then
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$sq_port") 2>/dev/null && break; sleep 0.1; done
    export TAVRIK_PROXY_PORT=$sq_port TAVRIK_PROXY_USER=tavrik TAVRIK_PROXY_PASSWORD=tavrik-proxy
    echo "servers: squid on 127.0.0.1:$sq_port"
    sq_stop() {
      local pid
      pid=$(cat "$sq_dir/squid.pid" 2>/dev/null)
      "$sq_bin" -f "$sq_dir/squid.conf" -k shutdown >/dev/null 2>&1
      for _ in $(seq 50); do [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      [ -n "$pid" ] && kill "$pid" 2>/dev/null
      rm -rf "$sq_dir"
    }
    stops+=(sq_stop)
  else
    echo "servers: squid did not start; its proxy tests will skip"
    tail -n 20 "$sq_dir/start.log" "$sq_dir/cache.log" 2>/dev/null
    rm -rf "$sq_dir"
  fi
fi
