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
# Each run shows requests/s and the server's CPU time per answer; the end
# compares the service with nginx against the goals (/health: at most 1.5×
# nginx's CPU per answer and at least 0.6× its requests/s; keyed selic: at
# most 3× its CPU per answer).
#
# Usage: bench/load.sh   (settings: see bench/lib.sh)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key

bench_build
bench_workdir
prepare_market_db "$work/first.log"

start_service "$work/halvorin.log"
mkdir -p "$work/static"
fetch "http://127.0.0.1:$PORT/health" "$work/static/health.json"
fetch "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "$work/static/selic.json" "X-API-Key: $KEY"
fetch "http://127.0.0.1:$PORT/api/v1/market/overview" "$work/static/overview.json" "X-API-Key: $KEY"
start_nginx

# Prints how the last two runs compare: the service's CPU per answer and
# requests/s as multiples of nginx's, and the goals beside them.
compare() {  # name cpu_goal rps_goal(or -)
  printf '  %-46s CPU per answer %s× nginx%s, requests/s %s× nginx%s\n' "$1" \
    "$(ratio "$svc_cpu" "$LAST_CPU_US")" "$([ "$2" = - ] || echo " (goal ≤ $2×)")" \
    "$(ratio "$svc_rps" "$LAST_RPS")" "$([ "$3" = - ] || echo " (goal ≥ $3×)")"
}
summary=()

echo "server CPUs $SERVER_CPUS, wrk CPUs $LOAD_CPUS, $CONNS connections, $DURATION per run"
print_header
run "halvorin /health" "http://127.0.0.1:$PORT/health"
svc_cpu=$LAST_CPU_US svc_rps=$LAST_RPS
run "nginx /health.json" "http://127.0.0.1:$NGINX_PORT/health.json"
summary+=("$(compare /health 1.5 0.6)")
keyed=2  # the two keyed fetches above
run "halvorin /api/v1/market/selic?limit=30 (key)" "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "X-API-Key: $KEY"
keyed=$((keyed + LAST_REQUESTS + 1))  # and the run's own fetch of the body
svc_cpu=$LAST_CPU_US svc_rps=$LAST_RPS
run "nginx /selic.json" "http://127.0.0.1:$NGINX_PORT/selic.json"
summary+=("$(compare "/api/v1/market/selic?limit=30 (key)" 3 -)")
# Every keyed request was admitted and must be recorded: after the overview
# run, wait for usage_log to hold them all (the CPU time of that counts too).
settle() {
  expected=$((keyed + LAST_REQUESTS))
  local give_up
  give_up=$(($(date +%s) + 30))  # rows still missing then are reported as such
  while :; do
    got=$(sql "SELECT COUNT(*) FROM usage_log")
    [ "$got" -ge "$expected" ] && break
    [ "$(date +%s)" -ge "$give_up" ] && break
    sleep 0.01
  done
  done_at=$(date +%s.%N)
  sleep "$SETTLE"
}
run "halvorin /api/v1/market/overview (key)" "http://127.0.0.1:$PORT/api/v1/market/overview" "X-API-Key: $KEY"
unset -f settle
settle() { sleep "$SETTLE"; }
printf 'usage_log: %s rows for %s keyed requests, %s %.3f s after the load ended\n' \
  "$got" "$expected" "$([ "$got" -ge "$expected" ] && echo complete || echo "still short")" \
  "$(python3 -c "print($done_at - $LAST_END)")"
svc_cpu=$LAST_CPU_US svc_rps=$LAST_RPS
run "nginx /overview.json" "http://127.0.0.1:$NGINX_PORT/overview.json"
summary+=("$(compare "/api/v1/market/overview (key)" - -)")
run "halvorin /api/v1/market/cdi?limit=30 (anon)" "http://127.0.0.1:$PORT/api/v1/market/cdi?limit=30"
echo "against nginx serving the same bytes:"
printf '%s\n' "${summary[@]}"
