# Sourced by scripts/test: starts nginx on loopback for the HTTP client tests,
# with its own configuration, root and temporary folders, in front of a small
# python3 peer (tests/net/http_echo.py) that echoes requests. Exports
# TAVRIK_HTTP_PORT (nginx), TAVRIK_HTTP_ECHO_PORT and TAVRIK_HTTP_ROOT (the served
# folder, where tests may place files). Skipped when nginx is absent.
ngx_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ]; then
  ngx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  ngx_dir=$(mktemp -d /tmp/tavrik-nginx.XXXXXX)
  chmod 755 "$ngx_dir"
  ngx_port=$(free_port)
  ngx_echo_port=$(free_port)
  mkdir -p "$ngx_dir/www/gz" "$ngx_dir/tmp"
  chmod 777 "$ngx_dir/tmp"
  printf 'Hello, world\n' >"$ngx_dir/www/hello.txt"
  python3 -c 'import sys
sys.stdout.write("".join("line %05d of the compressed file\n" % i for i in range(3000)))' >"$ngx_dir/www/gz/big.txt"
  gzip -9 -k "$ngx_dir/www/gz/big.txt"
  chmod -R a+rX "$ngx_dir/www"
  cat >"$ngx_dir/nginx.conf" <<NGINX
worker_processes 1;
pid $ngx_dir/nginx.pid;
error_log $ngx_dir/error.log warn;
events { worker_connections 64; }
http {
  access_log $ngx_dir/access.log;
  client_body_temp_path $ngx_dir/tmp/body;
  proxy_temp_path $ngx_dir/tmp/proxy;
  fastcgi_temp_path $ngx_dir/tmp/fastcgi;
  uwsgi_temp_path $ngx_dir/tmp/uwsgi;
  scgi_temp_path $ngx_dir/tmp/scgi;
  types { text/plain txt; text/html html; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$ngx_port;
    root $ngx_dir/www;
    client_max_body_size 20m;
    location /gz/ { gzip_static on; }
    location = /redir { return 302 /hello.txt; }
    location = /redir-abs { return 302 http://127.0.0.1:$ngx_port/hello.txt; }
    location = /loop { return 302 /loop; }
    location = /post-redir { return 307 /py/echo/redirected; }
    location /py/ {
      proxy_pass http://127.0.0.1:$ngx_echo_port;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_buffer_size 16k;
      proxy_buffers 4 16k;
      proxy_busy_buffers_size 16k;
    }
  }
}
NGINX
  python3 "$ngx_src/tests/net/http_echo.py" "$ngx_echo_port" >"$ngx_dir/echo.log" 2>&1 &
  ngx_echo_pid=$!
  ngx_ready() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
  if "$ngx_bin" -p "$ngx_dir" -c "$ngx_dir/nginx.conf" -e "$ngx_dir/error.log" >/dev/null 2>&1; then
    for _ in $(seq 50); do ngx_ready "$ngx_port" && ngx_ready "$ngx_echo_port" && break; sleep 0.1; done
    export TAVRIK_HTTP_PORT=$ngx_port TAVRIK_HTTP_ECHO_PORT=$ngx_echo_port TAVRIK_HTTP_ROOT=$ngx_dir/www
    echo "servers: nginx on 127.0.0.1:$ngx_port (echo peer on $ngx_echo_port)"
    ngx_stop() {
      "$ngx_bin" -p "$ngx_dir" -c "$ngx_dir/nginx.conf" -e "$ngx_dir/error.log" -s stop >/dev/null 2>&1
      kill "$ngx_echo_pid" 2>/dev/null
      wait "$ngx_echo_pid" 2>/dev/null
      rm -rf "$ngx_dir"
    }
    stops+=(ngx_stop)
  else
    echo "servers: nginx did not start; its tests will skip"
    tail -n 20 "$ngx_dir/error.log" 2>/dev/null
    kill "$ngx_echo_pid" 2>/dev/null
    rm -rf "$ngx_dir"
  fi
fi
