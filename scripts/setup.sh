#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need.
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
  libyaml-dev chromium

# The browser tests' packages (playwright-core, swagger-ui-dist), as pinned by
# tests/browser/package-lock.json, into tests/browser/node_modules; their
# install scripts are not run.
if ! command -v npm >/dev/null; then
  apt-get install -y --no-install-recommends nodejs npm
fi
npm ci --prefix "$(dirname "$0")/../tests/browser" --ignore-scripts --no-audit --no-fund
