#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. Tests that need an
# audio server or a display start and stop their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --tests
scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)" --timeout 600
