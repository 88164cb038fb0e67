#!/usr/bin/env bash
# Opens a large mbox mailbox with pellwin list and with Python's mailbox module, on the
# same file in one run, and prints the times and their ratio. Run by hand:
#   bench/list-mailbox.sh [MESSAGES]        (default 50000; needs a built build/pellwin)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
pellwin="${PELLWIN:-$top/build/pellwin}"
count="${1:-50000}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/Mailboxes/Big.mbox"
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

seconds() { local start end; start=$(date +%s.%N); "$@" > /dev/null; end=$(date +%s.%N); echo "$end - $start" | bc; }

size=$(du -h "$mbox" | cut -f1)
python=$(seconds /usr/bin/python3 -c "import mailbox,sys; box = mailbox.mbox(sys.argv[1]); print(len([m['Subject'] for m in box]))" "$mbox")
pellwin_scan=$(seconds "$pellwin" list "$mbox")
pellwin_date=$(seconds "$pellwin" list "$mbox" --sort Date)
echo "mailbox: $count messages, $size"
echo "python mailbox (subjects): ${python}s"
echo "pellwin list:              ${pellwin_scan}s"
echo "pellwin list --sort Date:  ${pellwin_date}s"
echo "ratio python / pellwin:    $(echo "scale=1; $python / $pellwin_scan" | bc)"
