#!/usr/bin/env bash
# Retrieves the same generated messages over POP3 from one private Dovecot with fetchmail
# and with pellwin fetch, in one run, and prints times, milliseconds a message, the ratios
# to fetchmail's fastest form and the peak memory of each. Run by hand:
#   bench/pop3-fetch.sh [MESSAGES]          (default 1000; needs a built build/pellwin,
#                                            dovecot-pop3d, fetchmail and procmail)
# Every program gets the messages freshly loaded, deletes them on the server and stores
# them in a file of its own:
#   fetchmail --bsmtp FILE       its plain-file form: no delivery process at all
#   fetchmail --mda "cat >> F"   one shell a message, appending to a plain file
#   fetchmail --mda procmail     procmail with its locks, into an mbox
#   pellwin fetch                the Active mailbox with its lock files and table of contents
# BENCH_QUICK=1 runs only the fastest fetchmail form, BENCH_PELLWIN_ONLY=1 none; PELLWIN_WRAPPER is put in front of
# pellwin (a profiler: "perf record -g -o /tmp/pellwin.perf").
# BENCH_SAVE_EACH=1 loads with one "doveadm save" a message instead of one import.
# PELLWIN_HOST_FLAGS (default "--delete") are the flags of "pellwin hosts add"; add
# --retrieve-all to skip the read check (one TOP a message).
# BENCH_TLS=1 compares TLS with plain text instead: Dovecot gets a certificate from an
# authority made here with openssl, and the runs are fetchmail and pellwin, each in plain
# text and over TLS from the first byte (pop3s), verifying the certificate.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
pellwin="${PELLWIN:-$top/build/pellwin}"
count="${1:-1000}"
host_flags="${PELLWIN_HOST_FLAGS:---delete}"
for tool in /usr/sbin/dovecot /usr/bin/doveadm /usr/bin/fetchmail /usr/bin/procmail /usr/bin/time /usr/bin/openssl "$pellwin"; do
    [ -x "$tool" ] || { echo "missing $tool" >&2; exit 2; }
done

. "$top/bench/dovecot-bench.sh"
bench_workspace
if [ -n "${BENCH_TLS:-}" ]; then
    pop3s_port="$(free_port)"
    # An authority and a certificate for 127.0.0.1, both made here.
    mkdir -p "$work/tls"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
        -keyout "$work/tls/ca.key" -out "$work/tls/ca.pem" 2> /dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
        -keyout "$work/tls/server.key" -out "$work/tls/server.csr" 2> /dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' > "$work/tls/ext"
    openssl x509 -req -in "$work/tls/server.csr" -CA "$work/tls/ca.pem" -CAkey "$work/tls/ca.key" \
        -CAcreateserial -days 2 -extfile "$work/tls/ext" -out "$work/tls/server.pem" 2> /dev/null
    chmod -R a+rX "$work/tls"
    ssl_settings="ssl = yes
ssl_cert = <$work/tls/server.pem
ssl_key = <$work/tls/server.key
ssl_min_protocol = TLSv1.2"
    export SSL_CERT_FILE="$work/tls/ca.pem"
fi
bench_start_dovecot
bench_messages

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
       TMPDIR="$work/home/tmp" FETCHMAILHOME="$work/home/.fetchmail"
mkdir -p "$TMPDIR" "$FETCHMAILHOME" "$HOME/Mailboxes"
chmod 700 "$FETCHMAILHOME"
printf 'alice-secret\n' > "$work/password"
cat > "$work/fetchmailrc" <<RC
set no syslog
poll 127.0.0.1 protocol pop3 port $pop3_port auth password
    user alice password alice-secret is root here
RC
chmod 600 "$work/fetchmailrc"
cat > "$work/procmailrc" <<RC
DEFAULT=$work/out/procmail.mbox
LOGFILE=/dev/null
RC
mkdir -p "$work/out"
fetchmail=(/usr/bin/fetchmail -f "$work/fetchmailrc" --nodetach --nosyslog --sslproto "")

declare -A time_of peak_of cpu_of
run() {  # name, command...
    local name=$1
    shift
    load
    measure "$@"
    local remaining
    remaining="$(left)"
    [ "$remaining" = 0 ] || [[ "$host_flags" == *--keep* && "$name" == pellwin* ]] || { echo "$name left $remaining messages on the server" >&2; exit 1; }
    time_of[$name]=$seconds
    peak_of[$name]=$peak
    cpu_of[$name]=$cpu
}

pellwin_fetch() {  # name, hosts add flags...
    local name=$1
    shift
    rm -rf "$HOME/Mailboxes/Active.mbox" "$XDG_DATA_HOME/Pellwin"
    "$pellwin" hosts add --protocol POP3 --host 127.0.0.1 --user alice --password-file "$work/password" \
        $host_flags "$@" > /dev/null
    run "$name" ${PELLWIN_WRAPPER:-} "$pellwin" fetch -POP3 "$pop3_port"
    grep -q "Fetched $count messages" "$work/run.out" || { cat "$work/run.out" >&2; exit 1; }
    local active="$HOME/Mailboxes/Active.mbox" stored
    stored="$(grep -c '^From ' "$active/mbox")"
    [ "$stored" = "$count" ] && [ -s "$active/TableOfContents" ] \
        || { echo "Active holds $stored messages, not $count, or has no table of contents" >&2; exit 1; }
}

if [ -n "${BENCH_TLS:-}" ]; then
    names=("fetchmail --bsmtp" "fetchmail TLS" "pellwin fetch" "pellwin TLS")
    run "fetchmail --bsmtp" "${fetchmail[@]}" --bsmtp "$work/out/bsmtp"
    run "fetchmail TLS" "${fetchmail[@]}" --bsmtp "$work/out/bsmtp-tls" --port "$pop3s_port" --ssl \
        --sslcertck --sslcertfile "$work/tls/ca.pem"
    pellwin_fetch "pellwin fetch" --security none
    pellwin_fetch "pellwin TLS" --security tls --port "$pop3s_port"
else
    names=("fetchmail --bsmtp" "fetchmail --mda cat" "fetchmail procmail" "pellwin fetch")
    [ -n "${BENCH_PELLWIN_ONLY:-}" ] || run "fetchmail --bsmtp" "${fetchmail[@]}" --bsmtp "$work/out/bsmtp"
    if [ -z "${BENCH_QUICK:-}" ] && [ -z "${BENCH_PELLWIN_ONLY:-}" ]; then
        run "fetchmail --mda cat" "${fetchmail[@]}" --mda "cat >> $work/out/plain"
        run "fetchmail procmail"  "${fetchmail[@]}" --mda "/usr/bin/procmail -m $work/procmailrc"
    fi
    pellwin_fetch "pellwin fetch" --security none
fi

fastest="fetchmail --bsmtp"
[ -n "${time_of[$fastest]:-}" ] || { fastest="pellwin fetch"; }
echo "POP3 retrieval: $count messages, $bytes bytes, from Dovecot on 127.0.0.1"
printf '%-22s %10s %12s %10s %14s %8s\n' "" seconds "ms/message" ratio "peak RSS (kB)" "CPU s"
for name in "${names[@]}"; do
    [ -n "${time_of[$name]:-}" ] || continue
    printf '%-22s %10.3f %12.3f %10.2f %14s %8.2f\n' "$name" "${time_of[$name]}" \
        "$(echo "scale=6; ${time_of[$name]} * 1000 / $count" | bc)" \
        "$(echo "scale=6; ${time_of[$name]} / ${time_of[$fastest]}" | bc)" "${peak_of[$name]}" "${cpu_of[$name]}"
done
echo "ratio: pellwin fetch / $fastest"
if [ -n "${BENCH_TLS:-}" ]; then
    printf 'TLS cost: pellwin TLS / pellwin plain %.2f; fetchmail TLS / fetchmail plain %.2f; pellwin TLS / fetchmail TLS %.2f\n' \
        "$(echo "scale=6; ${time_of[pellwin TLS]} / ${time_of[pellwin fetch]}" | bc)" \
        "$(echo "scale=6; ${time_of[fetchmail TLS]} / ${time_of[fetchmail --bsmtp]}" | bc)" \
        "$(echo "scale=6; ${time_of[pellwin TLS]} / ${time_of[fetchmail TLS]}" | bc)"
fi
