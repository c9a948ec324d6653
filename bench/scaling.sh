#!/usr/bin/env bash
# Read scaling: the service pinned to 1, 2, 4 and all of ALL_CPUS (it sizes
# its I/O threads and its read pool from its affinity mask), nginx serving the
# same bytes as static files on the same cores in the same run, wrk on LOAD_CPUS.
#
# Per core count (wrk, keep-alive, CONNS connections):
#   /api/v1/market/selic?limit=30 with the platinum load key  vs nginx /selic.json
#   /api/v1/market/overview with the same key                 vs nginx /overview.json
# on three years of daily rows. The key's stored rate limit is raised to 10^9,
# so every request is admitted and its usage recorded: the writer commits
# usage batches throughout.
#
# Usage: bench/scaling.sh   (env: ALL_CPUS=0-7 LOAD_CPUS=8-14 WRK_THREADS=6 CONNS=64
#                             DURATION=10s STEPS="1 2 4 all"; see bench/lib.sh)
set -euo pipefail
ALL_CPUS=${ALL_CPUS:-0-7}
LOAD_CPUS=${LOAD_CPUS:-8-14}
WRK_THREADS=${WRK_THREADS:-6}
STEPS=${STEPS:-1 2 4 all}
SERVER_CPUS=$ALL_CPUS
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key

# The first n CPUs of ALL_CPUS, as a taskset list.
first_cpus() {  # n
  python3 - "$ALL_CPUS" "$1" <<'PY'
import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
print(",".join(map(str, cpus[: int(sys.argv[2])])))
PY
}
all_count=$(taskset -c "$ALL_CPUS" nproc)

bench_build
bench_workdir
prepare_market_db "$work/first.log"
start_service "$work/first.log"
mkdir -p "$work/static"
fetch "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "$work/static/selic.json" "X-API-Key: $KEY"
fetch "http://127.0.0.1:$PORT/api/v1/market/overview" "$work/static/overview.json" "X-API-Key: $KEY"
stop_service

print_header
declare -A selic_rps
for step in $STEPS; do
  n=$step
  [ "$n" = all ] && n=$all_count
  [ "$n" -le "$all_count" ] || continue
  SERVER_CPUS=$(first_cpus "$n")
  echo "-- $n server CPUs ($SERVER_CPUS)"
  start_service "$work/halvorin-$n.log"
  start_nginx
  run "halvorin selic?limit=30 (key)" "http://127.0.0.1:$PORT/api/v1/market/selic?limit=30" "X-API-Key: $KEY"
  s=$LAST_RPS
  run "nginx /selic.json" "http://127.0.0.1:$NGINX_PORT/selic.json"
  ns=$LAST_RPS
  run "halvorin overview (key)" "http://127.0.0.1:$PORT/api/v1/market/overview" "X-API-Key: $KEY"
  o=$LAST_RPS
  run "nginx /overview.json" "http://127.0.0.1:$NGINX_PORT/overview.json"
  no=$LAST_RPS
  stop_nginx
  stop_service
  selic_rps[$n]=$s
  printf '   selic/nginx %s (goal with all CPUs: 0.33)  overview/nginx %s  overview/selic %s (goal 0.25)\n' \
    "$(ratio "$s" "$ns")" "$(ratio "$o" "$no")" "$(ratio "$o" "$s")"
done

if [ -n "${selic_rps[1]:-}" ]; then
  for n in $(printf '%s\n' "${!selic_rps[@]}" | sort -n); do
    printf 'keyed selic on %s CPUs: %sx the 1-CPU rate (linear: %s)\n' "$n" \
      "$(ratio "${selic_rps[$n]}" "${selic_rps[1]}")" "$n"
  done
fi
# Every keyed request was admitted; each server was stopped with SIGTERM.
expected=$(cat "$work"/first.log "$work"/halvorin-*.log | grep -cE '\| GET \| /api/v1/market/(selic|overview) \|' || true)
printf 'usage_log: %s rows for %s keyed requests\n' "$(sql "SELECT COUNT(*) FROM usage_log")" "$expected"
# Anything that would explain a difference: answers other than 200, lost events.
cat "$work"/first.log "$work"/halvorin-*.log |
  awk -F' [|] ' '$5 == "GET" && $6 ~ /^\/api\/v1\/market\/(selic|overview)$/ && $2 != 200 {n++}
                 END {if (n) printf "keyed answers other than 200: %d\n", n}'
grep -h 'usage events lost' "$work"/halvorin-*.log || true
