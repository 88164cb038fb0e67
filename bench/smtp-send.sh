#!/usr/bin/env bash
# Sends generated messages, one process and one connection each, with msmtp and with
# pellwin send, in one run, to each of two local SMTP servers on 127.0.0.1:
#   quick      bench/quick-smtp-sink.py, which answers every command at once (TCP_NODELAY),
#              so that neither client's time hides behind a delayed acknowledgement;
#   aiosmtpd   the suites' server (tests/servers/pellwin_smtp_server.py), which stores
#              every message.
# Prints per sink the total and per-message times, their ratio, and each program's peak RSS
# (/usr/bin/time -f %M, the largest of five sends). Run by hand:
#   bench/smtp-send.sh [MESSAGES]        (default 200; needs a built build/pellwin, msmtp,
#                                         python3-aiosmtpd and /usr/bin/time)
# PELLWIN and MSMTP name other binaries; SINKS="quick" (or "aiosmtpd") runs one sink only;
# ROUNDS=N repeats both loops N times and keeps each one's best round (the rounds
# alternate the programs). Pellwin keeps its copy in Outgoing, as it does by default.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
pellwin="${PELLWIN:-$top/build/pellwin}"
msmtp="${MSMTP:-$(command -v msmtp || true)}"
count="${1:-200}"
rounds="${ROUNDS:-3}"
sinks="${SINKS:-quick aiosmtpd}"
[ -x "$pellwin" ] || { echo "no pellwin at $pellwin (build first)" >&2; exit 2; }
if [ -z "$msmtp" ]; then
    echo "installing msmtp for the benchmark" >&2
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends msmtp >&2
    msmtp="$(command -v msmtp)"
fi

work="$(mktemp -d)"
server=""
stop_server() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    server=""
}
cleanup() { stop_server; rm -rf "$work"; }
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/msgs"

# The same texts for both: msmtp gets them with a header, pellwin builds its own.
/usr/bin/python3 - "$work/msgs" "$count" <<'PY'
import sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    body = "".join(f"Line {k} of message {i}, some text for the benchmark to carry along.\n"
                   for k in range(5 + i % 30))
    body += ".A line that begins with a full stop\n"
    with open(f"{folder}/{i}.body", "w") as f:
        f.write(body)
    with open(f"{folder}/{i}.eml", "w") as f:
        f.write(f"From: bench@example.org\nTo: you@example.org\nSubject: Message number {i}\n\n{body}")
PY

free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for_port() {
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the $2 sink did not start" >&2; exit 1
}
start_sink() { # name port
    case "$1" in
    quick)
        /usr/bin/python3 "$top/bench/quick-smtp-sink.py" "$2" "$work/quick.count" > "$work/quick.log" 2>&1 &
        ;;
    aiosmtpd)
        rm -rf "$work/store"; mkdir -p "$work/store"
        /usr/bin/python3 -B "$top/tests/servers/pellwin_smtp_server.py" --port "$2" --store "$work/store" \
            --ready "$work/aiosmtpd.ready" > "$work/aiosmtpd.log" 2>&1 &
        ;;
    *) echo "unknown sink $1 (quick or aiosmtpd)" >&2; exit 2 ;;
    esac
    server=$!
    wait_for_port "$2" "$1"
}
received() { # name: messages the sink took, read after it stopped
    case "$1" in
    quick) cat "$work/quick.count" ;;
    aiosmtpd) ls "$work/store" | grep -c '\.done$' || true ;;
    esac
}

now() { date +%s.%N; }
send_msmtp() { # index
    "$msmtp" --host=127.0.0.1 --port="$port" --auth=off --tls=off --from=bench@example.org \
        you@example.org < "$work/msgs/$1.eml"
}
send_pellwin() { # index
    "$pellwin" send --to you@example.org --subject "Message number $1" < "$work/msgs/$1.body"
}
loop() { # program
    local i
    for ((i = 0; i < count; i++)); do "send_$1" "$i"; done
}
peak_rss() { # program: the largest peak RSS in KiB of five sends, each program measured alone
    local i most=0 kib
    for ((i = 0; i < 5; i++)); do
        if [ "$1" = msmtp ]; then
            kib=$( { /usr/bin/time -f %M "$msmtp" --host=127.0.0.1 --port="$port" --auth=off --tls=off \
                     --from=bench@example.org you@example.org < "$work/msgs/$i.eml"; } 2>&1 >/dev/null | tail -1)
        else
            kib=$( { /usr/bin/time -f %M "$pellwin" send --to you@example.org --subject "Message number $i" \
                     < "$work/msgs/$i.body"; } 2>&1 >/dev/null | tail -1)
        fi
        [ "$kib" -gt "$most" ] && most=$kib
    done
    echo "$most"
}

echo "messages: $count per program and sink, one process and connection each; best of $rounds rounds"
printf '%-9s %-8s %9s %8s %9s\n' sink program total ms/msg "peak RSS"
for sink in $sinks; do
    port=$(free_port)
    start_sink "$sink" "$port"
    "$pellwin" settings set MailHost 127.0.0.1 > /dev/null
    "$pellwin" settings set SMTPPort "$port" > /dev/null
    "$pellwin" settings set MailFrom bench@example.org > /dev/null
    rm -rf "$work/Mailboxes"
    best_msmtp="" best_pellwin=""
    for ((round = 0; round < rounds; round++)); do
        for program in msmtp pellwin; do
            start=$(now); loop "$program"; end=$(now)
            t=$(echo "$end - $start" | bc)
            var="best_$program"
            if [ -z "${!var}" ] || [ "$(echo "$t < ${!var}" | bc)" = 1 ]; then printf -v "$var" '%s' "$t"; fi
        done
    done
    rss_msmtp=$(peak_rss msmtp)
    rss_pellwin=$(peak_rss pellwin)
    kept=$("$pellwin" list Outgoing | grep -c 'Message number' || true)
    stop_server
    got=$(received "$sink")
    expected=$((2 * (count * rounds + 5)))
    printf '%-9s %-8s %8.3fs %8.2f %6d KiB\n' "$sink" msmtp "$best_msmtp" "$(echo "$best_msmtp * 1000 / $count" | bc -l)" "$rss_msmtp"
    printf '%-9s %-8s %8.3fs %8.2f %6d KiB\n' "$sink" pellwin "$best_pellwin" "$(echo "$best_pellwin * 1000 / $count" | bc -l)" "$rss_pellwin"
    printf '%-9s ratio pellwin / msmtp: %.3f   (server took %s of %s; Outgoing holds %s)\n' "$sink" \
        "$(echo "$best_pellwin / $best_msmtp" | bc -l)" "$got" "$expected" "$kept"
    [ "$got" -eq "$expected" ] || { echo "some messages were not delivered" >&2; exit 1; }
done
