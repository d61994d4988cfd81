#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh             Release build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan      ThreadSanitizer build in build-tsan/
#   scripts/test.sh --windows   Windows build (MinGW-w64) in build-win/, its tests run under Wine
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

fl_install_packages

case $mode in
    release)
        dir="$FL_ROOT/build"
        fl_build "$dir" -DCMAKE_BUILD_TYPE=Release ;;
    asan)
        dir="$FL_ROOT/build-asan"
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:allow_user_segv_handler=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        fl_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFL_SANITIZE=ON ;;
    tsan)
        dir="$FL_ROOT/build-tsan"
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$FL_ROOT/tests/tsan.supp"
        fl_build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFL_TSAN=ON ;;
    windows)
        dir="$FL_ROOT/build-win"
        deps=$(bash "$FL_ROOT/scripts/windows-deps.sh" | tail -n 1)
        export FL_WINDOWS_DEPS="$deps"
        fl_build "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$FL_ROOT/scripts/mingw-w64-x86_64.cmake" \
            -DFL_WINDOWS_DEPS="$deps" -DwxWidgets_CONFIG_EXECUTABLE="$deps/bin/wx-config" ;;
esac

cd "$dir"
ctest --output-on-failure -j "$(nproc)" "$@"
