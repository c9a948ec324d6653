#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing, packaging (file, for
# the package's library dependencies; systemd, to check the units) and
# benchmarking need.
# Run as root on a fresh machine; safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config ca-certificates \
  libboost1.81-dev libboost-json1.81-dev \
  libsqlite3-dev libcurl4-openssl-dev libzip-dev libssl-dev zlib1g-dev libexpat1-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev clang-14 libclang-rt-14-dev \
  wrk nginx-light python3 python3-prometheus-client \
  libyaml-dev chromium \
  file systemd \
  libpq-dev libhiredis-dev postgresql-15 postgresql-client-15 redis-server curl

# The browser tests' packages (playwright-core, swagger-ui-dist) and the two
# OpenAPI linters, as pinned by the package-lock.json files of tests/browser
# and tests/openapi, into their node_modules; their install scripts are not
# run. Every version pinned there runs on Debian 12's Node.js 18; playwright
# drives Debian's chromium.
if ! command -v npm >/dev/null; then
  apt-get install -y --no-install-recommends nodejs npm
fi
for dir in browser openapi; do
  npm ci --prefix "$(dirname "$0")/../tests/$dir" --ignore-scripts --no-audit --no-fund
done
