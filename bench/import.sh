#!/usr/bin/env bash
# CVM import benchmark: the Release binary's first-start seeding of the real
# company registry and of two 30,000-row IPE years, served by nginx on
# 127.0.0.1, against the sqlite3 command-line tool loading the same rows into
# the same schema in one transaction (with the same full-text rebuild).
#
# The import times come from the service's own log lines: "fetching CVM company
# registry" to "CVM companies loaded", and "fetching CVM IPE filings" to "CVM
# filings loaded" of each year (download, decoding, parsing, company look-ups,
# batched writes and the index rebuild). Each figure is the median of RUNS runs
# on a fresh database. Goal: each import within 3x of the sqlite3 load.
#
# Needs sqlite3 (apt-get install sqlite3). Data: DATA=../shared/data by default.
# Usage: bench/import.sh   (settings: RUNS=5, see also bench/lib.sh)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-5}
DATA=${DATA:-$bench_root/../shared/data}
command -v sqlite3 >/dev/null || { echo "bench/import.sh needs sqlite3 (apt-get install sqlite3)" >&2; exit 1; }

bench_build
bench_workdir
year=$(date +%Y)
prev=$((year - 1))
cad="$work/static/dados/CIA_ABERTA/CAD/DADOS"
ipe="$work/static/dados/CIA_ABERTA/DOC/IPE/DADOS"
mkdir -p "$cad" "$ipe"
cp "$DATA/cad_cia_aberta-2023-10.csv" "$cad/cad_cia_aberta.csv"
cp "$DATA/ipe_cia_aberta_2025.zip" "$ipe/ipe_cia_aberta_$prev.zip"
cp "$DATA/ipe_cia_aberta_2026.zip" "$ipe/ipe_cia_aberta_$year.zip"
start_nginx
chmod -R a+rX "$work/static"

export BCB_BASE_URL=http://127.0.0.1:1 NO_COLOR=1

# An empty database with the schema, for the sqlite3 runs.
DATABASE_PATH="$work/schema.db" CVM_BASE_URL=http://127.0.0.1:1 start_service "$work/schema.log"
stop_service

# Seconds between two log lines, and the count of the second: "seconds count".
span() {  # log start-msg end-msg [attribute filter]
  python3 - "$@" <<'PY'
import datetime, re, sys
log, start, end = sys.argv[1], sys.argv[2], sys.argv[3]
filt = sys.argv[4] if len(sys.argv) > 4 else ""
t0 = t1 = count = None
for line in open(log, encoding="utf-8", errors="replace"):
    m = re.match(r"time=(\S+) ", line)
    if not m or filt not in line:
        continue
    t = datetime.datetime.fromisoformat(m.group(1).replace("Z", "+00:00"))
    if f'msg="{start}"' in line and t0 is None:
        t0 = t
    if f'msg="{end}"' in line and t0 is not None and t1 is None:
        t1 = t
        count = re.search(r" count=(\d+)", line).group(1)
print(f"{(t1 - t0).total_seconds():.3f} {count}")
PY
}
median() { python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.3f}')" "$@"; }

reg_s=() cur_s=() prev_s=()
for run in $(seq 1 "$RUNS"); do
  rm -f "$work"/import.db*
  DATABASE_PATH="$work/import.db" CVM_BASE_URL=http://127.0.0.1:$NGINX_PORT start_service "$work/run.log"
  stop_service
  grep -q 'msg="CVM sync complete"' "$work/run.log" || { cat "$work/run.log"; exit 1; }
  read -r s reg_rows < <(span "$work/run.log" "fetching CVM company registry" "CVM companies loaded")
  reg_s+=("$s")
  read -r s prev_rows < <(span "$work/run.log" "fetching CVM IPE filings" "CVM filings loaded" "year=$prev")
  prev_s+=("$s")
  read -r s cur_rows < <(span "$work/run.log" "fetching CVM IPE filings" "CVM filings loaded" "year=$year")
  cur_s+=("$s")
done

python3 "$bench_root/bench/import_sql.py" registry "$cad/cad_cia_aberta.csv" >"$work/companies.sql" 2>/dev/null
python3 "$bench_root/bench/import_sql.py" filings "$ipe/ipe_cia_aberta_$prev.zip" >"$work/prev.sql" 2>/dev/null
python3 "$bench_root/bench/import_sql.py" filings "$ipe/ipe_cia_aberta_$year.zip" >"$work/cur.sql" 2>/dev/null
timed() {  # db script: prints seconds
  local t0 t1
  t0=$(date +%s.%N)
  taskset -c "$SERVER_CPUS" sqlite3 "$1" <"$2" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1 - $t0:.3f}')"
}
sq_reg=() sq_cur=() sq_prev=()
for run in $(seq 1 "$RUNS"); do
  cp "$work/schema.db" "$work/sq.db"
  sq_reg+=("$(timed "$work/sq.db" "$work/companies.sql")")
  sq_cur+=("$(timed "$work/sq.db" "$work/cur.sql")")
  sq_prev+=("$(timed "$work/sq.db" "$work/prev.sql")")
done

printf '%-34s %7s %9s %10s %11s %7s %s\n' import rows seconds rows/s "sqlite3 s" ratio "goal <= 3"
report() {  # label rows our-median sqlite-median
  local r
  r=$(ratio "$3" "$4")
  printf '%-34s %7s %9s %10s %11s %7s %s\n' "$1" "$2" "$3" \
    "$(python3 -c "print(round($2 / $3) if $3 > 0 else '-')")" "$4" "$r" \
    "$(python3 -c "print('met' if $r <= 3 else 'NOT met')")"
}
report "registry cad_cia_aberta-2023-10" "$reg_rows" "$(median "${reg_s[@]}")" "$(median "${sq_reg[@]}")"
report "IPE $year (ipe_cia_aberta_2026)" "$cur_rows" "$(median "${cur_s[@]}")" "$(median "${sq_cur[@]}")"
report "IPE $prev (ipe_cia_aberta_2025)" "$prev_rows" "$(median "${prev_s[@]}")" "$(median "${sq_prev[@]}")"
