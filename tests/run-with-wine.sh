#!/usr/bin/env bash
# Runs a Windows test program of the cross-build under Wine: CTest lists and runs the Windows tests
# through this script.
#   tests/run-with-wine.sh <program.exe> [arguments...]
# The Wine prefix is private to the build tree (FL_WINE_PREFIX, else <build>/wine-prefix beside the
# program's bin/ folder), made on first use under a lock so that parallel tests do not make it twice.
# Wine's own chatter is off. Windows programs end their lines with CR LF; the CRs are dropped so that
# CTest reads the test lists as it does on Linux. Programs that open windows get a private Xvfb when
# no DISPLAY is set.
set -uo pipefail

program=$1
shift
here="$(cd "$(dirname "$0")" && pwd)"
program_dir="$(cd "$(dirname "$program")" && pwd)"
export WINEPREFIX="${FL_WINE_PREFIX:-$(dirname "$program_dir")/wine-prefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)

mkdir -p "$WINEPREFIX"
(
    flock 9
    if [ ! -f "$WINEPREFIX/.made" ]; then
        "$wine" wineboot --init >/dev/null 2>&1
        /usr/lib/wine/wineserver -w 2>/dev/null || wineserver -w 2>/dev/null
        touch "$WINEPREFIX/.made"
    fi
) 9>"$WINEPREFIX.lock"

if [ -z "${DISPLAY:-}" ] && [ "${FL_WINE_DISPLAY:-}" = "1" ]; then
    exec "$here/run-with-display.sh" env FL_WINE_DISPLAY=0 "$0" "$program" "$@"
fi

"$wine" "$program" "$@" | tr -d '\r'
exit "${PIPESTATUS[0]}"
