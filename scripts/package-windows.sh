#!/usr/bin/env bash
# Builds the Windows setup program with NSIS: build-win/VixReader-<version>-setup.exe. It installs the
# program into Program Files, registers *.ferrox and *.ferrolock with it, makes the start-menu shortcut
# that carries the program's application user model ID, and brings an uninstaller.
set -euo pipefail
source "$(dirname "$0")/common.sh"

fl_install_packages
dir="$FL_ROOT/build-win"
fl_build_windows "$dir"

version=$(sed -n 's/^project(ferrolockui VERSION \([0-9.]*\).*/\1/p' "$FL_ROOT/CMakeLists.txt")
stage="$dir/setup-stage"
rm -rf "$stage"
mkdir -p "$stage"
cp "$dir/bin/ferrolockui.exe" "$stage/"
x86_64-w64-mingw32-strip "$stage/ferrolockui.exe"
cp "$FL_ROOT"/packaging/docs/License.txt "$FL_ROOT"/packaging/docs/EULA_*.txt "$FL_ROOT"/packaging/docs/EULA_*.pdf "$stage/"

setup="$dir/VixReader-$version-setup.exe"
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" "$FL_ROOT/packaging/windows/installer.nsi"
fl_log "setup program: $setup"
