# Sourced by scripts/test: starts a MariaDB server on loopback for the driver
# tests and exports TAVRIK_MYSQL_*. Skipped when MariaDB is absent.
if command -v mariadb-install-db >/dev/null 2>&1 && command -v mariadbd >/dev/null 2>&1; then
  my_dir=$(mktemp -d /tmp/tavrik-my.XXXXXX)
  my_port=$(free_port)
  my_user=$(id -un)
  if mariadb-install-db --no-defaults --datadir="$my_dir/data" --user="$my_user" \
       --auth-root-authentication-method=normal --skip-test-db >"$my_dir/install.log" 2>&1; then
    mariadbd --no-defaults --datadir="$my_dir/data" --socket="$my_dir/sock" --port="$my_port" \
      --bind-address=127.0.0.1 --user="$my_user" --pid-file="$my_dir/pid" \
      --skip-name-resolve --innodb-buffer-pool-size=32M --log-error="$my_dir/server.log" \
      >"$my_dir/stdout.log" 2>&1 &
    my_pid=$!
    for _ in $(seq 1 120); do
      mariadb --no-defaults -S "$my_dir/sock" -u root -e "SELECT 1" >/dev/null 2>&1 && break
      sleep 0.5
    done
    if mariadb --no-defaults -S "$my_dir/sock" -u root -e \
        "CREATE DATABASE tavrik; CREATE USER 'tavrik'@'127.0.0.1' IDENTIFIED BY 'tavrik'; GRANT ALL ON *.* TO 'tavrik'@'127.0.0.1';" \
        >/dev/null 2>&1; then
      export TAVRIK_MYSQL_HOST=127.0.0.1 TAVRIK_MYSQL_PORT=$my_port TAVRIK_MYSQL_DB=tavrik
      export TAVRIK_MYSQL_USER=tavrik TAVRIK_MYSQL_PASSWORD=tavrik
      echo "servers: MariaDB on 127.0.0.1:$my_port"
    else
      echo "servers: MariaDB did not start; its tests will skip"
      tail -n 20 "$my_dir/server.log" 2>/dev/null
    fi
    my_stop() { kill "$my_pid" 2>/dev/null; wait "$my_pid" 2>/dev/null; rm -rf "$my_dir"; }
    stops+=(my_stop)
  else
    echo "servers: mariadb-install-db failed; MariaDB tests will skip"
    tail -n 20 "$my_dir/install.log"
  fi
fi
