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
# Usage: bench/load.sh   (settings: see bench/lib.sh)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key

bench_build
bench_workdir
export DATABASE_PATH="$work/bench.db" API_KEY=$KEY BCB_BASE_URL=http://127.0.0.1:1 \
  CVM_BASE_URL=http://127.0.0.1:1 NO_COLOR=1

# Schema and test key, then three years of rows and a huge stored rate limit.
start_service "$work/first.log"
stop_service
python3 "$bench_root/bench/fill_market.py" "$DATABASE_PATH" 1095
sql "UPDATE api_keys SET rate_limit = 1000000000" >/dev/null

start_service "$work/halvorin.log"
mkdir -p "$work/static"
fetch "http://127.0.0.1:$PORT/health" "$work/static/health.json"
fetch "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "$work/static/selic.json" "X-API-Key: $KEY"
fetch "http://127.0.0.1:$PORT/api/v1/market/overview" "$work/static/overview.json" "X-API-Key: $KEY"
start_nginx

print_header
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
