#!/usr/bin/env bash
# Builds the Windows setup program with NSIS: build-win/VixReader-<version>-setup.exe. It installs the
# program into Program Files, registers *.ferrox and *.ferrolock with it, makes the start-menu shortcut
# that carries the program's application user model ID, and brings an uninstaller.
set -euo pipefail
source "$(dirname "$0")/common.sh"

fl_install_packages
fl_build_windows "$FL_ROOT/build-win"
fl_log "setup program: $(ls "$FL_ROOT"/build-win/VixReader-*-setup.exe)"
