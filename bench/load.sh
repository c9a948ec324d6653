#!/usr/bin/env bash
# HTTP load benchmark: Halvorin against nginx serving the same bytes as static
# files, on the same cores, in the same run.
#
# Runs (wrk, keep-alive, CONNS connections each):
#   /health                              vs nginx /health.json
#   /api/v1/market/selic?limit=30 keyed  vs nginx /selic.json   (three years of daily rows)
#   /api/v1/market/overview keyed        vs nginx /overview.json
#   /api/v1/market/cdi?limit=30 anonymous (rate-limited: mostly 429 answers)
# The key is a platinum key whose stored rate limit is raised to 10^9, so the
# plan middleware admits and records every request. After the keyed runs it
# reports how long it took until every admitted keyed request was in usage_log.
#
# Usage: bench/load.sh   (env: SERVER_CPUS=0-3 LOAD_CPUS=4-7 CONNS=64 DURATION=10s)
set -euo pipefail
cd "$(dirname "$0")/.."
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
WRK_THREADS=${WRK_THREADS:-4}
PORT=${PORT:-18333}
NGINX_PORT=${NGINX_PORT:-18334}
KEY=bench-platinum-key

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DHALVORIN_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target halvorin >/dev/null

work=$(mktemp -d)
cleanup() {
  [ -n "${svc_pid:-}" ] && kill "$svc_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 200); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}
fetch() {
  python3 - "$@" <<'PY'
import sys, urllib.request
url, out = sys.argv[1], sys.argv[2]
req = urllib.request.Request(url, headers={"X-API-Key": sys.argv[3]} if len(sys.argv) > 3 else {})
open(out, "wb").write(urllib.request.urlopen(req).read())
PY
}
sql() { python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); r=c.execute(sys.argv[2]).fetchall(); c.commit(); print(r[0][0] if r else '')" "$work/bench.db" "$1"; }

export DATABASE_PATH="$work/bench.db" API_KEY=$KEY BCB_BASE_URL=http://127.0.0.1:1 \
  CVM_BASE_URL=http://127.0.0.1:1 NO_COLOR=1

# Schema and test key, then three years of rows and a huge stored rate limit.
PORT=$PORT build-release/halvorin >"$work/first.log" 2>&1 &
svc_pid=$!
wait_port "$PORT"
kill "$svc_pid"; wait "$svc_pid" || true
python3 bench/fill_market.py "$work/bench.db" 1095
sql "UPDATE api_keys SET rate_limit = 1000000000" >/dev/null

PORT=$PORT taskset -c "$SERVER_CPUS" build-release/halvorin >"$work/halvorin.log" 2>&1 &
svc_pid=$!
wait_port "$PORT"

mkdir -p "$work/static"
fetch "http://127.0.0.1:$PORT/health" "$work/static/health.json"
fetch "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "$work/static/selic.json" "$KEY"
fetch "http://127.0.0.1:$PORT/api/v1/market/overview" "$work/static/overview.json" "$KEY"
ncpu=$(taskset -c "$SERVER_CPUS" nproc)
chmod 755 "$work" "$work/static"
chmod 644 "$work/static/"*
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

printf '%-44s %8s %12s %10s %10s\n' target bytes requests/s p50 p99
run() {  # label url [header]
  local label=$1 url=$2 out
  if [ $# -gt 2 ]; then
    out=$(taskset -c "$LOAD_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency -H "$3" "$url")
  else
    out=$(taskset -c "$LOAD_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency "$url")
  fi
  local rps p50 p99 bytes
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  bytes=$(python3 -c "import urllib.request,sys; r=urllib.request.Request(sys.argv[1], headers=dict([sys.argv[2].split(': ',1)]) if len(sys.argv)>2 else {}); print(len(urllib.request.urlopen(r).read()))" "$url" ${3:+"$3"} 2>/dev/null || echo '-')
  printf '%-44s %8s %12s %10s %10s\n' "$label" "$bytes" "$rps" "$p50" "$p99"
  grep -q 'Non-2xx' <<<"$out" && printf '%-44s %s\n' "" "$(grep 'Non-2xx' <<<"$out")"
  return 0
}
run "halvorin /health" "http://127.0.0.1:$PORT/health"
run "nginx /health.json" "http://127.0.0.1:$NGINX_PORT/health.json"
run "halvorin /api/v1/market/selic?limit=30 (key)" "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "X-API-Key: $KEY"
run "nginx /selic.json" "http://127.0.0.1:$NGINX_PORT/selic.json"
run "halvorin /api/v1/market/overview (key)" "http://127.0.0.1:$PORT/api/v1/market/overview" "X-API-Key: $KEY"
run "nginx /overview.json" "http://127.0.0.1:$NGINX_PORT/overview.json"
loaded=$(date +%s.%N)
# Every keyed request on these two paths was admitted and must be recorded.
expected=$(grep -cE '\| GET \| /api/v1/market/(selic|overview) \|' "$work/halvorin.log" || true)
while :; do
  got=$(sql "SELECT COUNT(*) FROM usage_log")
  [ "$got" -ge "$expected" ] && break
  sleep 0.01
done
done_at=$(date +%s.%N)
printf 'usage_log: %s rows for %s keyed requests, complete %.3f s after the load ended\n' \
  "$got" "$expected" "$(python3 -c "print($done_at - $loaded)")"
run "halvorin /api/v1/market/cdi?limit=30 (anon)" "http://127.0.0.1:$PORT/api/v1/market/cdi?limit=30"
