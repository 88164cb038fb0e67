#!/usr/bin/env bash
# Lists a large mbox mailbox with pellwin list, against mutt opening it (read-only, in a
# private tmux server, as bench/open-mailbox.sh runs it) and grep picking its Subject lines,
# on the same file in one run; every row is a whole process, timed from its start until it
# exits, with its peak resident memory. Run by hand:
#   bench/list-mailbox.sh [MESSAGES]        (default 50000; needs a built build/pellwin,
#                                            mutt and tmux)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
pellwin="${PELLWIN:-$top/build/pellwin}"
count="${1:-50000}"
command -v mutt > /dev/null || { echo "mutt is not installed (apt-get install mutt)" >&2; exit 2; }
command -v tmux > /dev/null || { echo "tmux is not installed (apt-get install tmux)" >&2; exit 2; }
work="$(mktemp -d)"
socket="pellwin-list-$$"
cleanup() { tmux -L "$socket" kill-server 2> /dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/Mail" "$work/Mailboxes/Big.mbox"
mbox="$work/Mailboxes/Big.mbox/mbox"

/usr/bin/python3 - "$mbox" "$count" <<'PY'
import sys
path, count = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(count):
        f.write(f"From sender{i % 97}@example.org Thu Dec 31 10:{i % 60:02d}:00 2026\n"
                f"From: Sender {i % 97} <sender{i % 97}@example.org>\n"
                f"To: you@example.org\nSubject: Message number {i}\n"
                f"Date: Thu, 31 Dec 2026 10:{i % 60:02d}:00 +0000\n\n")
        f.write(("A line of body text for the benchmark.\n" * (5 + i % 20)) + "\n")
PY

# Prints "SECONDS PEAK_KB" of one whole run of a command.
measure() {
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$work/rss" "$@" > /dev/null
    end=$(date +%s.%N)
    echo "$(echo "$end - $start" | bc) $(tail -1 "$work/rss")"
}
# mutt needs a terminal: it runs in the tmux server, opens the mailbox and quits.
mutt_measure() {
    local out="$work/mutt.out"
    rm -f "$out"
    cat > "$work/mutt.sh" <<EOF
#!/bin/bash
start=\$(date +%s.%N)
/usr/bin/time -f %M -o "$work/mutt.rss" mutt -R -n -F /dev/null -f "$mbox" -e 'set sort=mailbox-order' -e 'push "<quit>"'
end=\$(date +%s.%N)
echo "\$start \$end \$(tail -1 "$work/mutt.rss")" > "$out.part" && mv "$out.part" "$out"
EOF
    chmod +x "$work/mutt.sh"
    tmux -L "$socket" new-session -d -x 160 -y 50 "$work/mutt.sh"
    while [ ! -f "$out" ]; do
        sleep 0.05
        if ! tmux -L "$socket" has-session 2> /dev/null; then
            sleep 0.5
            [ -f "$out" ] || { echo "mutt ended without a time" >&2; exit 1; }
        fi
    done
    awk '{ printf "%.4f %d\n", $2 - $1, $3 }' "$out"
}

size=$(du -h "$mbox" | cut -f1)
cat "$mbox" > /dev/null # every run reads from the page cache
read -r grep_s grep_kb < <(measure grep '^Subject:' "$mbox")
read -r mutt_s mutt_kb < <(mutt_measure)
read -r scan_s scan_kb < <(measure "$pellwin" list "$mbox")
read -r list_s list_kb < <(measure "$pellwin" list "$mbox")
read -r date_s date_kb < <(measure "$pellwin" list "$mbox" --sort Date)
echo "mailbox: $count messages, $size"
printf '%-34s %9s %14s %14s\n' "" seconds "peak RSS (kB)" "pellwin / it"
printf '%-34s %9.3f %14s %14.2f\n' "grep '^Subject:'" "$grep_s" "$grep_kb" "$(echo "$list_s / $grep_s" | bc -l)"
printf '%-34s %9.3f %14s %14.2f\n' "mutt -R (open and quit)" "$mutt_s" "$mutt_kb" "$(echo "$list_s / $mutt_s" | bc -l)"
printf '%-34s %9.3f %14s\n' "pellwin list (first: the scan)" "$scan_s" "$scan_kb"
printf '%-34s %9.3f %14s\n' "pellwin list" "$list_s" "$list_kb"
printf '%-34s %9.3f %14s\n' "pellwin list --sort Date" "$date_s" "$date_kb"
