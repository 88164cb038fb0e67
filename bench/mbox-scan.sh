#!/usr/bin/env bash
# Scans and compacts a large generated mbox mailbox and compares with wc -l and cp on the
# same file in one run. Run by hand (needs a build configured with -DPELLWIN_BENCH=ON):
#   bench/mbox-scan.sh [MESSAGES]            (default 100000)
# SCAN_MAILBOX=path/to/scan_mailbox picks another build; RUNS=n repeats each timing and
# keeps the best.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
scan="${SCAN_MAILBOX:-$top/build/scan_mailbox}"
count="${1:-100000}"
runs="${RUNS:-3}"
[ -x "$scan" ] || { echo "no $scan: configure with -DPELLWIN_BENCH=ON and build" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (apt install time)" >&2; exit 1; }
work="$(mktemp -d "${BENCH_DIR:-/tmp}/mbox-scan.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mbox="$work/mbox"

# Messages of a few kilobytes with the header lines real mail carries.
/usr/bin/python3 - "$mbox" "$count" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
line = "A line of body text for the benchmark, long enough to look like mail.\n"
with open(path, "w") as f:
    for i in range(count):
        s = i % 97
        f.write(f"From sender{s}@example.org Thu Dec 31 10:{i % 60:02d}:00 2026\n"
                f"Return-Path: <sender{s}@example.org>\n"
                f"Received: from mail{s}.example.org (mail{s}.example.org [192.0.2.{s}])\n"
                f"\tby mx.example.net with ESMTP id {i:08x}; Thu, 31 Dec 2026 10:{i % 60:02d}:00 +0000\n"
                f"Message-ID: <{i}.{s}@mail{s}.example.org>\n"
                f"Date: Thu, 31 Dec 2026 10:{i % 60:02d}:00 +0000\n"
                f"From: Sender {s} <sender{s}@example.org>\n"
                f"To: you@example.net\nSubject: Message number {i}\n"
                f"MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n")
        f.write(line * (10 + i % 60) + "\n")
PY

# The best of the runs: elapsed seconds and peak resident kilobytes of a command.
measure() {
    local best="" rss="" out
    for _ in $(seq "$runs"); do
        out=$( { /usr/bin/time -f '%e %M' "$@" > /dev/null; } 2>&1 | tail -1)
        set -- "$@"
        local e=${out% *} m=${out#* }
        if [ -z "$best" ] || [ "$(echo "$e < $best" | bc)" = 1 ]; then best=$e; fi
        if [ -z "$rss" ] || [ "$m" -gt "$rss" ]; then rss=$m; fi
    done
    echo "$best $rss"
}

bytes=$(stat -c %s "$mbox")
cat "$mbox" > /dev/null # both start from the page cache
read -r wc_s _ < <(measure wc -l "$mbox")
read -r scan_s scan_kb < <(measure "$scan" scan "$mbox")
: > "$work/empty"
read -r _ empty_kb < <(measure "$scan" scan "$work/empty")
messages=$("$scan" scan "$mbox")

# Compaction of 1 % (every 100th message) against cp of the whole file; the mailbox is
# refreshed from a pristine copy before every run.
cp "$mbox" "$work/pristine"
cp_best="" compact_best=""
for _ in $(seq "$runs"); do
    rm -f "$work/copy"
    start=$(date +%s.%N); cp "$mbox" "$work/copy"; end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$cp_best" ] || [ "$(echo "$t < $cp_best" | bc)" = 1 ]; then cp_best=$t; fi
    cp "$work/pristine" "$mbox"
    read -r before after t < <("$scan" compact "$mbox" 100)
    if [ -z "$compact_best" ] || [ "$(echo "$t < $compact_best" | bc)" = 1 ]; then compact_best=$t; fi
done

per_message=$(( (scan_kb - empty_kb) * 1024 / messages ))
echo "mailbox: $messages messages, $((bytes / 1048576)) MB"
echo "wc -l:                 ${wc_s}s"
echo "scan:                  ${scan_s}s   peak ${scan_kb} KB (empty mailbox: ${empty_kb} KB)"
echo "memory per message:    ${per_message} bytes (target at most 1536)"
echo "speed scan / wc -l:    $(echo "scale=2; $wc_s / $scan_s" | bc)   (target at least 0.5)"
echo "cp:                    ${cp_best}s"
echo "compact 1 % ($before -> $after): ${compact_best}s"
echo "time compact / cp:     $(echo "scale=2; $compact_best / $cp_best" | bc)   (target at most 2)"
