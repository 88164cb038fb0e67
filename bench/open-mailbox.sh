#!/usr/bin/env bash
# Opens one large mbox mailbox with mutt and with Pellwin in one run and prints the times,
# their ratios and the memory per message. Run by hand:
#   cmake -S . -B build -G Ninja -DPELLWIN_GUI=OFF -DPELLWIN_BENCH=ON && cmake --build build
#   bench/open-mailbox.sh [MESSAGES] [RUNS]     (default 100000 messages, about 1 GB; 3 runs)
#
# Pellwin is build/open_mailbox (bench/open_mailbox.cpp): the mailbox window's way of opening
# a mailbox, first with no table of contents (it scans the file and writes the table), then
# with the table it wrote. The open is timed as a whole process, from its start until it
# exits, as mutt is (the "open-only" runs); the in-process figures and the sorts come from
# further runs. mutt runs in a private tmux server (it needs a terminal),
# read-only, without configuration, in mailbox order, and the time is taken from its start
# until it exits. Sorting in mutt is timed as extra mutt runs that sort SORTS times by date
# (or subject) and back to mailbox order before quitting, less the plain open, divided by
# SORTS. Every program reads the file from the page cache: it is read once beforehand.
# The best of RUNS is reported for each time.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bench="${OPEN_MAILBOX:-$top/build/open_mailbox}"
count="${1:-100000}"
runs="${2:-3}"
sorts="${SORTS:-10}"
[ -x "$bench" ] || { echo "no $bench: configure with -DPELLWIN_BENCH=ON and build" >&2; exit 2; }
command -v mutt > /dev/null || { echo "mutt is not installed (apt-get install mutt)" >&2; exit 2; }
command -v tmux > /dev/null || { echo "tmux is not installed (apt-get install tmux)" >&2; exit 2; }

work="$(mktemp -d)"
socket="pellwin-bench-$$"
cleanup() { tmux -L "$socket" kill-server 2> /dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/Mail" "$work/Mailboxes/Big.mbox"
mbox="$work/Mailboxes/Big.mbox/mbox"
table="$work/Mailboxes/Big.mbox/TableOfContents"

echo "making $count messages in $mbox ..." >&2
/usr/bin/python3 "$top/bench/make-mbox.py" "$mbox" "$count"
cat "$mbox" > /dev/null
bytes=$(stat -c %s "$mbox")

# mutt KEYS: prints "SECONDS MAXRSS_KB" of one mutt run that pushes KEYS after opening.
mutt_run() {
    local out="$work/mutt.out"
    rm -f "$out"
    cat > "$work/mutt.sh" <<EOF
#!/bin/bash
start=\$(date +%s.%N)
/usr/bin/time -f %M -o "$work/mutt.rss" mutt -R -n -F /dev/null -f "$mbox" -e 'set sort=mailbox-order' -e 'push "$1<quit>"'
end=\$(date +%s.%N)
echo "\$start \$end \$(cat "$work/mutt.rss")" > "$out.part" && mv "$out.part" "$out"
EOF
    chmod +x "$work/mutt.sh"
    tmux -L "$socket" new-session -d -x 160 -y 50 "$work/mutt.sh"
    while [ ! -f "$out" ]; do
        sleep 0.05
        if ! tmux -L "$socket" has-session 2> /dev/null; then
            sleep 0.5
            [ -f "$out" ] || { echo "mutt ended without a time (keys: $1)" >&2; exit 1; }
        fi
    done
    awk '{ printf "%.4f %d\n", $2 - $1, $3 }' "$out"
}

# pellwin: prints the open_mailbox output of one run.
pellwin_run() { "$bench" "$mbox"; }
# pellwin as a whole process, opening only: prints "SECONDS MAXRSS_KB".
pellwin_process() {
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$work/pellwin.rss" "$bench" "$mbox" 40 open-only > /dev/null
    end=$(date +%s.%N)
    echo "$(echo "$end - $start" | bc) $(tail -1 "$work/pellwin.rss")"
}
field() { awk -F': ' -v key="$1" '$1 == key { print $2 }'; }
best() { sort -g | head -1; }
repeat() { local keys="" i; for ((i = 0; i < sorts; i++)); do keys+="$1"; done; echo "$keys"; }

scan_process=() toc_process=() mutt_open=() mutt_date=() mutt_subject=() scan=() toc=() toc_date=() toc_subject=()
for ((run = 1; run <= runs; run++)); do
    echo "run $run of $runs ..." >&2
    read -r seconds mutt_rss < <(mutt_run "")
    mutt_open+=("$seconds")
    read -r seconds _ < <(mutt_run "$(repeat '<sort-mailbox>d<sort-mailbox>u')")
    mutt_date+=("$(echo "($seconds - ${mutt_open[-1]}) / $sorts" | bc -l)")
    read -r seconds _ < <(mutt_run "$(repeat '<sort-mailbox>s<sort-mailbox>u')")
    mutt_subject+=("$(echo "($seconds - ${mutt_open[-1]}) / $sorts" | bc -l)")

    rm -f "$table"
    read -r seconds scan_rss < <(pellwin_process)
    scan_process+=("$seconds")
    read -r seconds toc_rss < <(pellwin_process)
    toc_process+=("$seconds")

    rm -f "$table"
    first=$(pellwin_run)
    [ "$(field table_before <<< "$first")" = no ] && [ "$(field table_after <<< "$first")" = yes ] ||
        { echo "the first open did not build the table of contents:" >&2; echo "$first" >&2; exit 1; }
    scan+=("$(field open_seconds <<< "$first")")
    second=$(pellwin_run)
    [ "$(field table_before <<< "$second")" = yes ] || { echo "no table of contents for the second open" >&2; exit 1; }
    toc+=("$(field open_seconds <<< "$second")")
    toc_date+=("$(field sort_date_seconds <<< "$second")")
    toc_subject+=("$(field sort_subject_seconds <<< "$second")")
done

m_open=$(printf '%s\n' "${mutt_open[@]}" | best)
m_date=$(printf '%s\n' "${mutt_date[@]}" | best)
m_subject=$(printf '%s\n' "${mutt_subject[@]}" | best)
p_scan_process=$(printf '%s\n' "${scan_process[@]}" | best)
p_toc_process=$(printf '%s\n' "${toc_process[@]}" | best)
p_scan=$(printf '%s\n' "${scan[@]}" | best)
p_toc=$(printf '%s\n' "${toc[@]}" | best)
p_date=$(printf '%s\n' "${toc_date[@]}" | best)
p_subject=$(printf '%s\n' "${toc_subject[@]}" | best)
messages=$(field messages <<< "$second")
ratio() { echo "scale=1; $1 / $2" | bc -l; }
per_message() { echo "$1 * 1024 / $messages" | bc; }

echo
echo "mailbox: $messages messages, $bytes bytes ($(numfmt --to=iec "$bytes"))"
pratio() { echo "scale=3; $1 / $2" | bc -l | sed 's/^\./0./'; }
printf '%-46s %10s %10s %13s %26s\n' "" mutt Pellwin "Pellwin/mutt" "peak RSS kB mutt / Pellwin"
printf '%-46s %9.3fs %9.3fs %13s %26s\n' "open, whole process, with a valid table" "$m_open" "$p_toc_process" "$(pratio "$p_toc_process" "$m_open")" "$mutt_rss / $toc_rss"
printf '%-46s %9.3fs %9.3fs %13s %26s\n' "open, whole process, scanning, table written" "$m_open" "$p_scan_process" "$(pratio "$p_scan_process" "$m_open")" "$mutt_rss / $scan_rss"
printf '%-46s %10s %9.3fs\n' "open in-process, with a valid table" "" "$p_toc"
printf '%-46s %10s %9.3fs\n' "open in-process, scanning" "" "$p_scan"
printf '%-44s %9.3fs %9.3fs\n' "sort by date" "$m_date" "$p_date"
printf '%-44s %9.3fs %9.3fs\n' "sort by subject" "$m_subject" "$p_subject"
echo
echo "memory (resident) per message:"
echo "  mutt, peak of the whole run:          $(per_message "$mutt_rss") bytes (max RSS $mutt_rss kB)"
echo "  Pellwin with the table, peak:          $(per_message "$(field max_rss_kb <<< "$second")") bytes (max RSS $(field max_rss_kb <<< "$second") kB)"
echo "  Pellwin with the table, open list:     $(field bytes_per_message <<< "$second") bytes (growth while opening)"
echo "  Pellwin scanning, peak:                $(per_message "$(field max_rss_kb <<< "$first")") bytes (max RSS $(field max_rss_kb <<< "$first") kB)"
echo "  Pellwin scanning, open list:           $(field bytes_per_message <<< "$first") bytes (growth while opening)"
echo "(mutt sorts: ($sorts x sort and back to mailbox order, less the open) / $sorts; Pellwin: one sort of the open list)"
