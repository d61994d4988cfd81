#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh             Release build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan      ThreadSanitizer build in build-tsan/
#   scripts/test.sh --windows   Windows build (MinGW-w64) in build-win/, its tests run under Wine
#   --no-window-tests           (after the mode) builds and runs all but the window tests, and no
#                               benchmarks: CI's sanitizer runs, where the window tests cost the most
# Further arguments go to ctest (for example -R Utf16).
set -euo pipefail
source "$(dirname "$0")/common.sh"

mode=release
if [ $# -gt 0 ]; then
    case $1 in
        --sanitize) mode=asan; shift ;;
        --tsan) mode=tsan; shift ;;
        --windows) mode=windows; shift ;;
    esac
fi

window_tests=(-DFL_WINDOW_TESTS=ON -DFL_BUILD_BENCH=ON)
if [ "${1:-}" = "--no-window-tests" ]; then
    window_tests=(-DFL_WINDOW_TESTS=OFF -DFL_BUILD_BENCH=OFF)
    shift
fi

fl_install_packages

case $mode in
    release)
        dir="$FL_ROOT/build"
        fl_build "$dir" -DCMAKE_BUILD_TYPE=Release "${window_tests[@]}" ;;
    asan)
        dir="$FL_ROOT/build-asan"
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:allow_user_segv_handler=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        fl_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFL_SANITIZE=ON "${window_tests[@]}" ;;
    tsan)
        dir="$FL_ROOT/build-tsan"
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$FL_ROOT/tests/tsan.supp"
        fl_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFL_TSAN=ON "${window_tests[@]}" ;;
    windows)
        dir="$FL_ROOT/build-win"
        # The Linux build's tool, for the format round trip between the two builds.
        fl_fetch_sources
        [ -f "$FL_ROOT/build/build.ninja" ] ||
            cmake -S "$FL_ROOT" -B "$FL_ROOT/build" -G Ninja "$(fl_werror_option)" -DCMAKE_BUILD_TYPE=Release >/dev/null
        cmake --build "$FL_ROOT/build" -j "$(nproc)" --target flvxtool
        fl_build_windows "$dir" -DFL_LINUX_TOOL="$FL_ROOT/build/bin/flvxtool" ;;
esac

cd "$dir"
ctest --output-on-failure -j "$(nproc)" "$@"
