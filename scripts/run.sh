#!/usr/bin/env bash
# Installs what is missing, builds and starts the program: scripts/run.sh [FILE]
set -euo pipefail
source "$(dirname "$0")/common.sh"

fl_install_packages
fl_build "$FL_ROOT/build" -DCMAKE_BUILD_TYPE=Release

exec "$FL_ROOT/build/bin/ferrolockui" "$@"
