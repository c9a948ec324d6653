#!/usr/bin/env bash
# A local cluster on 127.0.0.1: PostgreSQL 15 (keys and usage) and Redis
# (token buckets) on data directories of their own, three nodes on their own
# ports and SQLite files, and nginx balancing across them.
#
#   scripts/cluster.sh start | stop | status
#   scripts/cluster.sh pg-stop | pg-start | redis-stop | redis-start
#   scripts/cluster.sh node-kill N | node-start N     (N = 1..NODES)
#
# Settings (environment): CLUSTER_DIR (default cluster/ in the repository),
# HALVORIN_BIN (default build/halvorin), NODES=3, PG_PORT=25432,
# REDIS_PORT=26379, NODE_PORT=3341 (the first node's; the others follow),
# NGINX_PORT=3340, DEMO_DATA (default tests/testdata; set it empty to sync the
# nodes from the sources), API_KEY (a platinum test key for every node),
# NODE_ENV (more settings for the nodes, "NAME=value ..."), NODE_CPUS (taskset
# CPU lists for the nodes, one for all or one per node: "0-1 2 3"), PG_FSYNC=on, SHARED=1 (0: nodes on their own,
# without PostgreSQL and Redis, as one process is today: a baseline). The ports sit below the ephemeral range, so
# that no outgoing connection holds them when a server starts again.
# PostgreSQL refuses to run as root: started by root, it runs as `nobody`.
# Both servers get a random password, kept in CLUSTER_DIR (mode 600).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${CLUSTER_DIR:-$root/cluster}
bin=${HALVORIN_BIN:-$root/build/halvorin}
nodes=${NODES:-3}
pg_port=${PG_PORT:-25432}
redis_port=${REDIS_PORT:-26379}
node_port=${NODE_PORT:-3341}
nginx_port=${NGINX_PORT:-3340}
demo=${DEMO_DATA-$root/tests/testdata}
pgbin=/usr/lib/postgresql/15/bin

# Runs a command as the PostgreSQL owner: nobody when we are root.
as_pg() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

secret() {  # file: a random password, made once
  [ -s "$1" ] || { head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$1"; chmod 600 "$1"; }
  cat "$1"
}

alive() { [ -f "$1" ] && kill -0 "$(head -1 "$1")" 2>/dev/null; }

pg_start() {
  mkdir -p "$dir"
  local pw
  pw=$(secret "$dir/pg.password")
  if [ ! -f "$dir/pg/PG_VERSION" ]; then
    mkdir -p "$dir/pg" "$dir/pgsock"
    printf '%s\n' "$pw" >"$dir/pg.pwfile"
    [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir/pg" "$dir/pgsock" "$dir/pg.pwfile"
    chmod 700 "$dir/pg"
    as_pg "$pgbin/initdb" -D "$dir/pg" -U halvorin --pwfile="$dir/pg.pwfile" \
      --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 >"$dir/initdb.log"
    rm -f "$dir/pg.pwfile"
  fi
  [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir/pgsock"
  if ! as_pg "$pgbin/pg_ctl" -D "$dir/pg" status >/dev/null 2>&1; then
    touch "$dir/pg.log"
    [ "$(id -u)" = 0 ] && chown nobody:nogroup "$dir/pg.log"
    as_pg "$pgbin/pg_ctl" -D "$dir/pg" -l "$dir/pg.log" -w -t 30 \
      -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $dir/pgsock -c fsync=${PG_FSYNC:-on} -c max_connections=200" \
      start >/dev/null
  fi
  PGPASSWORD=$pw psql -h 127.0.0.1 -p "$pg_port" -U halvorin -d postgres -tAc \
    "SELECT 1 FROM pg_database WHERE datname = 'halvorin'" | grep -q 1 ||
    PGPASSWORD=$pw psql -h 127.0.0.1 -p "$pg_port" -U halvorin -d postgres -qc \
      "CREATE DATABASE halvorin" >/dev/null
}

pg_stop() {
  [ -f "$dir/pg/PG_VERSION" ] || return 0
  as_pg "$pgbin/pg_ctl" -D "$dir/pg" -m fast -w stop >/dev/null 2>&1 || true
}

redis_start() {
  mkdir -p "$dir/redis"
  local pw
  pw=$(secret "$dir/redis.password")
  alive "$dir/redis.pid" && return 0
  cat >"$dir/redis.conf" <<EOF
bind 127.0.0.1
port $redis_port
requirepass $pw
dir $dir/redis
pidfile $dir/redis.pid
logfile $dir/redis.log
daemonize yes
save ""
appendonly no
EOF
  chmod 600 "$dir/redis.conf"
  redis-server "$dir/redis.conf"
  for _ in $(seq 50); do
    REDISCLI_AUTH=$pw redis-cli -p "$redis_port" ping 2>/dev/null | grep -q PONG && return 0
    sleep 0.1
  done
  echo "redis did not start (see $dir/redis.log)" >&2
  return 1
}

redis_stop() {
  alive "$dir/redis.pid" || return 0
  local pid
  pid=$(cat "$dir/redis.pid")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

keys_url() { echo "postgresql://halvorin:$(cat "$dir/pg.password")@127.0.0.1:$pg_port/halvorin"; }
redis_url() { echo "redis://:$(cat "$dir/redis.password")@127.0.0.1:$redis_port/0"; }

node_start() {  # n
  local n=$1 port=$((node_port + $1 - 1))
  alive "$dir/node$n.pid" && return 0
  mkdir -p "$dir/node$n"
  local pin=()
  if [ -n "${NODE_CPUS:-}" ]; then
    local lists
    read -ra lists <<<"$NODE_CPUS"
    pin=(taskset -c "${lists[$(((n - 1) % ${#lists[@]}))]}")
  fi
  # shellcheck disable=SC2086
  local shared=()
  [ "${SHARED:-1}" = 1 ] &&
    shared=(KEYS_DATABASE_URL="$(keys_url)" BUCKETS_REDIS_URL="$(redis_url)" CLUSTER_NODES="$nodes")
  env PORT="$port" DATABASE_PATH="$dir/node$n/halvorin.db" "${shared[@]}" TRUSTED_PROXIES=127.0.0.1 \
    DEMO_DATA="$demo" API_KEY="${API_KEY:-}" ${NODE_ENV:-} \
    setsid "${pin[@]}" "$bin" >"$dir/node$n.log" 2>&1 </dev/null &
  echo $! >"$dir/node$n.pid"
  for _ in $(seq 300); do
    curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && return 0
    alive "$dir/node$n.pid" || break
    sleep 0.1
  done
  echo "node $n did not start (see $dir/node$n.log)" >&2
  return 1
}

node_stop() {  # n [signal]
  alive "$dir/node$1.pid" || return 0
  local pid
  pid=$(cat "$dir/node$1.pid")
  kill -"${2:-TERM}" "$pid" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$dir/node$1.pid"
}

nginx_start() {
  alive "$dir/nginx.pid" && return 0
  mkdir -p "$dir/nginx"
  local servers="" n
  for n in $(seq "$nodes"); do servers+="    server 127.0.0.1:$((node_port + n - 1));"$'\n'; done
  cat >"$dir/nginx.conf" <<EOF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/nginx/body;
  proxy_temp_path $dir/nginx/proxy;
  fastcgi_temp_path $dir/nginx/fastcgi;
  uwsgi_temp_path $dir/nginx/uwsgi;
  scgi_temp_path $dir/nginx/scgi;
  upstream halvorin {
    least_conn;
$servers    keepalive 128;
  }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://halvorin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_next_upstream error timeout;
    }
  }
}
EOF
  nginx -c "$dir/nginx.conf" -e "$dir/nginx/error.log"
}

nginx_stop() {
  alive "$dir/nginx.pid" || return 0
  local pid
  pid=$(cat "$dir/nginx.pid")
  kill "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

status() {
  local n up=0
  if [ "${SHARED:-1}" != 1 ]; then
    :
  elif as_pg "$pgbin/pg_isready" -q -h 127.0.0.1 -p "$pg_port"; then
    echo "postgresql  up    127.0.0.1:$pg_port"
  else
    echo "postgresql  down"
    up=1
  fi
  if [ "${SHARED:-1}" != 1 ]; then
    :
  elif alive "$dir/redis.pid"; then
    echo "redis       up    127.0.0.1:$redis_port"
  else
    echo "redis       down"
    up=1
  fi
  for n in $(seq "$nodes"); do
    if alive "$dir/node$n.pid"; then
      echo "node $n      up    127.0.0.1:$((node_port + n - 1))"
    else
      echo "node $n      down"
      up=1
    fi
  done
  if alive "$dir/nginx.pid"; then echo "nginx       up    127.0.0.1:$nginx_port"; else echo "nginx       down"; up=1; fi
  return $up
}

case "${1:-}" in
  start)
    [ -x "$bin" ] || { echo "no service binary at $bin (build first)" >&2; exit 1; }
    if [ "${SHARED:-1}" = 1 ]; then
      pg_start
      redis_start
    fi
    for n in $(seq "$nodes"); do node_start "$n"; done
    nginx_start
    status
    ;;
  stop)
    nginx_stop
    for n in $(seq "$nodes"); do node_stop "$n"; done
    redis_stop
    pg_stop
    ;;
  status) status ;;
  pg-stop) pg_stop ;;
  pg-start) pg_start ;;
  redis-stop) redis_stop ;;
  redis-start) redis_start ;;
  node-kill) node_stop "$2" KILL ;;
  node-start) node_start "$2" ;;
  keys-url) keys_url ;;
  *)
    echo "usage: $0 start|stop|status|pg-stop|pg-start|redis-stop|redis-start|node-kill N|node-start N|keys-url" >&2
    exit 2
    ;;
esac
