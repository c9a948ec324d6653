#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs each for a given time.
# Usage: scripts/fuzz.sh [seconds per target, default 600] [target ...]
# Env: FUZZ_JOBS=N runs that many targets at once (default 1, one core each).
# Corpora grow in fuzz/corpus/<target>/ (seeds are committed there); crashing
# inputs are written to build-fuzz/artifacts/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(body_fuzz query_fuzz router_fuzz csv_fuzz)
jobs=${FUZZ_JOBS:-1}

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DHALVORIN_FUZZ=ON -DHALVORIN_TESTS=OFF -DHALVORIN_WERROR=ON >/dev/null
cmake --build build-fuzz -j6 --target "${targets[@]}"

run() {
  local t=$1 work
  work=$(mktemp -d)
  mkdir -p "fuzz/corpus/$t" "build-fuzz/artifacts/$t"
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  build-fuzz/fuzz/"$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$t/" "$work" "fuzz/corpus/$t" \
    >"build-fuzz/$t.log" 2>&1 || status=$?
  rm -rf "$work"
  echo "$t: exit ${status:-0}; $(grep -E 'stat::number_of_executed_units' "build-fuzz/$t.log" | tail -1)"
  ls "build-fuzz/artifacts/$t"
  return "${status:-0}"
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit $failed
