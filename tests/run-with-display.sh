#!/usr/bin/env bash
# Runs a test program that opens windows: under a virtual X server of its own (Xvfb picks a free display
# itself, so parallel runs never collide), with a fixed language and without the accessibility bus,
# and under a time limit, because a toolkit error that opens a modal message box would otherwise hang
# the run. CTest lists and runs the window tests (ui_tests, app_tests, program_tests) through this script.
#   tests/run-with-display.sh <program> [arguments...]
#   tests/run-with-display.sh --stop-pool POOL
# FL_DISPLAY_TIMEOUT overrides the time limit in seconds (default 300), FL_DISPLAY_SCREEN the screen's
# size and depth (default 1280x1024x24; a pooled server keeps the size it was started with).
#
# Starting Xvfb takes seconds, longer than most window tests. With FL_DISPLAY_POOL set to a folder
# (CTest sets one per test program), the server outlives the run and the next run reuses it: the pool
# holds one server per slot, each slot is locked by the one run using it, so a display never has two
# programs on it at once, and parallel runs take different slots. `--stop-pool` ends a pool's servers.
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

# Starts Xvfb with its output in LOG and writes its display number to DISPLAY_FILE. -noreset: clients
# connect and disconnect one after another; a server that resets whenever its last client leaves
# refuses the next one that comes in during the reset.
start_xvfb() {
    local display_file=$1 log=$2
    Xvfb -displayfd 3 -screen 0 "${FL_DISPLAY_SCREEN:-1280x1024x24}" -nolisten tcp -noreset 3>"$display_file" 2>"$log" </dev/null >/dev/null &
}

wait_for_display() {
    local display_file=$1 pid=$2
    for _ in $(seq 100); do
        [ -s "$display_file" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    head -n 1 "$display_file" 2>/dev/null
}

# A pool slot's server is usable when its process lives and its socket is there.
slot_alive() {
    local slot=$1 pid display
    [ -s "$slot.pid" ] && [ -s "$slot.display" ] || return 1
    pid=$(cat "$slot.pid")
    display=$(head -n 1 "$slot.display")
    kill -0 "$pid" 2>/dev/null && [ -S "/tmp/.X11-unix/X$display" ]
}

stop_pool() {
    local pool=$1 slot
    [ -d "$pool" ] || return 0
    for slot in "$pool"/slot-*.pid; do
        [ -s "$slot" ] && kill "$(cat "$slot")" 2>/dev/null
    done
    rm -f "$pool"/slot-*
}

if [ "${1:-}" = "--stop-pool" ]; then
    stop_pool "$2"
    exit 0
fi

display=""
if [ -n "${FL_DISPLAY_POOL:-}" ]; then
    mkdir -p "$FL_DISPLAY_POOL"
    # Takes the first slot no other run holds; the lock (descriptor 9) lasts until this script ends.
    for index in $(seq 0 63); do
        slot="$FL_DISPLAY_POOL/slot-$index"
        exec 9>"$slot.lock"
        if flock -n 9; then
            if ! slot_alive "$slot"; then
                rm -f "$slot.display" "$slot.pid"
                # setsid: the server is not in this run's process group, so the time limit never ends it;
                # 9>&-: it must not keep the slot locked after this run.
                setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
                    3>"$slot.display" 2>"$slot.log" </dev/null >/dev/null 9>&- &
                echo $! >"$slot.pid"
                display=$(wait_for_display "$slot.display" "$!")
            else
                display=$(head -n 1 "$slot.display")
            fi
            break
        fi
        exec 9>&-
    done
    if [ -z "$display" ]; then
        echo "run-with-display.sh: no display in the pool $FL_DISPLAY_POOL" >&2
        cat "${slot:-/dev/null}.log" >&2 2>/dev/null
        exit 1
    fi
else
    start_xvfb "$work/display" "$work/xvfb.log"
    xvfb_pid=$!
    display=$(wait_for_display "$work/display" "$xvfb_pid")
    if [ -z "$display" ]; then
        echo "run-with-display.sh: Xvfb did not start" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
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
# The program must not inherit the slot's lock either: a child it leaves behind would hold the slot.
timeout --kill-after=10 "${FL_DISPLAY_TIMEOUT:-300}" "$@" 9>&-
