#!/usr/bin/env bash
# Runs the fuzz targets in parallel, each for SECONDS (default 600), from the seeds in
# fuzz/corpus/ and a working corpus kept in WORK (default /tmp/pellwin-fuzz). Crashes,
# leaks and time-outs are written to WORK/artifacts/<target>/; logs to WORK/<target>.log.
# Build first:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPELLWIN_FUZZ=ON -DPELLWIN_GUI=OFF -DPELLWIN_TESTS=OFF
#   cmake --build build-fuzz --target fuzz_mime fuzz_enriched fuzz_quoted_printable fuzz_uudecode fuzz_imap fuzz_rtf fuzz_tar
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-600}"
work="${WORK:-/tmp/pellwin-fuzz}"
for target in mime enriched quoted_printable uudecode imap rtf tar; do
    seeds="$top/fuzz/corpus/${target//_/-}"
    extra=(-max_len=16384)
    [[ $target == mime ]] && extra=(-max_len=65536 "-dict=$top/fuzz/mime.dict")
    [[ $target == rtf ]] && extra=(-max_len=65536 "-dict=$top/fuzz/rtf.dict")
    mkdir -p "$work/corpus/$target" "$work/artifacts/$target"
    "$top/build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/$target/" "${extra[@]}" \
        "$work/corpus/$target" "$seeds" > "$work/$target.log" 2>&1 &
done
status=0
for job in $(jobs -p); do wait "$job" || status=1; done
for target in mime enriched quoted_printable uudecode imap rtf tar; do
    echo "$target: $(grep -E '^Done' "$work/$target.log" || echo 'stopped early, see the log')"
done
exit $status
