#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs the norrix server.
# Arguments are passed to norrix; without any it serves the shipped default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release norrix
# The default configuration is protobuf (built beside the program as bin/config.pb); the
# program's own lookup without -config only knows config.json, so it is named here.
if (($# == 0)); then set -- -config build/release/bin/config.pb; fi
exec build/release/bin/norrix "$@"
