#!/usr/bin/env bash
# Runs a test program that opens windows: under a private virtual X server (Xvfb picks a free display
# itself, so parallel runs never collide), with a fixed language and without the accessibility bus,
# and under a time limit, because a toolkit error that opens a modal message box would otherwise hang
# the run. CTest lists and runs the window tests (ui_tests, app_tests, program_tests) through this script.
#   tests/run-with-display.sh <program> [arguments...]
# FL_DISPLAY_TIMEOUT overrides the time limit in seconds (default 300).
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# -noreset: the whole-program tests connect and disconnect one client after another; a server that
# resets whenever its last client leaves refuses the next one that comes in during the reset.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
done
display="$(head -n 1 "$work/display" 2>/dev/null)"
if [ -z "$display" ]; then
    echo "run-with-display.sh: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
fi

export DISPLAY=":$display" LANG=C.UTF-8 NO_AT_BRIDGE=1
unset LC_ALL LC_MESSAGES
# GTK, GLib and fontconfig keep caches for the life of the process; LeakSanitizer (in sanitizer builds)
# is told to ignore those, and only those.
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Under ThreadSanitizer: GLib frees reader-writer locks without destroying them, and the deadlock
# detector then stops the process on a failed internal check when the address is used again. The
# window programs run without that detector; races are still reported.
if [ -n "${TSAN_OPTIONS:-}" ]; then
    export TSAN_OPTIONS="$TSAN_OPTIONS:detect_deadlocks=0"
fi
timeout --kill-after=10 "${FL_DISPLAY_TIMEOUT:-300}" "$@"
