# Sourced by bench/pop3-fetch.sh and bench/imap-fetch.sh: a scratch directory, a private
# Dovecot from the suites' template, generated messages that load() puts into alice's
# INBOX afresh, and measure(), which times a whole command. The caller sets top and count
# first; ssl_settings ("ssl = no" unless set) and pop3s_port (0: no listener) may be set
# between bench_workspace and bench_start_dovecot.

# Short, and reachable by Dovecot's own users when run as root.
bench_workspace() {
    work="$(mktemp -d /tmp/pellwin-bench-XXXXXX)"
    chmod 755 "$work"
    dovecot_pid=
    trap bench_cleanup EXIT
}
bench_cleanup() {
    if [ -n "$dovecot_pid" ]; then
        kill "$dovecot_pid" 2>/dev/null || true
        wait "$dovecot_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

bench_start_dovecot() {
    if [ "$(id -u)" = 0 ]; then
        internal_user=dovecot login_user=dovenull
    else
        internal_user="$(id -un)" login_user="$(id -un)"
    fi
    internal_group="$(id -gn "$internal_user")"
    mail_uid="$(id -u "$internal_user")" mail_gid="$(id -g "$internal_user")"
    pop3_port="$(free_port)"
    imap_port="$(free_port)"
    mkdir -p "$work/server/mail" "$work/server/state"
    [ "$(id -u)" = 0 ] && chown "$mail_uid:$mail_gid" "$work/server/mail"
    conf="$work/server/dovecot.conf"
    bench_fill "$top/tests/servers/dovecot.conf.in" > "$conf"
    bench_fill "$top/tests/servers/users.in" > "$work/server/users"
    /usr/sbin/dovecot -F -c "$conf" > "$work/server/dovecot.out" 2>&1 &
    dovecot_pid=$!
    for _ in $(seq 200); do
        grep -q "starting up for" "$work/server/dovecot.log" 2>/dev/null && break
        sleep 0.05
    done
    grep -q "starting up for" "$work/server/dovecot.log" || { cat "$work/server/dovecot.log" >&2; exit 1; }
}
bench_fill() {
    sed -e "s|@DIR@|$work/server|g" -e "s|@PORT_POP3@|$pop3_port|g" -e "s|@PORT_IMAP@|$imap_port|g" \
        -e "s|@INTERNAL_USER@|$internal_user|g" -e "s|@INTERNAL_GROUP@|$internal_group|g" \
        -e "s|@LOGIN_USER@|$login_user|g" -e "s|@MAIL_UID@|$mail_uid|g" -e "s|@MAIL_GID@|$mail_gid|g" \
        -e "s|@PORT_POP3S@|${pop3s_port:-0}|g" -e "s|@PORT_IMAPS@|0|g" "$1" |
        awk -v ssl="${ssl_settings:-ssl = no}" '{ if ($0 == "@SSL_SETTINGS@") print ssl; else print }'
}
doveadm() { /usr/bin/doveadm -c "$conf" "$@"; }

# The messages, and a maildir holding the same files: one "doveadm save" a message costs
# minutes at 10,000, where "doveadm import" stores them through the same code in one process.
bench_messages() {
    /usr/bin/python3 "$top/bench/pop3-messages.py" "$count" "$work/messages"
    bytes="$(find "$work/messages" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
    mkdir -p "$work/source/cur" "$work/source/new" "$work/source/tmp"
    # One process for all the links: a fork a message takes minutes at 100,000.
    /usr/bin/python3 -c 'import os, sys
src, dst = sys.argv[1], sys.argv[2]
for name in os.listdir(src):
    os.link(os.path.join(src, name), os.path.join(dst, name + ".bench:2,"))' "$work/messages" "$work/source/cur"
    chmod -R a+rX "$work/messages" "$work/source"
    [ "$(id -u)" = 0 ] && chown -R "$mail_uid:$mail_gid" "$work/source"
    return 0
}
# BENCH_SAVE_EACH=1 loads with one "doveadm save" a message instead.
load() {
    doveadm expunge -u alice mailbox INBOX all 2>/dev/null || true
    if [ -n "${BENCH_SAVE_EACH:-}" ]; then
        for f in "$work/messages"/*; do
            doveadm save -u alice -m INBOX < "$f"
        done
    else
        doveadm import -u alice "maildir:$work/source" "" mailbox INBOX
    fi
    local n
    n="$(left)"
    [ "$n" = "$count" ] || { echo "loaded $n messages, not $count" >&2; exit 1; }
}
left() { doveadm mailbox status -u alice messages INBOX | sed 's/.*messages=//'; }

# Wall clock, peak resident memory (kB) and CPU of the command and its children.
seconds=0 peak=0 cpu=0
measure() {
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -v -o "$work/time.out" "$@" > "$work/run.out" 2>&1 || { cat "$work/run.out" >&2; exit 1; }
    end=$(date +%s.%N)
    seconds=$(echo "$end - $start" | bc)
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.out")
    cpu=$(echo "$(sed -n 's/.*User time (seconds): //p' "$work/time.out") + $(sed -n 's/.*System time (seconds): //p' "$work/time.out")" | bc)
}
