#!/usr/bin/env bash
# Runs the fuzz targets in parallel, each for SECONDS (default 600), from the seeds in
# fuzz/corpus/ and a working corpus kept in WORK (default /tmp/pellwin-fuzz). Crashes,
# leaks and time-outs are written to WORK/artifacts/<target>/; logs to WORK/<target>.log.
# Build first:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPELLWIN_FUZZ=ON -DPELLWIN_GUI=OFF -DPELLWIN_TESTS=OFF
#   cmake --build build-fuzz
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
work="${WORK:-/tmp/pellwin-fuzz}"
# Every target built, or those named in TARGETS.
targets="${TARGETS:-$(find "$top/build-fuzz/fuzz" -maxdepth 1 -type f -executable -name 'fuzz_*' -printf '%f\n' | sed 's/^fuzz_//' | sort)}"
for target in $targets; do
    seeds="$top/fuzz/corpus/${target//_/-}"
    mkdir -p "$seeds"
    extra=(-max_len=16384)
    [[ $target == mime ]] && extra=(-max_len=65536 "-dict=$top/fuzz/mime.dict")
    mkdir -p "$work/corpus/$target" "$work/artifacts/$target"
    "$top/build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/$target/" "${extra[@]}" \
        "$work/corpus/$target" "$seeds" > "$work/$target.log" 2>&1 &
done
status=0
for job in $(jobs -p); do wait "$job" || status=1; done
for target in $targets; do
    echo "$target: $(grep -E '^Done' "$work/$target.log" || echo 'stopped early, see the log')"
done
exit $status
