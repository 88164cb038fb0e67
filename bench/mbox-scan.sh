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

# The least of some numbers, and the greatest.
least() { printf '%s\n' "$@" | sort -g | head -1; }
greatest() { printf '%s\n' "$@" | sort -g | tail -1; }
# Elapsed seconds of one run of a command, its output in $work/out.
timed() {
    local start end
    start=$(date +%s.%N)
    "$@" > "$work/out"
    end=$(date +%s.%N)
    echo "$end - $start" | bc
}
# Peak resident kilobytes of one run of a command.
peak() { { /usr/bin/time -f '%M' "$@" > /dev/null; } 2>&1 | tail -1; }

bytes=$(stat -c %s "$mbox")
cat "$mbox" > /dev/null # every run reads from the page cache
wc_s=() scan_s=() scan_in=() scan_kb=() empty_kb=()
: > "$work/empty"
for _ in $(seq "$runs"); do
    wc_s+=("$(timed wc -l "$mbox")")
    scan_s+=("$(timed "$scan" scan "$mbox")")
    read -r messages t < "$work/out"; scan_in+=("$t")
    scan_kb+=("$(peak "$scan" scan "$mbox")")
    empty_kb+=("$(peak "$scan" scan "$work/empty")")
done
wc_kb=$(peak wc -l "$mbox")
wc_best=$(least "${wc_s[@]}")
scan_best=$(least "${scan_s[@]}")
scan_inner=$(least "${scan_in[@]}")
peak_kb=$(greatest "${scan_kb[@]}")
base_kb=$(least "${empty_kb[@]}")

# Compaction of 1 % (every 100th message) against cp of the whole file, each after a sync
# so that neither waits for the other's writes; the mailbox is refreshed from a pristine
# copy before every run. The deletion makes its new file durable (fsync) before renaming
# it, cp does not: cp followed by sync is shown too.
cp "$mbox" "$work/pristine"
cp_s=() cpsync_s=() compact_s=()
for _ in $(seq "$runs"); do
    rm -f "$work/copy"; sync
    start=$(date +%s.%N); cp "$mbox" "$work/copy"; end=$(date +%s.%N)
    cp_s+=("$(echo "$end - $start" | bc)")
    rm -f "$work/copy"; sync
    start=$(date +%s.%N); cp "$mbox" "$work/copy"; sync "$work/copy"; end=$(date +%s.%N)
    cpsync_s+=("$(echo "$end - $start" | bc)")
    rm -f "$work/copy"
    cp "$work/pristine" "$mbox"; sync
    read -r before after t < <("$scan" compact "$mbox" 100)
    compact_s+=("$t")
done
cp_best=$(least "${cp_s[@]}")
cpsync_best=$(least "${cpsync_s[@]}")
compact_best=$(least "${compact_s[@]}")

per_message=$(( (peak_kb - base_kb) * 1024 / messages ))
ratio() { echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }
seconds() { printf '%.3fs' "$1"; }
echo "mailbox: $messages messages, $((bytes / 1048576)) MB (best of $runs runs)"
echo "wc -l:                       $(seconds "$wc_best")"
echo "scan (process):              $(seconds "$scan_best")"
echo "scan (the scan alone):       $(seconds "$scan_inner")"
echo "speed scan / wc -l:          $(ratio "$wc_best" "$scan_best") (whole processes; target at least 0.5; the scan alone: $(ratio "$wc_best" "$scan_inner"))"
echo "peak memory:                 ${peak_kb} KB (empty mailbox: ${base_kb} KB; wc -l: ${wc_kb} KB)"
echo "memory per message:          ${per_message} bytes (target at most 1536)"
echo "cp:                          $(seconds "$cp_best")"
echo "cp and sync:                 $(seconds "$cpsync_best")"
echo "compact 1 % ($before -> $after): $(seconds "$compact_best")"
echo "time compact / cp:           $(ratio "$compact_best" "$cp_best") (target at most 2)"
echo "time compact / cp and sync:  $(ratio "$compact_best" "$cpsync_best")"
