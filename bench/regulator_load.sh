#!/usr/bin/env bash
# HTTP load benchmark of the company, filing and search endpoints on the real
# registry (/work/shared/data/cad_cia_aberta-2023-10.csv, about 2,600 rows) and
# a generated year of filings (ipe_cia_aberta_2025.zip, about 30,000 rows),
# side by side with nginx serving the same bytes as static files on the same
# cores, in the same run.
#
# The database is filled by the service's own first-start seeding from a local
# static server that serves the files at the portal's paths (the archive under
# the previous year's name, so it is one of the two years asked for; the
# current year's archive is missing and that import fails, as it may).
#
# Runs (wrk, keep-alive, CONNS connections, a platinum key with a huge limit):
#   /api/v1/companies?limit=20&offset=100   vs nginx /companies.json
#   /api/v1/filings?limit=20                vs nginx /filings.json
#   /api/v1/companies/search?q=banco        vs nginx /companies_search.json
#   /api/v1/search?q=petrobras              vs nginx /search.json
# Then /health and the company search while /api/v1/filings is under load, and
# the statements behind each endpoint timed alone on one connection, to show
# what caps each.
#
# Usage: bench/regulator_load.sh   (settings: see bench/lib.sh; DATA=/work/shared/data,
# PORTAL_PORT: a free port by default)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
KEY=bench-platinum-key
DATA=${DATA:-$bench_root/../shared/data}
[ -n "${PORTAL_PORT:-}" ] || PORTAL_PORT=$(free_ports 1 "$PORT" "$NGINX_PORT")

bench_build
bench_workdir

# The portal: the registry and one yearly archive at their paths.
portal=$work/portal/dados/CIA_ABERTA
mkdir -p "$portal/CAD/DADOS" "$portal/DOC/IPE/DADOS"
cp "$DATA/cad_cia_aberta-2023-10.csv" "$portal/CAD/DADOS/cad_cia_aberta.csv"
cp "$DATA/ipe_cia_aberta_2025.zip" "$portal/DOC/IPE/DADOS/ipe_cia_aberta_$(($(date +%Y) - 1)).zip"
(cd "$work/portal" && exec python3 -m http.server "$PORTAL_PORT" --bind 127.0.0.1 \
  >"$work/portal.log" 2>&1) &
portal_pid=$!
trap 'kill $portal_pid 2>/dev/null || true; bench_cleanup' EXIT
wait_port "$PORTAL_PORT"

export DATABASE_PATH="$work/bench.db" API_KEY=$KEY BCB_BASE_URL=http://127.0.0.1:1 \
  CVM_BASE_URL=http://127.0.0.1:$PORTAL_PORT NO_COLOR=1

# First start: seeding runs before the port opens.
seed_start=$(date +%s.%N)
start_service "$work/first.log"
seed_end=$(date +%s.%N)
stop_service
grep -E 'CVM (companies|filings) loaded|failed to load CVM filings' "$work/first.log" |
  sed -E 's/^time=[^ ]+ //'
printf 'first start with seeding: %.2f s; %s companies, %s filings\n' \
  "$(python3 -c "print($seed_end - $seed_start)")" \
  "$(sql 'SELECT COUNT(*) FROM companies')" "$(sql 'SELECT COUNT(*) FROM filings')"
sql "UPDATE api_keys SET rate_limit = 1000000000" >/dev/null

start_service "$work/halvorin.log"
mkdir -p "$work/static"
declare -A targets=(
  [companies]="/api/v1/companies?limit=20&offset=100"
  [filings]="/api/v1/filings?limit=20"
  [companies_search]="/api/v1/companies/search?q=banco"
  [search]="/api/v1/search?q=petrobras"
)
order=(companies filings companies_search search)
for name in "${order[@]}"; do
  fetch "http://127.0.0.1:$PORT${targets[$name]}" "$work/static/$name.json" "X-API-Key: $KEY"
done
start_nginx

print_header
declare -A rps
for name in "${order[@]}"; do
  run "halvorin ${targets[$name]}" "http://127.0.0.1:$PORT${targets[$name]}" "X-API-Key: $KEY"
  rps[$name]=$LAST_RPS
  run "nginx /$name.json" "http://127.0.0.1:$NGINX_PORT/$name.json"
  printf '%-48s %s\n' "  halvorin / nginx" "$(ratio "${rps[$name]}" "$LAST_RPS")"
done

# The same paths while 32 more connections keep /api/v1/filings busy.
secs=${DURATION%s}
taskset -c "$LOAD_CPUS" wrk -t2 -c32 -d"$((2 * secs + 2))s" -H "X-API-Key: $KEY" \
  "http://127.0.0.1:$PORT/api/v1/filings?limit=20" >"$work/background.txt" &
background=$!
sleep 1
run "halvorin /health (filings loaded)" "http://127.0.0.1:$PORT/health"
run "halvorin companies/search?q=banco (filings loaded)" \
  "http://127.0.0.1:$PORT/api/v1/companies/search?q=banco" "X-API-Key: $KEY"
wait "$background"
printf '%-48s %12s\n' "  /api/v1/filings meanwhile" "$(awk '/Requests\/sec/ {print $2}' "$work/background.txt")"
stop_service
stop_nginx

# The statements each endpoint runs (besides the key look-up), alone on one
# connection, in microseconds per run.
echo
echo "statements alone (one connection, no HTTP):"
python3 - "$DATABASE_PATH" <<'PY'
import sqlite3, sys, time
c = sqlite3.connect(sys.argv[1])
cols = ("id, external_id, company_id, cnpj, category, COALESCE(type,''), COALESCE(species,''), "
        "COALESCE(subject,''), COALESCE(reference_date,''), delivery_date, COALESCE(protocol,''), "
        "COALESCE(version,''), COALESCE(download_url,''), importance, created_at")
fcols = ", ".join("fi." + x if not x.startswith("COALESCE") else x.replace("(", "(fi.", 1)
                  for x in cols.split(", "))
company_cols = ("id, COALESCE(ticker,''), name, cnpj, COALESCE(cvm_code,''), COALESCE(sector,''), "
                "status, created_at, updated_at")
ccols = ", ".join("c." + x if not x.startswith("COALESCE") else x.replace("(", "(c.", 1)
                  for x in company_cols.split(", "))
statements = [
    ("companies: count", "SELECT COUNT(*) FROM companies WHERE 1=1", ()),
    ("companies: page (sort by name)",
     f"SELECT {company_cols} FROM companies WHERE 1=1 ORDER BY name LIMIT ? OFFSET ?", (20, 100)),
    ("filings: count", "SELECT COUNT(*) FROM filings WHERE 1=1", ()),
    ("filings: page (sort by delivery_date)",
     f"SELECT {cols} FROM filings WHERE 1=1 ORDER BY delivery_date DESC LIMIT ? OFFSET ?", (20, 0)),
    ("search companies 'banco' (limit 20)",
     f"SELECT {ccols} FROM companies_fts f JOIN companies c ON f.rowid = c.id"
     " WHERE companies_fts MATCH ? LIMIT ?", ("banco", 20)),
    ("search companies 'petrobras' (limit 10)",
     f"SELECT {ccols} FROM companies_fts f JOIN companies c ON f.rowid = c.id"
     " WHERE companies_fts MATCH ? LIMIT ?", ("petrobras", 10)),
    ("search filings 'petrobras' (limit 10)",
     f"SELECT {fcols} FROM filings_fts f JOIN filings fi ON f.rowid = fi.id"
     " WHERE filings_fts MATCH ? LIMIT ?", ("petrobras", 10)),
]
for label, sql, args in statements:
    c.execute(sql, args).fetchall()
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        c.execute(sql, args).fetchall()
        n += 1
    print(f"  {label:44s} {1e6 * (time.perf_counter() - start) / n:10.1f} us")
PY
