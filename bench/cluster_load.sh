#!/usr/bin/env bash
# Keyed selic through nginx: one node on its own (today's single process)
# against three nodes sharing keys and usage in PostgreSQL and buckets in
# Redis, everything (nodes, nginx, PostgreSQL, Redis) on SERVER_CPUS, wrk on
# LOAD_CPUS. CPU µs per answer counts the nodes, PostgreSQL and Redis (nginx,
# the same in both runs, apart). Then the shared limit under 64 connections of
# one key at LIMIT_RATE a minute: the admitted requests (usage_log rows)
# against what one bucket admits in the run (rate + rate × seconds / 60) plus
# one per node. Settings as in lib.sh, and LIMIT_RATE=600.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key
LIMIT_RATE=${LIMIT_RATE:-600}
bench_build
bench_workdir
prepare_market_db "$work/first.log"

selic="/api/v1/market/selic?limit=30"
cluster() { taskset -c "$SERVER_CPUS" bash "$bench_root/scripts/cluster.sh" "$@" >/dev/null; }
# cluster.sh numbers the nodes' ports from NODE_PORT: take a run of free ones.
NODE_PORT=$(python3 - <<'PY'
import random, socket
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); return True
    except OSError:
        return False
    finally:
        s.close()
while True:
    base = random.randrange(20000, 32000, 8)
    if all(free(base + i) for i in range(5)):
        print(base); break
PY
)
PG_PORT=$((NODE_PORT + 3))
REDIS_PORT=$((NODE_PORT + 4))
export PG_PORT REDIS_PORT NODE_PORT NGINX_PORT HALVORIN_BIN API_KEY=$KEY DEMO_DATA= PG_FSYNC=on

# The pids whose CPU time counts: the nodes, the PostgreSQL server and its
# backends, Redis.
server_pids() {
  local f master
  for f in "$CLUSTER_DIR"/node*.pid "$CLUSTER_DIR/redis.pid"; do [ -f "$f" ] && cat "$f"; done
  if [ -f "$CLUSTER_DIR/pg/postmaster.pid" ]; then
    master=$(head -1 "$CLUSTER_DIR/pg/postmaster.pid")
    echo "$master" $(pgrep -P "$master" || true)
  fi
}
# Usage writes and bucket leases finish before the CPU time is read again.
settle() { sleep 1.5; }

start_cluster() {  # nodes shared
  export CLUSTER_DIR=$work/cluster-$1-$2 NODES=$1 SHARED=$2
  mkdir -p "$CLUSTER_DIR"
  chmod 755 "$CLUSTER_DIR"
  if [ "$2" = 1 ]; then
    # The key's rate goes up in PostgreSQL once the nodes made it.
    for n in $(seq "$1"); do mkdir -p "$CLUSTER_DIR/node$n"; cp "$DATABASE_PATH" "$CLUSTER_DIR/node$n/halvorin.db"; done
    cluster start
    pg "UPDATE api_keys SET rate_limit = 1000000000" >/dev/null
    sleep 1  # every node reads the kept key again
  else
    mkdir -p "$CLUSTER_DIR/node1"
    cp "$DATABASE_PATH" "$CLUSTER_DIR/node1/halvorin.db"
    cluster start
  fi
}
pg() { PGPASSWORD=$(cat "$CLUSTER_DIR/pg.password") psql -h 127.0.0.1 -p "$PG_PORT" -U halvorin -d halvorin -tAqc "$1"; }

print_header
start_cluster 1 0
run "one node, alone (through nginx)" "http://127.0.0.1:$NGINX_PORT$selic" "X-API-Key: $KEY"
one_rps=$LAST_RPS one_cpu=$LAST_CPU_US
cluster stop

start_cluster 3 1
run "three nodes, PostgreSQL + Redis (nginx)" "http://127.0.0.1:$NGINX_PORT$selic" "X-API-Key: $KEY"
three_rps=$LAST_RPS three_cpu=$LAST_CPU_US
echo "three nodes / one node: req/s $(ratio "$three_rps" "$one_rps") (goal >= 0.80), CPU µs/answer $(ratio "$three_cpu" "$one_cpu") (goal <= 1.30)"

# The limit: a fresh key at LIMIT_RATE, 64 connections for DURATION.
pg "UPDATE api_keys SET rate_limit = $LIMIT_RATE" >/dev/null
sleep 2  # the kept key read again; the leases taken at the old rate given back
before=$(pg "SELECT count(*) FROM usage_log")
start=$(date +%s.%N)
taskset -c "$LOAD_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"$DURATION" -H "X-API-Key: $KEY" \
  "http://127.0.0.1:$NGINX_PORT$selic" >"$work/limit.txt"
end=$(date +%s.%N)
sleep 1.5
admitted=$(($(pg "SELECT count(*) FROM usage_log") - before))
bound=$(python3 -c "import sys; r, s, e, n = map(float, sys.argv[1:]); print(int(r + r * (e - s) / 60 + n))" "$LIMIT_RATE" "$start" "$end" 3)
echo "limit $LIMIT_RATE/min, 64 connections, $(awk '/requests in/ {print $1}' "$work/limit.txt") requests: admitted $admitted, one bucket's bound + nodes $bound ($([ "$admitted" -le "$bound" ] && echo held || echo EXCEEDED))"
cluster stop
