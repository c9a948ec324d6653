#!/usr/bin/env bash
# An outside write lock under keyed load: three phases of PHASE seconds each
# (before, during, after), each running two wrk loads at once with CONNS/2
# connections: keyed /api/v1/market/selic?limit=30 and /health. During the
# middle phase another process (python's sqlite3) holds BEGIN IMMEDIATE on the
# store. Prints requests/s, p50 and p99 per phase and load, the during/before
# ratios against the goals (≥ 0.5×, p99 < 5 ms during the lock), then, after
# a SIGTERM, the key's counters, the usage_log rows and the reported losses
# against the keyed answers wrk counted (goal: counters equal to the answers,
# rows + losses equal to them).
#
# Usage: bench/lock_load.sh   (settings: see bench/lib.sh; PHASE=10 by default)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key
PHASE=${PHASE:-10}

bench_build
bench_workdir
prepare_market_db "$work/first.log"
start_service "$work/halvorin.log"
base="http://127.0.0.1:$PORT"
half=$((CONNS / 2))
threads=$(( WRK_THREADS > 1 ? WRK_THREADS / 2 : 1 ))

# Runs both loads for PHASE seconds; prints the phase's figures and sets
# KEYED_REQ (requests wrk completed on the keyed load).
phase() {  # name
  local keyed_out health_out
  keyed_out="$work/keyed.$1"
  health_out="$work/health.$1"
  taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$half" -d"${PHASE}s" --latency \
    -H "X-API-Key: $KEY" "$base/api/v1/market/selic?limit=30" >"$keyed_out" &
  local k=$!
  taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$half" -d"${PHASE}s" --latency "$base/health" \
    >"$health_out" &
  local h=$!
  wait "$k" "$h"
  for f in "$keyed_out" "$health_out"; do
    printf '%-8s %-8s %12s %10s %10s %s\n' "$1" "$(basename "$f" | cut -d. -f1)" \
      "$(awk '/Requests\/sec/ {print $2}' "$f")" "$(awk '$1=="50%" {print $2}' "$f")" \
      "$(awk '$1=="99%" {print $2}' "$f")" "$(grep -o 'Non-2xx.*' "$f" || true)"
  done
  KEYED_REQ=$(awk '/requests in/ {print $1}' "$keyed_out")
}

printf '%-8s %-8s %12s %10s %10s\n' phase load req/s p50 p99
phase before
before_keyed=$KEYED_REQ
python3 - "$DATABASE_PATH" "$PHASE" >"$work/lock.log" 2>&1 <<'PY' &
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
c.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]) + 0.5)
c.execute("ROLLBACK")
PY
lock_pid=$!
sleep 0.3
phase during
during_keyed=$KEYED_REQ
wait "$lock_pid"
phase after
after_keyed=$KEYED_REQ

rps() { awk '/Requests\/sec/ {print $2}' "$work/$1"; }
echo
for load in keyed health; do
  printf '%-8s during/before %s× (goal ≥ 0.5×), p99 during %s (goal < 5ms)\n' "$load" \
    "$(ratio "$(rps "$load.during")" "$(rps "$load.before")")" \
    "$(awk '$1=="99%" {print $2}' "$work/$load.during")"
done

answers=$((before_keyed + during_keyed + after_keyed))
kill -TERM "$svc_pid"
wait "$svc_pid" || true
svc_pid=
counted=$(python3 -c "import hashlib,sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print(c.execute('SELECT requests_today FROM api_keys WHERE key=?', (hashlib.sha256(sys.argv[2].encode()).hexdigest(),)).fetchone()[0])" "$DATABASE_PATH" "$KEY")
daily=$(sql "SELECT SUM(requests) FROM usage_daily")
rows=$(sql "SELECT COUNT(*) FROM usage_log")
lost=$( (grep -o 'msg="usage events lost" events=[0-9]*' "$work/halvorin.log" || true) |
  awk -F= '{s+=$NF} END {print s+0}')
echo "keyed answers (wrk): $answers"
echo "requests_today: $counted, usage_daily: $daily (goal: equal to the answers)"
echo "usage_log rows: $rows + reported lost: $lost = $((rows + lost)) (goal: equal to the answers)"
grep -E 'level=(ERROR|WARN)' "$work/halvorin.log" | cut -c1-200 | sort | uniq -c | head -5 || true
