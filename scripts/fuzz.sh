#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs them:
#   scripts/fuzz.sh SECONDS [header|open]
#     header  the header reader (inputs of up to 4096 bytes)
#     open    status and decrypt of whole files by the file manager (inputs of up to 16384 bytes)
# Without a target name both run, SECONDS each. Each fuzzer works on a copy of its seeds in
# tests/fuzz/corpus/NAME/, so the committed seeds stay as they are; inputs that crash it land in
# build-fuzz/artifacts/ (named crash-…, leak-…, timeout-… or oom-…).
set -euo pipefail
source "$(dirname "$0")/common.sh"

usage() {
    echo "usage: $0 SECONDS [header|open]" >&2
    exit 2
}
if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
    usage
fi
seconds=$1
case ${2:-all} in
    header) targets=(header) ;;
    open) targets=(open) ;;
    all) targets=(header open) ;;
    *) usage ;;
esac

fl_install_packages
command -v clang++ >/dev/null || { fl_log "clang++ is needed for libFuzzer"; exit 1; }

dir="$FL_ROOT/build-fuzz"
# The engine is built with coverage for the fuzzer and with the sanitizers; only the targets link libFuzzer.
fl_fetch_sources
CC=clang CXX=clang++ cmake -S "$FL_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFL_SANITIZE=ON -DFL_FUZZ=ON -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j 2 --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/artifacts"
failed=0
for target in "${targets[@]}"; do
    case $target in
        header) max_len=4096 ;;
        open) max_len=16384 ;;
    esac
    corpus="$dir/corpus/$target"
    mkdir -p "$corpus"
    cp "$FL_ROOT"/tests/fuzz/corpus/"$target"/* "$corpus"/
    fl_log "fuzzing $target for $seconds s"
    "$dir/bin/${target}_fuzz" -max_len="$max_len" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$dir/artifacts/" "$corpus" || { fl_log "$target: the fuzzer stopped with a finding"; failed=1; }
done
exit $failed
