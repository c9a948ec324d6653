#!/usr/bin/env bash
# Bulk export: 300,000 filings exported as NDJSON, plain and gzipped (MB/s of
# NDJSON on the one stream thread that writes it, and the service's RSS growth
# while it runs); a keyed market page's p99 while exports run back to back;
# and a kept market answer's CPU per answer, plain and gzipped.
# Settings: see lib.sh; FILINGS=300000.
set -euo pipefail
bench_root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=lib.sh
source "$bench_root/bench/lib.sh"
FILINGS=${FILINGS:-300000}
KEY=bench-export-key

bench_build
bench_workdir
PORT=$(free_ports 1)
prepare_market_db "$work/first.log"
python3 - "$DATABASE_PATH" "$FILINGS" <<'PY'
import sqlite3, sys
c = sqlite3.connect(sys.argv[1]); n = int(sys.argv[2])
c.execute("""WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?)
INSERT INTO filings (external_id, company_id, cnpj, category, type, species, subject,
  reference_date, delivery_date, protocol, version, download_url, importance)
SELECT 'x' || i, NULL, '33.000.167/0001-01', 'Fato Relevante', 'Outros', 'Comunicado',
  'Aprovação do plano de investimentos ' || i, '2024-03-05',
  (2010 + i % 15) || '-' || printf('%02d', 1 + i % 12) || '-' || printf('%02d', 1 + i % 28),
  '2000006', '1',
  'https://www.rad.cvm.gov.br/ENET/frmDownloadDocumento.aspx?numProtocolo=' || i, i % 3
FROM k""", (n,))
c.commit()
PY
start_service "$work/service.log"
base="http://127.0.0.1:$PORT"
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$svc_pid/status"; }

# One export to /dev/null; prints raw bytes, seconds and the RSS peak over
# the RSS before it (sampled every 50 ms).
export_once() {  # [header]
  local before peak now pid out
  before=$(rss_kb); peak=$before
  curl -s -o /dev/null -w '%{size_download} %{time_total}\n' -H "X-API-Key: $KEY" ${1:+-H "$1"} \
    "$base/api/v1/export/filings" >"$work/curl.out" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    now=$(rss_kb); [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.05
  done
  wait "$pid"
  read -r bytes secs <"$work/curl.out"
  echo "$bytes $secs $(((peak - before) / 1024))"
}

export_once >/dev/null  # warm the page cache
read -r raw_bytes raw_secs raw_rss < <(export_once)
read -r gz_bytes gz_secs gz_rss < <(export_once "Accept-Encoding: gzip")
mbps() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]) / 1e6:.0f}')" "$1" "$2"; }
echo "export of $FILINGS filings (NDJSON $raw_bytes bytes):"
printf '  %-10s %10s bytes %8.2f s %6s MB/s of NDJSON  RSS +%s MB\n' plain "$raw_bytes" "$raw_secs" \
  "$(mbps "$raw_bytes" "$raw_secs")" "$raw_rss"
printf '  %-10s %10s bytes %8.2f s %6s MB/s of NDJSON  RSS +%s MB\n' gzip "$gz_bytes" "$gz_secs" \
  "$(mbps "$raw_bytes" "$gz_secs")" "$gz_rss"

# The same loads without exports, then beside exports back to back (two at
# once: both stream threads busy), at CONNS and at PROBE_CONNS connections (a
# light load, whose tail is the exports' doing rather than its own queueing).
PROBE_CONNS=${PROBE_CONNS:-8}
print_header
run "selic?limit=5 alone" "$base/api/v1/market/selic?limit=5" "X-API-Key: $KEY"
run "filings?limit=20 alone" "$base/api/v1/filings?limit=20" "X-API-Key: $KEY"
( while :; do curl -s -o /dev/null -H "X-API-Key: $KEY" "$base/api/v1/export/filings"; done ) &
loop1=$!
( while :; do curl -s -o /dev/null -H "X-API-Key: $KEY" -H 'Accept-Encoding: gzip' \
    "$base/api/v1/export/filings"; done ) &
loop2=$!
run "selic?limit=5 beside 2 exports" "$base/api/v1/market/selic?limit=5" "X-API-Key: $KEY"
run "filings?limit=20 beside 2 exports" "$base/api/v1/filings?limit=20" "X-API-Key: $KEY"
CONNS=$PROBE_CONNS run "selic?limit=5 beside 2 exports, $PROBE_CONNS conns" \
  "$base/api/v1/market/selic?limit=5" "X-API-Key: $KEY"
CONNS=$PROBE_CONNS run "filings?limit=20 beside 2 exports, $PROBE_CONNS conns" \
  "$base/api/v1/filings?limit=20" "X-API-Key: $KEY"
kill "$loop1" "$loop2" 2>/dev/null || true
wait "$loop1" "$loop2" 2>/dev/null || true

# A kept market answer (the largest the store keeps), plain and gzipped.
run "selic?limit=1000 plain" "$base/api/v1/market/selic?limit=1000" "X-API-Key: $KEY"
plain_cpu=$LAST_CPU_US
run "selic?limit=1000 gzip" "$base/api/v1/market/selic?limit=1000" "X-API-Key: $KEY" \
  "Accept-Encoding: gzip"
echo "kept answer gzip / plain CPU per answer: $(ratio "$LAST_CPU_US" "$plain_cpu")"
