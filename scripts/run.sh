#!/usr/bin/env bash
# Sets up the machine, builds the service and runs it on data/halvorin.db.
# Settings come from the environment (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && [ "${HALVORIN_SKIP_SETUP:-}" != 1 ]; then
  bash scripts/setup.sh
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
exec build/halvorin
