#!/usr/bin/env bash
# Builds the program (Release, in build/) and takes pictures of the main window in its main states, of
# the key dialogs, of the open copies window, of About and of the splash screen's picture (and the
# windows at double scale), in English and German, each under a private Xvfb: build/screenshots/main-<state>-
# <language>.png and <dialog>-<language>.png. The pictures the documentation shows are then copied into
# docs/screenshots/.
#   scripts/screenshots.sh             the Linux program's windows
#   scripts/screenshots.sh --windows   the Windows program's, under Wine (docs/screenshots/windows-*.png)
# FL_BUILD_DIR and FL_BUILD_TYPE choose another build folder and build type.
set -euo pipefail
source "$(dirname "$0")/common.sh"

fl_install_packages

# --windows: the same windows as the Windows program draws them under Wine, from the Windows build's
# screenshot tool: build-win/screenshots/windows-<state>-<language>.png, copied into docs/screenshots/.
if [ "${1:-}" = "--windows" ]; then
    fl_build_windows "$FL_ROOT/build-win"
    tool="$FL_ROOT/build-win/bin/screenshot_tool.exe"
    shots="$FL_ROOT/build-win/screenshots"
    docs="$FL_ROOT/docs/screenshots"
    mkdir -p "$shots" "$docs"
    for language in en de; do
        for state in none password stored checking busy wrong keylist createkey createkey-busy rename opencopies; do
            picture="$shots/windows-$state-$language.png"
            rm -f "$picture"
            fl_log "Windows: $state ($language)"
            FL_DISPLAY_TIMEOUT=120 "$FL_ROOT/tests/run-with-display.sh" \
                "$FL_ROOT/tests/tools/windows_screenshot.sh" "$tool" "$state" "$language" "$picture"
            cp "$picture" "$docs/"
        done
    done
    # On screens at 144 and 192 DPI (150 % and 200 %): a Wine prefix of its own for each, whose
    # LogPixels is the system's DPI. English only: the German windows add nothing to how they scale.
    # (The account is confirmed by the system's own credential prompt there: nothing of ours to draw.)
    for shot in 144:password 144:keylist 144:createkey 144:rename 144:about \
                192:password 192:keylist 192:createkey 192:opencopies 192:about; do
        dpi=${shot%%:*} state=${shot#*:}
        prefix="$FL_ROOT/build-win/wine-prefix-dpi$dpi"
        if [ ! -f "$prefix/.dpi" ]; then
            FL_WINE_PREFIX="$prefix" "$FL_ROOT/tests/run-with-wine.sh" reg add 'HKCU\Control Panel\Desktop' \
                /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
            touch "$prefix/.dpi"
        fi
        picture="$shots/windows-dpi$dpi-$state-en.png"
        rm -f "$picture"
        fl_log "Windows at $dpi DPI: $state"
        FL_WINE_PREFIX="$prefix" FL_DISPLAY_TIMEOUT=120 FL_DISPLAY_SCREEN=2560x1600x24 \
            "$FL_ROOT/tests/run-with-display.sh" \
            "$FL_ROOT/tests/tools/windows_screenshot.sh" "$tool" "$state" en "$picture"
        cp "$picture" "$docs/"
    done
    fl_log "pictures in $shots; copied to $docs"
    exit 0
fi

dir="${FL_BUILD_DIR:-$FL_ROOT/build}"
fl_build "$dir" -DCMAKE_BUILD_TYPE="${FL_BUILD_TYPE:-Release}"

tool="$dir/bin/screenshot_tool"
shots="$dir/screenshots"
mkdir -p "$shots"

for language in en de; do
    for state in none password stored checking busy wrong wide typing verdict decrypted cancelled; do
        picture="$shots/main-$state-$language.png"
        rm -f "$picture"
        fl_log "main window: $state ($language)"
        FL_DISPLAY_TIMEOUT=60 "$FL_ROOT/tests/run-with-display.sh" "$tool" "$state" "$language" "$picture"
    done
done

for language in en de; do
    for dialog in keylist createkey createkey-busy rename opencopies splash; do
        picture="$shots/$dialog-$language.png"
        rm -f "$picture"
        fl_log "dialog: $dialog ($language)"
        FL_DISPLAY_TIMEOUT=60 "$FL_ROOT/tests/run-with-display.sh" "$tool" "$dialog" "$language" "$picture"
    done
done

# The main window on a screen at double scale: the cog and the header strip must stay sharp.
for language in en de; do
    picture="$shots/main-password-scale2-$language.png"
    rm -f "$picture"
    fl_log "main window at double scale ($language)"
    GDK_SCALE=2 FL_DISPLAY_TIMEOUT=60 "$FL_ROOT/tests/run-with-display.sh" "$tool" password "$language" "$picture"
done
# The other windows at double scale, in English only (the German ones add nothing to how they scale), on
# a screen big enough for the lists' columns at that scale.
for state in none keylist opencopies createkey about account; do
    name=$state
    [ "$state" = none ] && name=main-none
    picture="$shots/$name-scale2-en.png"
    rm -f "$picture"
    fl_log "at double scale: $state"
    GDK_SCALE=2 FL_DISPLAY_SCREEN=2560x1600x24 FL_DISPLAY_TIMEOUT=60 \
        "$FL_ROOT/tests/run-with-display.sh" "$tool" "$state" en "$picture"
done

docs="$FL_ROOT/docs/screenshots"
mkdir -p "$docs"
for name in main-none-en main-password-en main-stored-en main-busy-en main-none-de main-password-de main-stored-de main-busy-de main-wide-de \
            main-checking-en main-checking-de main-wrong-en main-wrong-de splash-en splash-de \
            keylist-en keylist-de createkey-en createkey-de createkey-busy-en createkey-busy-de rename-en rename-de \
            opencopies-en opencopies-de main-password-scale2-en main-password-scale2-de main-none-scale2-en \
            keylist-scale2-en opencopies-scale2-en createkey-scale2-en about-scale2-en account-scale2-en; do
    cp "$shots/$name.png" "$docs/$name.png"
done
fl_log "pictures in $shots; copied to $docs"
