#!/usr/bin/env bash
# What counting costs: the keyed selic list with metrics off (METRICS_ADDR
# empty: no counting stage) and on (the stage, and a scrape every second
# while wrk runs), alternating ROUNDS times on the same database, with nginx
# serving the same bytes in the same run. Ends with the CPU per answer of
# "on" over "off" (goal ≤ 1.05×), medians of the rounds.
#
# Usage: bench/metrics_load.sh   (ROUNDS=3; other settings: see bench/lib.sh)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key
ROUNDS=${ROUNDS:-3}
METRICS_PORT=$(free_ports 1 "$PORT" "$NGINX_PORT")

bench_build
bench_workdir
prepare_market_db "$work/first.log"
URL="http://127.0.0.1:$PORT/api/v1/market/selic?limit=30"

start_service "$work/fetch.log"
mkdir -p "$work/static"
fetch "$URL" "$work/static/selic.json" "X-API-Key: $KEY"
stop_service
start_nginx

# Scrapes /metrics every second until the file $work/scraping is removed.
scraper() {
  while [ -f "$work/scraping" ]; do
    fetch "http://127.0.0.1:$METRICS_PORT/metrics" "$work/last-scrape.txt" 2>/dev/null || true
    sleep 1
  done
}

off=() on=() nginx=()
echo "server CPUs $SERVER_CPUS, wrk CPUs $LOAD_CPUS, $CONNS connections, $DURATION per run, $ROUNDS rounds"
print_header
for round in $(seq 1 "$ROUNDS"); do
  unset METRICS_ADDR
  start_service "$work/off-$round.log"
  run "metrics off: selic?limit=30 (key)" "$URL" "X-API-Key: $KEY"
  off+=("$LAST_CPU_US")
  stop_service

  export METRICS_ADDR="127.0.0.1:$METRICS_PORT"
  start_service "$work/on-$round.log"
  touch "$work/scraping"
  scraper &
  scraper_pid=$!
  run "metrics on:  selic?limit=30 (key)" "$URL" "X-API-Key: $KEY"
  on+=("$LAST_CPU_US")
  rm -f "$work/scraping"
  wait "$scraper_pid" || true
  stop_service
  unset METRICS_ADDR

  run "nginx /selic.json" "http://127.0.0.1:$NGINX_PORT/selic.json"
  nginx+=("$LAST_CPU_US")
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_off=$(median "${off[@]}") m_on=$(median "${on[@]}") m_nginx=$(median "${nginx[@]}")
echo "CPU µs per answer, medians: off $m_off, on $m_on, nginx $m_nginx"
echo "metrics on ÷ off: $(ratio "$m_on" "$m_off")× (goal ≤ 1.05×); off ÷ nginx $(ratio "$m_off" "$m_nginx")×, on ÷ nginx $(ratio "$m_on" "$m_nginx")×"
grep -c '^halvorin_' "$work/last-scrape.txt" | xargs printf 'last scrape: %s samples\n'
