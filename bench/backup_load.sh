#!/usr/bin/env bash
# An online backup of a 1 GB database under keyed load: the market database
# padded to SIZE_MB with a table of blobs, the keyed selic list under wrk
# for DURATION, once without a backup and once with `halvorin backup` run
# back to back for the whole run (pinned to the service's cores, as on one
# server), so the second run's latencies all fall during a backup. Reports
# each backup's duration and the p99 of both runs (goal during backups:
# < 5 ms).
#
# Usage: bench/backup_load.sh   (SIZE_MB=1024 DURATION=20s; see bench/lib.sh)
set -euo pipefail
DURATION=${DURATION:-20s}
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key
SIZE_MB=${SIZE_MB:-1024}

bench_build
bench_workdir
prepare_market_db "$work/first.log"
python3 - "$DATABASE_PATH" "$SIZE_MB" <<'PY'
import os, sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("CREATE TABLE IF NOT EXISTS bench_padding (id INTEGER PRIMARY KEY, data BLOB)")
blob = os.urandom(1 << 20)
for i in range(int(sys.argv[2])):
    con.execute("INSERT INTO bench_padding (data) VALUES (?)", (blob[i % 7:] + blob[:i % 7],))
con.commit()
PY
printf 'database: %s MB\n' "$(( $(stat -c %s "$DATABASE_PATH") / 1048576 ))"
URL="http://127.0.0.1:$PORT/api/v1/market/selic?limit=30"

start_service "$work/halvorin.log"
echo "server CPUs $SERVER_CPUS (and the backup), wrk CPUs $LOAD_CPUS, $CONNS connections, $DURATION per run"
print_header
# At CONNS connections and at PROBE_CONNS (a light load, whose tail is the
# backup's doing rather than its own queueing).
PROBE_CONNS=${PROBE_CONNS:-8}
run "no backup: selic?limit=30 (key)" "$URL" "X-API-Key: $KEY"
CONNS=$PROBE_CONNS run "no backup, $PROBE_CONNS conns" "$URL" "X-API-Key: $KEY"

# Backups back to back until the file $work/backing-up is removed.
backups() {
  local n=0
  while [ -f "$work/backing-up" ]; do
    n=$((n + 1))
    local start end
    start=$(date +%s.%N)
    if taskset -c "$SERVER_CPUS" "$HALVORIN_BIN" backup "$work/copy.db" >>"$work/backup.log" 2>&1; then
      end=$(date +%s.%N)
      python3 -c "import sys; print(f'backup {sys.argv[1]}: {float(sys.argv[3]) - float(sys.argv[2]):.2f} s, whole')" "$n" "$start" "$end" >>"$work/backups.txt"
    else
      echo "backup $n: FAILED" >>"$work/backups.txt"
    fi
  done
}
touch "$work/backing-up"
backups &
backups_pid=$!
sleep 0.5  # the first backup under way before the load starts
run "during backups: selic?limit=30 (key)" "$URL" "X-API-Key: $KEY"
CONNS=$PROBE_CONNS run "during backups, $PROBE_CONNS conns" "$URL" "X-API-Key: $KEY"
rm -f "$work/backing-up"
wait "$backups_pid" || true
cat "$work/backups.txt"
grep 'backup complete' "$work/backup.log" | tail -1
python3 - "$work/copy.db" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
print("last copy: integrity", c.execute("PRAGMA integrity_check").fetchone()[0],
      "|", c.execute("SELECT count(*) FROM bench_padding").fetchone()[0], "padding rows")
PY
