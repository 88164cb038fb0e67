#!/usr/bin/env bash
# Decodes 1,000 generated MIME messages with attachments three ways on the same files in
# one run: Pellwin's decoder (bench/pellwin-mime-decode), munpack from mpack, and a small
# decoder over GMime 3 (bench/gmime_decode.c). Each writes every message's text and every
# attachment to files. Prints the times and Pellwin's ratio against each. Then one message
# with a BIG_MB (default 50) MB attachment, as whole processes: `pellwin show MBOX 1
# --attachments DIR` against the GMime decoder and munpack, with each one's peak RSS.
# Run by hand:
#   cmake -S . -B build -G Ninja -DPELLWIN_GUI=OFF -DPELLWIN_BENCH=ON && cmake --build build
#   bench/mime-decode.sh [MESSAGES] [ROUNDS]     (defaults 1000 and 5; best round counts)
# Needs munpack (Debian's mpack), libgmime-3.0-dev and pkg-config.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
decoder="${PELLWIN_MIME_DECODE:-$top/build/bench/pellwin-mime-decode}"
pellwin_program="${PELLWIN_PROGRAM:-$top/build/pellwin}"
big_mb="${BIG_MB:-50}"
count="${1:-1000}"
rounds="${2:-5}"
work="$(mktemp -d)"
# MIME_BENCH_KEEP=1 keeps the messages and outputs, for profiling.
if [[ -n "${MIME_BENCH_KEEP:-}" ]]; then echo "work directory: $work"; else trap 'rm -rf "$work"' EXIT; fi
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/messages"

cc -O2 -o "$work/gmime_decode" "$top/bench/gmime_decode.c" $(pkg-config --cflags --libs gmime-3.0)

/usr/bin/python3 - "$work/messages" "$count" <<'PY'
# Mixed messages from Python's email package: plain text in several transfer encodings
# and charsets, multipart/mixed with one to three base64 attachments of 1 KB to 150 KB,
# multipart/alternative, and forwarded messages with attachments of their own. Every
# attachment name is unique, so no decoder spends time finding a free name.
import os, random, sys
from email.message import EmailMessage
from email.policy import SMTP
directory, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(2026)
policy = SMTP.clone(linesep="\n")
words = "the quick brown fox jumps over lazy dog caf\u00e9 na\u00efve \u00fcber mail decode".split()
def text(lines):
    return "".join(" ".join(rng.choice(words) for _ in range(rng.randint(5, 14))) + "\n" for _ in range(lines))
def blob(n):
    return rng.randbytes(n)
def base(i, kind):
    m = EmailMessage()
    m["From"] = f"Sender {i % 50} <s{i % 50}@example.org>"
    m["To"] = "reader@example.org"
    m["Subject"] = f"{kind} message {i}"
    m["Date"] = "Thu, 31 Dec 2026 08:00:00 +0000"
    m["Message-ID"] = f"<bench-{i}@example.org>"
    return m
total = 0
for i in range(count):
    kind = ("plain", "mixed", "mixed", "mixed", "alternative", "forward")[i % 6]
    m = base(i, kind)
    cte = rng.choice(["quoted-printable", "base64", "8bit"])
    charset = rng.choice(["utf-8", "iso-8859-1"])
    m.set_content(text(rng.randint(3, 60)), charset=charset, cte=cte)
    if kind == "alternative":
        m.add_alternative("<html><body><p>" + text(20).replace("\n", "<br>") + "</p></body></html>\n", subtype="html")
    if kind == "mixed":
        for n in range(rng.randint(1, 3)):
            m.add_attachment(blob(rng.randint(1000, 150000)), maintype="application", subtype="octet-stream",
                             filename=f"m{i:05d}-{n}.bin")
    if kind == "forward":
        inner = base(i + count, "inner")
        inner.set_content(text(10))
        inner.add_attachment(blob(rng.randint(1000, 50000)), maintype="image", subtype="png",
                             filename=f"m{i:05d}-inner.png")
        m.add_attachment(inner)
    data = m.as_bytes(policy=policy)
    total += len(data)
    with open(os.path.join(directory, f"{i:05d}.eml"), "wb") as f:
        f.write(data)
print(f"{count} messages, {total / 1e6:.1f} MB")
PY

files=("$work"/messages/*.eml)
# Best of the rounds, in seconds; the output directory is emptied before each round.
best() {
    local name="$1"; shift
    local best_time="" start end t
    for ((r = 0; r < rounds; r++)); do
        rm -rf "$work/out-$name"; mkdir -p "$work/out-$name"
        start=$(date +%s.%N)
        "$@" > /dev/null
        end=$(date +%s.%N)
        t=$(echo "$end - $start" | bc)
        if [[ -z "$best_time" ]] || (( $(echo "$t < $best_time" | bc) )); then best_time=$t; fi
    done
    echo "$best_time"
}

pellwin=$(best pellwin "$decoder" "$work/out-pellwin" "${files[@]}")
munpack=$(best munpack munpack -q -t -C "$work/out-munpack" "${files[@]}")
gmime=$(best gmime "$work/gmime_decode" "$work/out-gmime" "${files[@]}")

# The attachments each wrote, as a digest of their sorted MD5 sums: all three must agree.
digest() { (cd "$1" && find . -type f -name "$2" -exec md5sum {} + | awk '{print $1}' | sort | md5sum | cut -c1-12); }
p_files=$(find "$work/out-pellwin/attachments" -type f -name 'm*' | wc -l)
p_sum=$(digest "$work/out-pellwin/attachments" 'm*')
m_sum=$(digest "$work/out-munpack" 'm*')
g_sum=$(digest "$work/out-gmime" '*_m*')
echo "attachments: $p_files files; digests pellwin $p_sum, munpack $m_sum, gmime $g_sum" \
     "($([[ $p_sum == "$m_sum" && $p_sum == "$g_sum" ]] && echo identical || echo DIFFERENT))"
echo "pellwin decoder:  ${pellwin}s"
echo "munpack:          ${munpack}s"
echo "gmime 3 decoder:  ${gmime}s"
echo "ratio pellwin / munpack: $(echo "scale=2; $pellwin / $munpack" | bc)"
echo "ratio pellwin / gmime:   $(echo "scale=2; $pellwin / $gmime" | bc)"

# --- One message with a large attachment, whole processes, with peak RSS ---
/usr/bin/python3 - "$work/big.eml" "$big_mb" <<'PY'
import random, sys
from email.message import EmailMessage
from email.policy import SMTP
path, megabytes = sys.argv[1], int(sys.argv[2])
m = EmailMessage()
m["From"] = "Sender <s@example.org>"
m["To"] = "reader@example.org"
m["Subject"] = "a large attachment"
m["Date"] = "Thu, 31 Dec 2026 08:00:00 +0000"
m["Message-ID"] = "<bench-big@example.org>"
m.set_content("The file is attached.\n")
m.add_attachment(random.Random(7).randbytes(megabytes << 20), maintype="application",
                 subtype="octet-stream", filename="big.bin")
with open(path, "wb") as f:
    f.write(m.as_bytes(policy=SMTP.clone(linesep="\n")))
PY
{ echo "From s@example.org Thu Dec 31 08:00:00 2026"; cat "$work/big.eml"; } > "$work/big.mbox"
# Best time and the peak RSS of that round (KiB), as "seconds kib".
best_rss() {
    local name="$1"; shift
    local best_time="" best_kib="" t kib
    for ((r = 0; r < rounds; r++)); do
        rm -rf "$work/big-$name"; mkdir -p "$work/big-$name"
        /usr/bin/time -f "%e %M" -o "$work/time-$name" "$@" > /dev/null 2>&1
        read -r t kib < "$work/time-$name"
        if [[ -z "$best_time" ]] || (( $(echo "$t < $best_time" | bc) )); then best_time=$t; fi
        if [[ -z "$best_kib" ]] || (( kib > best_kib )); then best_kib=$kib; fi
    done
    echo "$best_time $best_kib"
}
read -r bp bp_kib < <(best_rss pellwin "$pellwin_program" show "$work/big.mbox" 1 --attachments "$work/big-pellwin")
read -r bg bg_kib < <(best_rss gmime "$work/gmime_decode" "$work/big-gmime" "$work/big.eml")
read -r bm bm_kib < <(best_rss munpack munpack -q -t -C "$work/big-munpack" "$work/big.eml")
size_mb=$(echo "scale=1; $(stat -c %s "$work/big.eml") / 1048576" | bc)
same=$([[ $(md5sum < "$work/big-pellwin/big.bin") == $(cat "$work"/big-gmime/*big.bin | md5sum) ]] && echo identical || echo DIFFERENT)
echo "large attachment: ${big_mb} MiB file, ${size_mb} MiB message; pellwin and gmime files $same"
echo "pellwin show --attachments: ${bp}s, peak RSS $((bp_kib / 1024)) MiB"
echo "gmime 3 decoder:            ${bg}s, peak RSS $((bg_kib / 1024)) MiB"
echo "munpack:                    ${bm}s, peak RSS $((bm_kib / 1024)) MiB"
echo "ratio pellwin / gmime:   $(echo "scale=2; $bp / $bg" | bc)"
echo "ratio pellwin / munpack: $(echo "scale=2; $bp / $bm" | bc)"
