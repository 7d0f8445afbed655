#!/usr/bin/env bash
# Installs what is needed, builds, and starts the engine on this terminal's stdin/stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh >&2
exec build/engine/quenlar-engine
