#!/usr/bin/env bash
# Retrieves the same generated messages over IMAP from one private Dovecot with mbsync,
# fetchmail and pellwin fetch, in one run, and prints times, milliseconds a message, the
# ratios of pellwin to the others and the peak memory of each; then times the header
# listing of a server folder of the same messages. Run by hand:
#   bench/imap-fetch.sh [MESSAGES]          (default 10000; needs build/pellwin and
#                                            build/bench/pellwin-imap-headers from a build
#                                            with -DPELLWIN_BENCH=ON, and the Debian
#                                            packages dovecot-imapd, isync, fetchmail, time)
# Every program gets the messages freshly loaded, deletes them on the server and stores
# them in a place of its own:
#   mbsync                 a maildir (one file a message, fsynced, its defaults); it
#                          cannot move mail, so a second run pushes the messages' trashed
#                          flag (set here between the runs, not timed) and expunges the
#                          server: "mbsync" is the time of both runs, "mbsync pull" the first
#   fetchmail --bsmtp FILE its plain-file form: no delivery process at all
#   pellwin fetch          the Active mailbox with its lock files and table of contents
# PELLWIN_PROTOCOLS (default "IMAP4 IMAP2") are the account protocols pellwin fetches with;
# one whose inbox is not a fetch source on this build is reported and left out.
# PELLWIN_HOST_FLAGS (default "--delete") are the flags of "pellwin hosts add"; with --keep
# the messages stay on the server (a look at the retrieval alone).
# PELLWIN_WRAPPER is put in front of pellwin (a profiler: "perf record -g -o FILE").
# BENCH_QUICK=1 leaves out the header listing; BENCH_PELLWIN_ONLY=1 runs pellwin alone.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
pellwin="${PELLWIN:-$top/build/pellwin}"
lister="${PELLWIN_IMAP_HEADERS:-$top/build/bench/pellwin-imap-headers}"
count="${1:-10000}"
protocols="${PELLWIN_PROTOCOLS:-IMAP4 IMAP2}"
host_flags="${PELLWIN_HOST_FLAGS:---delete}"
for tool in /usr/sbin/dovecot /usr/bin/doveadm /usr/bin/mbsync /usr/bin/fetchmail /usr/bin/time "$pellwin" "$lister"; do
    [ -x "$tool" ] || { echo "missing $tool (apt-get install dovecot-imapd isync fetchmail time)" >&2; exit 2; }
done

. "$top/bench/dovecot-bench.sh"
bench_workspace
bench_start_dovecot
bench_messages

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
       TMPDIR="$work/home/tmp" FETCHMAILHOME="$work/home/.fetchmail"
mkdir -p "$TMPDIR" "$FETCHMAILHOME" "$HOME/Mailboxes" "$work/out/mbsync"
chmod 700 "$FETCHMAILHOME"
printf 'alice-secret\n' > "$work/password"

declare -A time_of peak_of cpu_of
names=()
record() {  # name, seconds, peak, cpu
    names+=("$1")
    time_of[$1]=$2 peak_of[$1]=$3 cpu_of[$1]=$4
}
expect_empty() {  # name
    local remaining
    remaining="$(left)"
    [ "$remaining" = 0 ] || { echo "$1 left $remaining messages on the server" >&2; exit 1; }
}

# --- mbsync: pull into a maildir, then push the trashed flag and expunge the server.
cat > "$work/mbsyncrc" <<RC
IMAPAccount bench
Host 127.0.0.1
Port $imap_port
User alice
Pass alice-secret
SSLType None
AuthMechs LOGIN

IMAPStore far
Account bench

MaildirStore near
Path $work/out/mbsync/
Inbox $work/out/mbsync/INBOX

Channel bench
Far :far:
Near :near:
Patterns INBOX
Create Near
SyncState *
RC
chmod 600 "$work/mbsyncrc"
trash_all() {  # every message of the maildir gets the T flag, as a mail reader would set it
    /usr/bin/python3 - "$work/out/mbsync/INBOX" <<'PY'
import os, sys
box = sys.argv[1]
for sub in ("new", "cur"):
    for name in os.listdir(os.path.join(box, sub)):
        base, _, flags = name.partition(":2,")
        os.rename(os.path.join(box, sub, name), os.path.join(box, "cur", base + ":2," + "".join(sorted(set(flags + "T")))))
PY
}
if [ -z "${BENCH_PELLWIN_ONLY:-}" ]; then
load
measure /usr/bin/mbsync -c "$work/mbsyncrc" --pull-new bench
pull_seconds=$seconds pull_peak=$peak pull_cpu=$cpu
stored=$(find "$work/out/mbsync/INBOX/cur" "$work/out/mbsync/INBOX/new" -type f | wc -l)
[ "$stored" = "$count" ] || { echo "mbsync stored $stored messages, not $count" >&2; exit 1; }
trash_all
measure /usr/bin/mbsync -c "$work/mbsyncrc" --push-flags --expunge-far bench
expect_empty mbsync
record "mbsync" "$(echo "$pull_seconds + $seconds" | bc)" "$(( pull_peak > peak ? pull_peak : peak ))" \
    "$(echo "$pull_cpu + $cpu" | bc)"
record "mbsync pull" "$pull_seconds" "$pull_peak" "$pull_cpu"

# --- fetchmail over IMAP into a plain file; it deletes what it fetched.
cat > "$work/fetchmailrc" <<RC
set no syslog
poll 127.0.0.1 protocol imap port $imap_port auth password
    user alice password alice-secret is root here
RC
chmod 600 "$work/fetchmailrc"
load
measure /usr/bin/fetchmail -f "$work/fetchmailrc" --nodetach --nosyslog --sslproto "" --bsmtp "$work/out/bsmtp"
expect_empty "fetchmail --bsmtp"
stored=$(grep -c '^MAIL FROM:' "$work/out/bsmtp")
[ "$stored" = "$count" ] || { echo "fetchmail stored $stored messages, not $count" >&2; exit 1; }
record "fetchmail --bsmtp" "$seconds" "$peak" "$cpu"
fi

# --- pellwin fetch, once for each account protocol.
measured=()
for protocol in $protocols; do
    rm -rf "$HOME/Mailboxes/Active.mbox" "$XDG_DATA_HOME/Pellwin" "$HOME/.cache"
    "$pellwin" hosts add --protocol "$protocol" --host 127.0.0.1 --user alice --password-file "$work/password" \
        --security none --port "$imap_port" $host_flags > /dev/null
    load
    start=$(date +%s.%N)
    /usr/bin/time -v -o "$work/time.out" ${PELLWIN_WRAPPER:-} "$pellwin" fetch > "$work/run.out" 2>&1 \
        || { cat "$work/run.out" >&2; exit 1; }
    end=$(date +%s.%N)
    if ! grep -q "Fetched $count messages" "$work/run.out"; then
        echo "pellwin fetch over $protocol: $(head -c 300 "$work/run.out") (not measured)" >&2
        continue
    fi
    [ "$(left)" = 0 ] || [[ "$host_flags" == *--keep* ]] || { cat "$work/run.out" >&2; expect_empty "pellwin $protocol"; }
    active="$HOME/Mailboxes/Active.mbox"
    stored="$(grep -c '^From ' "$active/mbox")"
    [ "$stored" = "$count" ] && [ -s "$active/TableOfContents" ] \
        || { echo "Active holds $stored messages, not $count, or has no table of contents" >&2; exit 1; }
    record "pellwin $protocol" "$(echo "$end - $start" | bc)" \
        "$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.out")" \
        "$(echo "$(sed -n 's/.*User time (seconds): //p' "$work/time.out") + $(sed -n 's/.*System time (seconds): //p' "$work/time.out")" | bc)"
    measured+=("pellwin $protocol")
done

ratio() { echo "scale=6; $1 / $2" | bc; }
echo "IMAP retrieval: $count messages, $bytes bytes, from Dovecot on 127.0.0.1"
printf '%-20s %10s %12s %14s %8s\n' "" seconds "ms/message" "peak RSS (kB)" "CPU s"
for name in "${names[@]}"; do
    printf '%-20s %10.3f %12.3f %14s %8.2f\n' "$name" "${time_of[$name]}" \
        "$(echo "scale=6; ${time_of[$name]} * 1000 / $count" | bc)" "${peak_of[$name]}" "${cpu_of[$name]}"
done
for name in "${measured[@]}"; do
    [ -n "${time_of[mbsync]:-}" ] || break
    printf '%s / mbsync %.2f, / mbsync pull %.2f, / fetchmail %.2f\n' "$name" \
        "$(ratio "${time_of[$name]}" "${time_of[mbsync]}")" "$(ratio "${time_of[$name]}" "${time_of[mbsync pull]}")" \
        "$(ratio "${time_of[$name]}" "${time_of[fetchmail --bsmtp]}")"
done

# --- The header listing of a server folder of the same messages: best of three sessions.
if [ -z "${BENCH_QUICK:-}" ]; then
    load
    measure "$lister" "$imap_port" alice "$work/password" INBOX 3
    listed="$(sed -n 's/^headers: //p' "$work/run.out")"
    [ "$listed" = "$count" ] || { echo "listed $listed headers, not $count" >&2; cat "$work/run.out" >&2; exit 1; }
    printf 'header listing of %s messages (Imap4Translator::retrieveHeadersFrom): %s s best of 3 (%s), peak RSS %s kB\n' \
        "$count" "$(sed -n 's/^seconds: //p' "$work/run.out")" \
        "$(sed -n 's/^round [0-9]*: //p' "$work/run.out" | paste -sd' ')" "$peak"
fi
