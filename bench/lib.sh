#!/usr/bin/env bash
# Shared plumbing for the load benchmarks: a Release build, a scratch folder,
# the service and nginx pinned to SERVER_CPUS, and wrk on LOAD_CPUS.
# Source it from a script under bench/ after `set -euo pipefail`.
#
# Settings (environment): SERVER_CPUS=0-3 LOAD_CPUS=4-7 CONNS=64 DURATION=10s
# WRK_THREADS=4 SETTLE=0.5 BUILD_JOBS=6; PORT and NGINX_PORT (the service's and
# nginx's; free ports chosen at start when unset, so that benchmarks may run
# side by side); HALVORIN_BIN=path runs that binary instead of building one (to
# compare two builds).
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
WRK_THREADS=${WRK_THREADS:-4}
SETTLE=${SETTLE:-0.5}

# Prints n TCP ports of 127.0.0.1 that are free now, one per line, none of
# them among the other arguments.
free_ports() {  # n [taken...]
  python3 - "$@" <<'PY'
import socket, sys
n, taken = int(sys.argv[1]), set(sys.argv[2:])
held, ports = [], []
while len(ports) < n:  # all held at once, so they differ
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
    port = str(s.getsockname()[1])
    if port not in taken:
        ports.append(port)
print("\n".join(ports))
PY
}
[ -n "${PORT:-}" ] || PORT=$(free_ports 1 "${NGINX_PORT:-}")
[ -n "${NGINX_PORT:-}" ] || NGINX_PORT=$(free_ports 1 "$PORT")

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Builds build-release/halvorin (Release, no tests), unless HALVORIN_BIN is set.
bench_build() {
  if [ -n "${HALVORIN_BIN:-}" ]; then
    [ -x "$HALVORIN_BIN" ] || { echo "HALVORIN_BIN=$HALVORIN_BIN is not executable" >&2; return 1; }
    return 0
  fi
  cmake -S "$bench_root" -B "$bench_root/build-release" -DCMAKE_BUILD_TYPE=Release \
    -DHALVORIN_TESTS=OFF >/dev/null
  cmake --build "$bench_root/build-release" -j"${BUILD_JOBS:-6}" --target halvorin >/dev/null
  HALVORIN_BIN="$bench_root/build-release/halvorin"
}

# A scratch folder in $work, removed on exit with the processes started here.
bench_workdir() {
  work=$(mktemp -d)
  chmod 755 "$work"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "${svc_pid:-}" ] && kill "$svc_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}

wait_port() {  # port
  for _ in $(seq 1 600); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}

# Downloads url to file, with an optional "Name: value" header.
fetch() {  # url out [header]
  python3 - "$@" <<'PY'
import sys, urllib.request
url, out = sys.argv[1], sys.argv[2]
headers = dict([sys.argv[3].split(': ', 1)]) if len(sys.argv) > 3 else {}
open(out, "wb").write(urllib.request.urlopen(urllib.request.Request(url, headers=headers)).read())
PY
}

# One value from the database at $DATABASE_PATH (committing any change).
sql() {  # statement
  python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); r=c.execute(sys.argv[2]).fetchall(); c.commit(); print(r[0][0] if r else '')" "$DATABASE_PATH" "$1"
}

# Starts the service (environment as exported) pinned to SERVER_CPUS; log in $1.
start_service() {  # log
  PORT=$PORT taskset -c "$SERVER_CPUS" "$HALVORIN_BIN" >"$1" 2>&1 &
  svc_pid=$!
  wait_port "$PORT"
}
stop_service() {
  [ -n "${svc_pid:-}" ] || return 0
  kill "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
  svc_pid=
}

# The market benchmarks' database: exports the service's settings (upstreams
# unreachable, the platinum key $KEY), creates the schema and the key with one
# start, then fills three years of daily rows and raises the key's stored rate
# limit to 10^9, so every request is admitted and recorded.
prepare_market_db() {  # log of the first start
  export DATABASE_PATH="$work/bench.db" API_KEY=$KEY BCB_BASE_URL=http://127.0.0.1:1 \
    CVM_BASE_URL=http://127.0.0.1:1 NO_COLOR=1
  start_service "$1"
  stop_service
  python3 "$bench_root/bench/fill_market.py" "$DATABASE_PATH" 1095
  sql "UPDATE api_keys SET rate_limit = 1000000000" >/dev/null
}

# Starts nginx serving $work/static on NGINX_PORT, pinned to SERVER_CPUS with
# one worker per CPU.
start_nginx() {
  local ncpu
  ncpu=$(taskset -c "$SERVER_CPUS" nproc)
  find "$work/static" -type d -exec chmod 755 {} +
  find "$work/static" -type f -exec chmod 644 {} +
  cat >"$work/nginx.conf" <<CONF
worker_processes $ncpu;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/static;
  }
}
CONF
  taskset -c "$SERVER_CPUS" nginx -c "$work/nginx.conf" -p "$work"
  wait_port "$NGINX_PORT"
}
stop_nginx() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -f "$work/nginx.pid"
  sleep 0.2
}

print_header() {
  printf '%-48s %8s %12s %12s %10s %10s\n' target bytes requests/s "CPU µs/ans" p50 p99
}

# The processes serving `url`: nginx's master and workers for NGINX_PORT, the
# service otherwise.
server_pids() {  # url
  if [[ $1 == *":$NGINX_PORT/"* ]]; then
    local master
    master=$(cat "$work/nginx.pid")
    echo "$master" $(pgrep -P "$master" || true)
  else
    echo "$svc_pid"
  fi
}

# CPU time (user + system, all threads, in clock ticks) the processes have used.
cpu_ticks() {  # pid...
  local total=0 pid stat fields
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    read -ra fields <<<"${stat##*) }"  # after the command name: state is field 3
    total=$((total + fields[11] + fields[12]))  # utime (14) + stime (15)
  done
  echo "$total"
}

# After each run, before the server's CPU time is read again: by default
# SETTLE seconds, so that work the server defers (usage writes, the log
# writer) is counted. A script may redefine it.
settle() { sleep "$SETTLE"; }

# One wrk run; prints label, body bytes, requests/s, the server's CPU time per
# answer (its utime + stime from the start of the run to the end of `settle`,
# over the requests wrk completed), p50 and p99. Sets LAST_RPS, LAST_CPU_US,
# LAST_REQUESTS and LAST_END (when wrk finished) for the caller.
run() {  # label url [header...]
  local label=$1 url=$2 out pids before after
  pids=$(server_pids "$url")
  # shellcheck disable=SC2086  # a list of pids
  before=$(cpu_ticks $pids)
  local -a headers=()
  local h
  for h in "${@:3}"; do headers+=(-H "$h"); done  # any number of headers
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency \
    "${headers[@]}" "$url")
  LAST_END=$(date +%s.%N)
  LAST_REQUESTS=$(awk '/requests in/ {print $1}' <<<"$out")
  settle
  # shellcheck disable=SC2086
  after=$(cpu_ticks $pids)
  local p50 p99 bytes
  LAST_RPS=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  LAST_CPU_US=$(python3 -c "import sys; t, n, hz = map(float, sys.argv[1:]); print(f'{t / hz * 1e6 / n:.1f}' if n else '-')" \
    "$((after - before))" "${LAST_REQUESTS:-0}" "$(getconf CLK_TCK)")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  bytes=$(python3 -c "import urllib.request,sys; r=urllib.request.Request(sys.argv[1], headers=dict([sys.argv[2].split(': ',1)]) if len(sys.argv)>2 else {}); print(len(urllib.request.urlopen(r).read()))" "$url" ${3:+"$3"} 2>/dev/null || echo '-')
  printf '%-48s %8s %12s %12s %10s %10s\n' "$label" "$bytes" "$LAST_RPS" "$LAST_CPU_US" "$p50" "$p99"
  grep -q 'Non-2xx' <<<"$out" && printf '%-48s %s\n' "" "$(grep 'Non-2xx' <<<"$out")"
  return 0
}

# Prints a ratio a/b with two decimals.
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }
