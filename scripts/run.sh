#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs the norrix server.
# Arguments are passed to norrix; without any it serves the shipped default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release norrix
exec build/release/bin/norrix "$@"
