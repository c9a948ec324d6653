#!/usr/bin/env bash
# One caller cannot take what the others need: on a database of FILINGS
# filings (100,000 by default) and 3,000 companies, beside three years of
# market rows, for ATTACK seconds (30 by default):
#   16 connections asking /api/v1/filings/search for 300 OR'ed prefix terms
#   64 connections asking /api/v1/filings?limit=-1 (the whole table)
# while wrk measures keyed /api/v1/market/selic?limit=30 and /health (half of
# the time each, CONNS connections). Reported: their p99 against the goal
# (10 ms), the service's largest RSS (sampled every 0.5 s) against 512 MB, and
# how the expensive searches were answered. Before the attack, keyed
# /api/v1/companies/search?q=banco and selic side by side with nginx serving
# the same bytes on the same cores (CPU µs per answer).
#
# Usage: bench/budget_load.sh   (settings: see bench/lib.sh; FILINGS, ATTACK;
# ATTACK=0 runs the side-by-side part only)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key
FILINGS=${FILINGS:-100000}
ATTACK=${ATTACK:-30}

bench_build
bench_workdir
prepare_market_db "$work/first.log"
python3 - "$DATABASE_PATH" "$FILINGS" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
n = int(sys.argv[2])
words = ["assembleia", "aviso", "acionistas", "ata", "alteracao", "anuncio", "aquisicao",
         "acordo", "administracao", "auditoria", "balanco", "comunicado", "dividendos"]
c.executemany("INSERT INTO companies (name, cnpj, sector, status) VALUES (?, ?, ?, 'ATIVO')",
              [(f"{'BANCO' if i % 7 == 0 else 'EMPRESA'} {words[i % len(words)].upper()} {i} S.A.",
                f"{10000000 + i}", "Bancos" if i % 7 == 0 else "Energia") for i in range(3000)])
c.executemany(
    "INSERT INTO filings (external_id, company_id, cnpj, category, type, subject, delivery_date,"
    " protocol, version, download_url) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '1', ?)",
    [(f"b{i}", 1 + i % 3000, f"{10000000 + i % 3000}", "Comunicado ao Mercado", "Outros",
      " ".join(f"{words[(i * 7 + k) % len(words)]}{(i * 31 + k) % 997}" for k in range(6)),
      f"20{20 + i % 6}-{1 + i % 12:02d}-{1 + i % 28:02d}", str(i),
      f"https://example.org/doc?protocol={i}") for i in range(n)])
c.execute("INSERT INTO companies_fts(companies_fts) VALUES('rebuild')")
c.execute("INSERT INTO filings_fts(filings_fts) VALUES('rebuild')")
c.commit()
PY

start_service "$work/halvorin.log"
expensive="a*$(printf '+OR+a*%.0s' $(seq 1 299))"
selic="/api/v1/market/selic?limit=30"
search="/api/v1/companies/search?q=banco"
mkdir -p "$work/static/api/v1/market" "$work/static/api/v1/companies"
fetch "http://127.0.0.1:$PORT$selic" "$work/static/selic.json" "X-API-Key: $KEY"
fetch "http://127.0.0.1:$PORT$search" "$work/static/search.json" "X-API-Key: $KEY"
start_nginx

echo "quiet, side by side with nginx:"
print_header
run "halvorin $search" "http://127.0.0.1:$PORT$search" "X-API-Key: $KEY"
search_cpu=$LAST_CPU_US
run "nginx /search.json" "http://127.0.0.1:$NGINX_PORT/search.json"
printf '%-48s %s\n' "  CPU per answer, halvorin / nginx" "$(ratio "$search_cpu" "$LAST_CPU_US")"
run "halvorin $selic" "http://127.0.0.1:$PORT$selic" "X-API-Key: $KEY"
selic_cpu=$LAST_CPU_US
run "nginx /selic.json" "http://127.0.0.1:$NGINX_PORT/selic.json"
printf '%-48s %s\n' "  CPU per answer, halvorin / nginx" "$(ratio "$selic_cpu" "$LAST_CPU_US")"
stop_nginx
[ "$ATTACK" = 0 ] && exit 0

echo
echo "under attack (${ATTACK} s: 16 x 300-term search, 64 x limit=-1):"
rss_log=$work/rss.txt
(while kill -0 "$svc_pid" 2>/dev/null; do
  awk '/VmRSS/ {print $2}' "/proc/$svc_pid/status" 2>/dev/null || true
  sleep 0.5
done) >"$rss_log" &
sampler=$!
taskset -c "$LOAD_CPUS" wrk -t2 -c16 -d"${ATTACK}s" --timeout 30s -H "X-API-Key: $KEY" \
  "http://127.0.0.1:$PORT/api/v1/filings/search?q=$expensive" >"$work/attack_search.txt" &
attack_search=$!
taskset -c "$LOAD_CPUS" wrk -t2 -c64 -d"${ATTACK}s" --timeout 60s -H "X-API-Key: $KEY" \
  "http://127.0.0.1:$PORT/api/v1/filings?limit=-1" >"$work/attack_lists.txt" &
attack_lists=$!
sleep 2
half=$(((ATTACK - 4) / 2))
DURATION=${half}s CONNS=16 WRK_THREADS=2 run "halvorin $selic (attacked)" \
  "http://127.0.0.1:$PORT$selic" "X-API-Key: $KEY"
DURATION=${half}s CONNS=16 WRK_THREADS=2 run "halvorin /health (attacked)" "http://127.0.0.1:$PORT/health"
wait "$attack_search" "$attack_lists" || true
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
for f in attack_search attack_lists; do
  printf '%-48s %s answers, %s\n' "  $f" "$(awk '/requests in/ {print $1}' "$work/$f.txt")" \
    "$(grep -E 'Non-2xx|Socket errors' "$work/$f.txt" | tr '\n' ' ' || true)"
done
printf '%-48s %s\n' "  search answers 503 (access log)" \
  "$(grep -c '| 503 |.*filings/search' "$work/halvorin.log" || true)"
printf '%-48s %s MB (goal < 512)\n' "  largest RSS" \
  "$(sort -n "$rss_log" | tail -1 | awk '{printf "%.0f", $1 / 1024}')"
echo "goals: /health and keyed selic p99 < 10 ms under attack (see the p99 column)"
