#!/usr/bin/env bash
# Builds the header reader's libFuzzer target with clang in build-fuzz/ and runs it:
#   scripts/fuzz.sh SECONDS
# The fuzzer works on a copy of tests/fuzz/corpus/header/, so the committed seeds stay as they are;
# inputs that crash it land in build-fuzz/artifacts/.
set -euo pipefail
source "$(dirname "$0")/common.sh"

if [ $# -ne 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS" >&2
    exit 2
fi
seconds=$1

fl_install_packages
command -v clang++ >/dev/null || { fl_log "clang++ is needed for libFuzzer"; exit 1; }

dir="$FL_ROOT/build-fuzz"
# The engine is built with coverage for the fuzzer and with the sanitizers; only the target links libFuzzer.
CC=clang CXX=clang++ cmake -S "$FL_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFL_SANITIZE=ON -DFL_FUZZ=ON -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j 2 --target header_fuzz

corpus="$dir/corpus/header"
mkdir -p "$corpus" "$dir/artifacts"
cp "$FL_ROOT"/tests/fuzz/corpus/header/* "$corpus"/

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$dir/bin/header_fuzz" -max_len=4096 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$corpus"
