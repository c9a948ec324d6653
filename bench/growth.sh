#!/usr/bin/env bash
# Growth benchmark: what pages not kept yet cost as the data grows, the start-up
# time of a large file, and the keyed lists and search beside nginx.
#
# Two databases, built once by bench/growth_db.py into GROWTH_DIR and copied for
# each run: "small" (30,000 filings, an empty usage log) and "large" (300,000
# filings, LARGE_LOG_ROWS usage-log rows, 50,000,000 by default), both with
# 2,600 companies and three years of market rows. They are written without the
# store's indexes, so the first start of each run builds them.
#
# For each: the time from the process start until /health answers, on the first
# start (indexes built) and on the second; then the median server time (the
# access log's latency) of 20 requests of each kind, every one a page nobody
# asked for before: /api/v1/filings at new offsets, at deep offsets (5,000·k),
# with new category and date filters, one company's filings for 20 companies,
# and /api/v1/plans/usage. On the large one, wrk against the service and nginx
# serving the same bytes on the same cores: keyed selic, keyed company list,
# keyed company search.
#
# Usage: bench/growth.sh   (settings: see bench/lib.sh; GROWTH_DIR, LARGE_LOG_ROWS)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KEY=bench-growth-key
GROWTH_DIR=${GROWTH_DIR:-$bench_root/build-release/growth}
LARGE_LOG_ROWS=${LARGE_LOG_ROWS:-50000000}

bench_build
bench_workdir
mkdir -p "$GROWTH_DIR"
export API_KEY=$KEY BCB_BASE_URL=http://127.0.0.1:1 CVM_BASE_URL=http://127.0.0.1:1 NO_COLOR=1

# Builds $GROWTH_DIR/<name>.db unless it is there.
make_db() {  # name filings log_rows
  local db="$GROWTH_DIR/$1-$2-$3.db"
  [ -f "$db" ] && { echo "$db"; return; }
  DATABASE_PATH="$db.tmp" start_service "$work/schema.log" >&2
  stop_service
  python3 "$bench_root/bench/growth_db.py" "$db.tmp" "$2" "$3" >&2
  python3 "$bench_root/bench/fill_market.py" "$db.tmp" 1095
  DATABASE_PATH="$db.tmp" sql "UPDATE api_keys SET rate_limit = 1000000000" >/dev/null
  mv "$db.tmp" "$db"
  echo "$db"
}

# Starts the service and sets STARTED to the seconds from its start until
# /health answers 200.
timed_start() {  # log
  local t0 t1
  t0=$(date +%s.%N)
  PORT=$PORT taskset -c "$SERVER_CPUS" "$HALVORIN_BIN" >"$1" 2>&1 &
  svc_pid=$!
  until curl -fs "http://127.0.0.1:$PORT/health" >/dev/null 2>&1; do
    kill -0 "$svc_pid" 2>/dev/null || { echo "the service ended; see $1" >&2; return 1; }
    sleep 0.01
  done
  t1=$(date +%s.%N)
  STARTED=$(python3 -c "print(f'{$t1 - $t0:.2f}')")
}

# Sends the requests of one kind on one keep-alive connection, then prints the
# median of their access-log latencies (and the slowest).
probe() {  # label log target...
  local label=$1 log=$2
  shift 2
  local before
  before=$(wc -l <"$log")
  python3 - "$PORT" "$KEY" "$@" <<'PY'
import http.client, sys
port, key, targets = sys.argv[1], sys.argv[2], sys.argv[3:]
c = http.client.HTTPConnection("127.0.0.1", int(port))
for t in targets:
    c.request("GET", t, headers={"X-API-Key": key})
    r = c.getresponse()
    r.read()
    assert r.status == 200, (t, r.status)
PY
  sleep 0.4  # the log writer's batch
  tail -n +"$((before + 1))" "$log" | python3 -c '
import re, statistics, sys
scale = {"ns": 1e-6, "µs": 1e-3, "us": 1e-3, "ms": 1.0, "s": 1e3}
ms = []
for line in sys.stdin:
    parts = [p.strip() for p in line.split("|")]
    if len(parts) < 6 or parts[4] != "GET":
        continue
    m = re.fullmatch(r"([0-9.]+)(ns|µs|us|ms|s)", parts[2])
    if m:
        ms.append(float(m.group(1)) * scale[m.group(2)])
label = sys.argv[1]
print(f"  {label:44s} median {statistics.median(ms):8.3f} ms   max {max(ms):8.3f} ms   ({len(ms)} requests)")
' "$label"
}

measure() {  # name filings log_rows
  local name=$1 filings=$2 db
  db=$(make_db "$@")
  echo "== $name: $filings filings, $3 usage-log rows ($(du -h "$db" | cut -f1))"
  cp "$db" "$work/bench.db"
  export DATABASE_PATH="$work/bench.db"
  timed_start "$work/$name-first.log"
  echo "  start until /health, first (builds the indexes): $STARTED s"
  stop_service
  timed_start "$work/$name.log"
  echo "  start until /health, second:                      $STARTED s"
  local log=$work/$name.log targets=() k
  local pages=$((filings / 20))
  for k in $(python3 -c "import random; r=random.Random(1); print(*r.sample(range(1, $pages), 20))"); do
    targets+=("/api/v1/filings?limit=20&offset=$((20 * k))")
  done
  probe "filings, new offsets" "$log" "${targets[@]}"
  targets=()
  for k in $(seq 1 20); do targets+=("/api/v1/filings?limit=20&offset=$((5000 * k))"); done
  probe "filings, deep offsets (5,000·k)" "$log" "${targets[@]}"
  mapfile -t targets < <(python3 - "$filings" <<'PY'
import datetime, random, sys, urllib.parse
cats = ["Fato Relevante", "Comunicado ao Mercado", "Aviso aos Acionistas", "Assembleia"]
years = max(1, int(sys.argv[1]) // 30000)
r = random.Random(2)
for i in range(20):
    start = datetime.date(2026, 12, 31) - datetime.timedelta(days=r.randrange(365 * years))
    q = {"category": cats[i % 4], "from": start.isoformat(),
         "to": (start + datetime.timedelta(days=90)).isoformat(), "limit": 20}
    print("/api/v1/filings?" + urllib.parse.urlencode(q))
PY
)
  probe "filings, category + from + to (new filters)" "$log" "${targets[@]}"
  targets=()
  for k in $(python3 -c "import random; r=random.Random(3); print(*r.sample(range(1, 2601), 20))"); do
    targets+=("/api/v1/companies/$k/filings")
  done
  probe "companies/{id}/filings, new companies" "$log" "${targets[@]}"
  targets=()
  for k in $(seq 1 20); do targets+=("/api/v1/plans/usage"); done
  probe "plans/usage" "$log" "${targets[@]}"
}

measure small 30000 0
stop_service
measure large 300000 "$LARGE_LOG_ROWS"

# Side by side with nginx, on the large database.
mkdir -p "$work/static"
declare -A targets=(
  [selic]="/api/v1/market/selic?limit=30"
  [companies]="/api/v1/companies?limit=20&offset=100"
  [companies_search]="/api/v1/companies/search?q=banco"
)
order=(selic companies companies_search)
for name in "${order[@]}"; do
  fetch "http://127.0.0.1:$PORT${targets[$name]}" "$work/static/$name.json" "X-API-Key: $KEY"
done
start_nginx
echo
print_header
for name in "${order[@]}"; do
  run "halvorin ${targets[$name]}" "http://127.0.0.1:$PORT${targets[$name]}" "X-API-Key: $KEY"
  rps=$LAST_RPS cpu=$LAST_CPU_US
  run "nginx /$name.json" "http://127.0.0.1:$NGINX_PORT/$name.json"
  printf '%-48s %s req/s, %s CPU per answer\n' "  halvorin / nginx" "$(ratio "$rps" "$LAST_RPS")" \
    "$(ratio "$cpu" "$LAST_CPU_US")"
done
stop_service
stop_nginx
