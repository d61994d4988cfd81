#!/usr/bin/env bash
# Installs what is missing, builds and starts the program: scripts/run.sh [FILE]
set -euo pipefail
source "$(dirname "$0")/common.sh"

fl_install_packages
fl_build "$FL_ROOT/build" -DCMAKE_BUILD_TYPE=Release

program="$FL_ROOT/build/bin/ferrolockui"
if [ ! -x "$program" ]; then
    fl_log "built the engine; the program itself is not part of the build yet"
    exit 0
fi
exec "$program" "$@"
