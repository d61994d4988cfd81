#!/usr/bin/env bash
# Runs a test program beside a desktop keyring of its own: a private D-Bus session bus with a
# gnome-keyring-daemon on it whose login keyring is unlocked with a throwaway password. HOME, the XDG
# folders and the runtime folder point into a scratch folder, so neither the person's own session bus
# nor their keyrings are ever reached. CTest lists and runs keyring_tests through this script.
#   tests/run-with-keyring.sh <program> [arguments...]
# FL_KEYRING_TIMEOUT overrides the time limit in seconds (default 300).
set -uo pipefail

if [ "${1:-}" != "--inside-session" ]; then
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
    chmod 700 "$work/runtime"
    env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
        HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
        XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime" \
        timeout --kill-after=10 "${FL_KEYRING_TIMEOUT:-300}" \
        dbus-run-session -- "$0" --inside-session "$@"
    exit $?
fi
shift

daemon_pid=""
cleanup() {
    if [ -n "$daemon_pid" ]; then
        kill "$daemon_pid" 2>/dev/null
        wait "$daemon_pid" 2>/dev/null
    fi
}
trap cleanup EXIT

export FLTEST_KEYRING_PASSWORD=fltest-keyring-password
printf '%s' "$FLTEST_KEYRING_PASSWORD" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.env" \
        2>"$XDG_RUNTIME_DIR/keyring.log" &
daemon_pid=$!
owned=""
for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        owned=yes
        break
    fi
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$owned" ]; then
    echo "run-with-keyring.sh: gnome-keyring-daemon did not start" >&2
    cat "$XDG_RUNTIME_DIR/keyring.log" >&2
    exit 1
fi

# As for the window tests: GLib's lasting caches are not leaks, and GLib's reader-writer locks upset the
# deadlock detector of ThreadSanitizer (see run-with-display.sh).
here="$(cd "$(dirname "$0")" && pwd)"
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
if [ -n "${TSAN_OPTIONS:-}" ]; then
    export TSAN_OPTIONS="$TSAN_OPTIONS:detect_deadlocks=0"
fi

# The tests' guard lets a test program use the session bus only when it is the one named here.
export FLTEST_PRIVATE_SESSION_BUS="$DBUS_SESSION_BUS_ADDRESS"
"$@"
