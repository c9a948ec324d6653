#!/usr/bin/env bash
# Read scaling: Halvorin pinned to 1, 2, 4 and all of SERVER_CPUS (the server
# sizes its threads and its read pool from its affinity mask), nginx serving
# the same bytes as static files on the same cores in the same run, wrk on
# LOAD_CPUS.
#
# Per core count (wrk, keep-alive, CONNS connections):
#   /api/v1/market/selic?limit=30 with the platinum load key  vs nginx /selic.json
#   /api/v1/market/overview with the same key                 vs nginx /overview.json
# on three years of daily rows. The key's stored rate limit is raised to 10^9,
# so every request is admitted and its usage recorded (the writer commits
# usage batches throughout the run).
#
# Usage: bench/scaling.sh   (env: SERVER_CPUS=0-7 LOAD_CPUS=8-14 CONNS=64 DURATION=10s
#                             WRK_THREADS=6 STEPS="1 2 4 all")
set -euo pipefail
cd "$(dirname "$0")/.."
SERVER_CPUS=${SERVER_CPUS:-0-7}
LOAD_CPUS=${LOAD_CPUS:-8-14}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
WRK_THREADS=${WRK_THREADS:-6}
STEPS=${STEPS:-1 2 4 all}
PORT=${PORT:-18343}
NGINX_PORT=${NGINX_PORT:-18344}
KEY=bench-platinum-key

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DHALVORIN_TESTS=OFF >/dev/null
cmake --build build-release -j6 --target halvorin >/dev/null

work=$(mktemp -d)
svc_pid=
stop_all() {
  if [ -n "$svc_pid" ]; then
    kill "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || true
    svc_pid=
  fi
  if [ -f "$work/nginx.pid" ]; then
    kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    for _ in $(seq 1 100); do [ -f "$work/nginx.pid" ] || break; sleep 0.05; done
  fi
}
cleanup() {
  stop_all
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

# The first N CPUs of SERVER_CPUS as a taskset list.
all_cpus=$(python3 - "$SERVER_CPUS" <<'PY'
import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
print(" ".join(map(str, cpus)))
PY
)
first_cpus() { tr ' ' '\n' <<<"$all_cpus" | head -n "$1" | paste -sd, -; }
ncpu_all=$(wc -w <<<"$all_cpus")

export DATABASE_PATH="$work/bench.db" API_KEY=$KEY BCB_BASE_URL=http://127.0.0.1:1 \
  CVM_BASE_URL=http://127.0.0.1:1 NO_COLOR=1

# Schema and test key, then three years of rows and a huge stored rate limit.
PORT=$PORT build-release/halvorin >"$work/first.log" 2>&1 &
svc_pid=$!
wait_port "$PORT"
mkdir -p "$work/static"
fetch "http://127.0.0.1:$PORT/health" "$work/static/health.json"
stop_all
python3 bench/fill_market.py "$work/bench.db" 1095
sql "UPDATE api_keys SET rate_limit = 1000000000" >/dev/null
chmod 755 "$work" "$work/static"

start_pair() {  # cpu-list
  local cpus=$1 n
  n=$(tr ',' '\n' <<<"$cpus" | wc -l)
  PORT=$PORT taskset -c "$cpus" build-release/halvorin >>"$work/halvorin.log" 2>&1 &
  svc_pid=$!
  wait_port "$PORT"
  if [ ! -f "$work/static/selic.json" ]; then
    fetch "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "$work/static/selic.json" "$KEY"
    fetch "http://127.0.0.1:$PORT/api/v1/market/overview" "$work/static/overview.json" "$KEY"
    chmod 644 "$work/static/"*
  fi
  cat >"$work/nginx.conf" <<CONF
worker_processes $n;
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
  taskset -c "$cpus" nginx -c "$work/nginx.conf" -p "$work"
  wait_port "$NGINX_PORT"
}

# Prints "requests/s p50 p99" of one wrk run.
measure() {  # url [header]
  local out
  if [ $# -gt 1 ]; then
    out=$(taskset -c "$LOAD_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency -H "$2" "$1")
  else
    out=$(taskset -c "$LOAD_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" --latency "$1")
  fi
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "non-2xx answers: $(grep 'Non-2xx' <<<"$out")" >&2
  fi
  printf '%s %s %s\n' "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="50%" {print $2}' <<<"$out")" "$(awk '$1=="99%" {print $2}' <<<"$out")"
}

printf '%-5s %-40s %12s %9s %9s %8s\n' cpus target requests/s p50 p99 "vs nginx"
declare -A selic_rate
for step in $STEPS; do
  n=$step
  [ "$n" = all ] && n=$ncpu_all
  [ "$n" -gt "$ncpu_all" ] && continue
  cpus=$(first_cpus "$n")
  start_pair "$cpus"
  read -r s_rps s_p50 s_p99 < <(measure "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "X-API-Key: $KEY")
  read -r ns_rps ns_p50 ns_p99 < <(measure "http://127.0.0.1:$NGINX_PORT/selic.json")
  read -r o_rps o_p50 o_p99 < <(measure "http://127.0.0.1:$PORT/api/v1/market/overview" "X-API-Key: $KEY")
  read -r no_rps no_p50 no_p99 < <(measure "http://127.0.0.1:$NGINX_PORT/overview.json")
  stop_all
  selic_rate[$n]=$s_rps
  ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
  printf '%-5s %-40s %12s %9s %9s %8s\n' "$n" "selic?limit=30 (key)" "$s_rps" "$s_p50" "$s_p99" "$(ratio "$s_rps" "$ns_rps")"
  printf '%-5s %-40s %12s %9s %9s %8s\n' "$n" "nginx /selic.json" "$ns_rps" "$ns_p50" "$ns_p99" ""
  printf '%-5s %-40s %12s %9s %9s %8s\n' "$n" "overview (key)" "$o_rps" "$o_p50" "$o_p99" "$(ratio "$o_rps" "$no_rps")"
  printf '%-5s %-40s %12s %9s %9s %8s\n' "$n" "nginx /overview.json" "$no_rps" "$no_p50" "$no_p99" ""
  printf '%-5s %-40s %12s\n' "$n" "overview / selic" "$(ratio "$o_rps" "$s_rps")"
done
base=${selic_rate[1]:-}
if [ -n "$base" ]; then
  for n in "${!selic_rate[@]}"; do
    printf 'selic keyed, %s cpus: %.2fx the 1-cpu rate (linear: %sx)\n' "$n" \
      "$(python3 -c "print(${selic_rate[$n]}/$base)")" "$n"
  done | sort -t, -k1 -n
fi
# Every keyed request of the runs was admitted; the recorder must have kept up.
expected=$(grep -cE '\| GET \| /api/v1/market/(selic|overview) \|' "$work/halvorin.log" || true)
got=$(sql "SELECT COUNT(*) FROM usage_log")
printf 'usage_log: %s rows for %s keyed requests (each server stopped with SIGTERM)\n' "$got" "$expected"
