#!/usr/bin/env bash
# Builds the program (Release, in build/) and takes pictures of the main window in its main states, in
# English and German, each under a private Xvfb: build/screenshots/main-<state>-<language>.png. The
# pictures the documentation shows are then copied into docs/screenshots/.
#   scripts/screenshots.sh
# FL_BUILD_DIR and FL_BUILD_TYPE choose another build folder and build type.
set -euo pipefail
source "$(dirname "$0")/common.sh"

fl_install_packages
dir="${FL_BUILD_DIR:-$FL_ROOT/build}"
fl_build "$dir" -DCMAKE_BUILD_TYPE="${FL_BUILD_TYPE:-Release}"

tool="$dir/bin/screenshot_tool"
shots="$dir/screenshots"
mkdir -p "$shots"

for language in en de; do
    for state in none password stored busy wide; do
        picture="$shots/main-$state-$language.png"
        rm -f "$picture"
        fl_log "main window: $state ($language)"
        FL_DISPLAY_TIMEOUT=60 "$FL_ROOT/tests/run-with-display.sh" "$tool" "$state" "$language" "$picture"
    done
done

docs="$FL_ROOT/docs/screenshots"
mkdir -p "$docs"
for name in main-none-en main-password-en main-stored-en main-busy-en main-none-de main-password-de main-stored-de main-busy-de main-wide-de; do
    cp "$shots/$name.png" "$docs/$name.png"
done
fl_log "pictures in $shots; copied to $docs"
