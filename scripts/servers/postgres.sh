# Sourced by scripts/test: starts a PostgreSQL 15 server on loopback for the
# driver tests and exports TAVRIK_PG_CONNINFO. Skipped when PostgreSQL is absent.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -n "$pg_bin" ] && [ -x "$pg_bin/initdb" ] && id postgres >/dev/null 2>&1; then
  pg_dir=$(mktemp -d /tmp/tavrik-pg.XXXXXX)
  chown postgres "$pg_dir"
  pg_port=$(free_port)
  pg_run() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
  }
  if pg_run "$pg_bin/initdb" -D "$pg_dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$pg_dir/initdb.log" 2>&1 &&
     pg_run "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w -t 60 \
       -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $pg_dir -c fsync=off" start >/dev/null 2>&1; then
    pg_run "$pg_bin/psql" -h "$pg_dir" -p "$pg_port" -U postgres -q -c \
      "CREATE USER tavrik PASSWORD 'tavrik' SUPERUSER" -c "CREATE DATABASE tavrik OWNER tavrik" >/dev/null || true
    export TAVRIK_PG_CONNINFO="host=127.0.0.1 port=$pg_port dbname=tavrik user=tavrik password=tavrik"
    export TAVRIK_PG_HOST=127.0.0.1 TAVRIK_PG_PORT=$pg_port TAVRIK_PG_DB=tavrik TAVRIK_PG_USER=tavrik TAVRIK_PG_PASSWORD=tavrik
    echo "servers: PostgreSQL on 127.0.0.1:$pg_port"
    pg_stop() { pg_run "$pg_bin/pg_ctl" -D "$pg_dir/data" -m immediate stop >/dev/null 2>&1; rm -rf "$pg_dir"; }
    stops+=(pg_stop)
  else
    echo "servers: PostgreSQL did not start; its tests will skip"
    cat "$pg_dir"/*.log 2>/dev/null | tail -n 20
  fi
fi
