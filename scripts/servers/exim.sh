#!/usr/bin/env bash
# Sourced by scripts/test: starts an Exim daemon of our own (own configuration,
# spool and mailbox in a temporary folder) on a free loopback port, for the
# SMTP client tests. It accepts every message and appends it to one mailbox
# file. Exports TAVRIK_SMTP_PORT and TAVRIK_SMTP_MAILBOX. Skipped when Exim is
# absent or cannot start.
exim_bin=$(command -v exim4 2>/dev/null || true)
[ -z "$exim_bin" ] && [ -x /usr/sbin/exim4 ] && exim_bin=/usr/sbin/exim4
if [ -n "$exim_bin" ] && [ "$(id -u)" -eq 0 ] && id Debian-exim >/dev/null 2>&1; then
  exim_dir=$(mktemp -d /tmp/tavrik-exim.XXXXXX)
  exim_port=$(free_port)
  mkdir -p "$exim_dir/spool" "$exim_dir/log" "$exim_dir/mail"
  chown -R Debian-exim:Debian-exim "$exim_dir/spool" "$exim_dir/log" "$exim_dir/mail"
  chmod 755 "$exim_dir"
  cat >"$exim_dir/exim.conf" <<EOF
primary_hostname = tavrik.test
qualify_domain = tavrik.test
daemon_smtp_ports = $exim_port
local_interfaces = 127.0.0.1
spool_directory = $exim_dir/spool
log_file_path = $exim_dir/log/%slog
pid_file_path = $exim_dir/exim.pid
exim_user = Debian-exim
exim_group = Debian-exim
host_lookup =
keep_environment =
tls_advertise_hosts =
rfc1413_hosts =
helo_accept_junk_hosts = *
acl_smtp_rcpt = accept
acl_smtp_data = accept
message_size_limit = 10M

begin routers
everything:
  driver = accept
  transport = mailbox

begin transports
mailbox:
  driver = appendfile
  file = $exim_dir/mail/mailbox
  user = Debian-exim
  group = Debian-exim
  mode = 0644
  delivery_date_add
  envelope_to_add
  return_path_add
EOF
  "$exim_bin" -C "$exim_dir/exim.conf" -bdf -odi >"$exim_dir/log/stdout.log" 2>&1 &
  exim_pid=$!
  exim_ready=""
  for _ in $(seq 1 50); do
    if ! kill -0 "$exim_pid" 2>/dev/null; then break; fi
    if ss -ltn 2>/dev/null | grep -q "127.0.0.1:$exim_port "; then exim_ready=1; break; fi
    sleep 0.1
  done
  if [ -n "$exim_ready" ]; then
    export TAVRIK_SMTP_PORT=$exim_port TAVRIK_SMTP_MAILBOX=$exim_dir/mail/mailbox
    echo "servers: Exim on 127.0.0.1:$exim_port"
    exim_stop() { kill "$exim_pid" 2>/dev/null; wait "$exim_pid" 2>/dev/null; rm -rf "$exim_dir"; }
    stops+=(exim_stop)
  else
    echo "servers: Exim did not start; its tests will skip"
    cat "$exim_dir"/log/* 2>/dev/null | tail -n 20
    kill "$exim_pid" 2>/dev/null
    rm -rf "$exim_dir"
  fi
fi
