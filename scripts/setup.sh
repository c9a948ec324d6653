#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need.
# Run as root on a fresh machine; safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config ca-certificates \
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
  libsqlite3-dev libcurl4-openssl-dev libzip-dev libssl-dev zlib1g-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  wrk nginx-light python3 \
  libyaml-dev
