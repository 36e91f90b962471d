#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs the norrix server.
# Arguments are passed to norrix; without any it serves the shipped default configuration,
# build/release/bin/config.json (from release/config/config.json), which norrix finds beside
# itself and compiles with norrixctl.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release norrix norrixctl
exec build/release/bin/norrix "$@"
