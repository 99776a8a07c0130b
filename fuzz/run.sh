#!/usr/bin/env bash
# Builds the manifest fuzzer with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer and runs it. Needs clang and libclang-rt-14-dev.
#   fuzz/run.sh [seconds] [extra libFuzzer options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="${TEMBREL_FUZZ_BUILD:-$here/../build-fuzz}"
seconds="${1:-600}"
shift || true
cmake -S "$here" -B "$build" -DTEMBREL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4
work="$build/corpus"
mkdir -p "$work" "$build/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$build/fuzz_manifest" "$work" "$here/corpus" -dict="$here/manifest.dict" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=8192 \
    -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$@"
