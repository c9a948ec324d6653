#!/usr/bin/env bash
# Sets up the machine, builds the service and runs it on data/halvorin.db.
# Settings come from the environment (see README.md).
#   --demo  serve the sample data shipped in tests/testdata instead of the
#           sources, offline, on data/demo.db (unless DATABASE_PATH is set)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --demo ]; then
  export DEMO_DATA="${DEMO_DATA:-$PWD/tests/testdata}"
  export DATABASE_PATH="${DATABASE_PATH:-data/demo.db}"
elif [ -n "${1:-}" ]; then
  echo "usage: $0 [--demo]" >&2
  exit 2
fi
if [ "$(id -u)" = 0 ] && [ "${HALVORIN_SKIP_SETUP:-}" != 1 ]; then
  bash scripts/setup.sh
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
exec build/halvorin
