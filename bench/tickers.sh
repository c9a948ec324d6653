#!/usr/bin/env bash
# Trading codes: the import of both registration-form years against the
# registry import of the same first start, and the keyed look-ups by code
# against the company by id, side by side with nginx serving the same bytes.
#
# The portal (python's static server on 127.0.0.1) serves the real registry and
# the two FCA archives (their entries renamed to the previous and the current
# year); IPE archives are missing, so those imports fail fast. The import
# times come from the service's log lines: "fetching CVM company registry" to
# "CVM companies loaded", and "fetching CVM trading codes" to "CVM trading
# codes loaded" (both downloads, decoding, parsing, the store's transaction and
# the company index rebuild); medians of RUNS first starts.
# Goals: trading codes within 2x of the registry import; the keyed
# /api/v1/companies?ticker= within 1.2x the CPU per answer of
# /api/v1/companies/{id}.
#
# Usage: bench/tickers.sh   (settings: RUNS=5, DATA=../shared/data, see bench/lib.sh)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-5}
KEY=bench-platinum-key
DATA=${DATA:-$bench_root/../shared/data}
[ -n "${PORTAL_PORT:-}" ] || PORTAL_PORT=$(free_ports 1 "$PORT" "$NGINX_PORT")

bench_build
bench_workdir
year=$(date +%Y)
prev=$((year - 1))
portal=$work/portal/dados/CIA_ABERTA
mkdir -p "$portal/CAD/DADOS" "$portal/DOC/FCA/DADOS"
cp "$DATA/cad_cia_aberta-2023-10.csv" "$portal/CAD/DADOS/cad_cia_aberta.csv"
python3 - "$DATA" "$portal/DOC/FCA/DADOS" "$prev" "$year" <<'PY'
import sys, zipfile
data, out, prev, year = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
for source, target in (("2025", prev), ("2026", year)):
    with zipfile.ZipFile(f"{data}/fca_cia_aberta_{source}.zip") as zin, \
         zipfile.ZipFile(f"{out}/fca_cia_aberta_{target}.zip", "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(info.filename.replace(source, target), zin.read(info))
PY
(cd "$work/portal" && exec python3 -m http.server "$PORTAL_PORT" --bind 127.0.0.1 \
  >"$work/portal.log" 2>&1) &
portal_pid=$!
trap 'kill $portal_pid 2>/dev/null || true; bench_cleanup' EXIT
wait_port "$PORTAL_PORT"
export API_KEY=$KEY BCB_BASE_URL=http://127.0.0.1:1 CVM_BASE_URL=http://127.0.0.1:$PORTAL_PORT \
  NO_COLOR=1

# Seconds between the first line with one message and the first later line with another.
span() {  # log start-msg end-msg
  python3 - "$@" <<'PY'
import datetime, re, sys
log, start, end = sys.argv[1:4]
t0 = t1 = None
for line in open(log, encoding="utf-8", errors="replace"):
    m = re.match(r"time=(\S+) ", line)
    if not m:
        continue
    t = datetime.datetime.fromisoformat(m.group(1).replace("Z", "+00:00"))
    if f'msg="{start}"' in line and t0 is None:
        t0 = t
    if f'msg="{end}"' in line and t0 is not None and t1 is None:
        t1 = t
print(f"{(t1 - t0).total_seconds():.4f}")
PY
}
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.4f}')" "$@"; }

reg_s=() codes_s=()
for run in $(seq 1 "$RUNS"); do
  rm -f "$work"/bench.db*
  DATABASE_PATH="$work/bench.db" start_service "$work/run.log"
  stop_service
  grep -q 'msg="CVM trading codes loaded"' "$work/run.log" || { cat "$work/run.log"; exit 1; }
  reg_s+=("$(span "$work/run.log" "fetching CVM company registry" "CVM companies loaded")")
  codes_s+=("$(span "$work/run.log" "fetching CVM trading codes" "CVM trading codes loaded")")
done
grep 'msg="CVM trading codes loaded"' "$work/run.log" | sed -E 's/^time=[^ ]+ //'
reg=$(median "${reg_s[@]}")
codes=$(median "${codes_s[@]}")
r=$(ratio "$codes" "$reg")
printf '%-36s %9s\n' "registry import (median s)" "$reg"
printf '%-36s %9s  ratio %s (goal <= 2: %s)\n' "trading codes, both years (median s)" "$codes" "$r" \
  "$(python3 -c "print('met' if $r <= 2 else 'NOT met')")"

export DATABASE_PATH="$work/bench.db"
sql "UPDATE api_keys SET rate_limit = 1000000000" >/dev/null
id=$(sql "SELECT id FROM companies WHERE cnpj = '33.000.167/0001-01'")
start_service "$work/halvorin.log"
mkdir -p "$work/static"
declare -A targets=(
  [by_id]="/api/v1/companies/$id"
  [list_ticker]="/api/v1/companies?ticker=PETR4"
  [by_ticker]="/api/v1/companies/by-ticker/PETR4"
)
order=(by_id list_ticker by_ticker)
for name in "${order[@]}"; do
  fetch "http://127.0.0.1:$PORT${targets[$name]}" "$work/static/$name.json" "X-API-Key: $KEY"
done
start_nginx

print_header
declare -A cpu
for name in "${order[@]}"; do
  run "halvorin ${targets[$name]}" "http://127.0.0.1:$PORT${targets[$name]}" "X-API-Key: $KEY"
  cpu[$name]=$LAST_CPU_US
  rps=$LAST_RPS
  run "nginx /$name.json" "http://127.0.0.1:$NGINX_PORT/$name.json"
  printf '%-48s %s req/s, %s CPU\n' "  halvorin / nginx" "$(ratio "$rps" "$LAST_RPS")" \
    "$(ratio "${cpu[$name]}" "$LAST_CPU_US")"
done
for name in list_ticker by_ticker; do
  r=$(ratio "${cpu[$name]}" "${cpu[by_id]}")
  printf '%-48s %s (goal <= 1.2: %s)\n' "CPU per answer ${targets[$name]} / by id" "$r" \
    "$(python3 -c "print('met' if $r <= 1.2 else 'NOT met')")"
done
stop_service
stop_nginx
