#!/usr/bin/env bash
# Sends generated messages, one process and one connection each, to one local SMTP server
# (aiosmtpd on 127.0.0.1, the handler the suites use) with msmtp and with pellwin send, in
# one run, and prints total and per-message times and their ratio. Run by hand:
#   bench/smtp-send.sh [MESSAGES]        (default 200; needs a built build/pellwin, msmtp
#                                         and python3-aiosmtpd)
# PELLWIN and MSMTP name other binaries; ROUNDS=N repeats both loops N times and keeps
# each one's best round.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
pellwin="${PELLWIN:-$top/build/pellwin}"
msmtp="${MSMTP:-$(command -v msmtp || true)}"
count="${1:-200}"
rounds="${ROUNDS:-1}"
[ -x "$pellwin" ] || { echo "no pellwin at $pellwin (build first)" >&2; exit 2; }
[ -n "$msmtp" ] || { echo "msmtp is not installed (apt-get install msmtp)" >&2; exit 2; }

work="$(mktemp -d)"
server=""
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/store" "$work/msgs"

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -c 'import sys; sys.dont_write_bytecode = True; sys.path.insert(0, sys.argv.pop(1)); from aiosmtpd.main import main; main(sys.argv[1:])' \
    "$top/tests/servers" -n -l "127.0.0.1:$port" -c pellwin_smtp_store.StoreHandler "$work/store" \
    > "$work/smtp.log" 2>&1 &
server=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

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

"$pellwin" settings set MailHost 127.0.0.1 > /dev/null
"$pellwin" settings set SMTPPort "$port" > /dev/null
"$pellwin" settings set MailFrom bench@example.org > /dev/null

now() { date +%s.%N; }
run_msmtp() {
    local i
    for ((i = 0; i < count; i++)); do
        "$msmtp" --host=127.0.0.1 --port="$port" --auth=off --tls=off --from=bench@example.org \
            you@example.org < "$work/msgs/$i.eml"
    done
}
run_pellwin() {
    local i
    for ((i = 0; i < count; i++)); do
        "$pellwin" send --to you@example.org --subject "Message number $i" < "$work/msgs/$i.body"
    done
}
best() { # command: prints its best time over the rounds
    local round start end t bestTime=""
    for ((round = 0; round < rounds; round++)); do
        start=$(now); "$1"; end=$(now)
        t=$(echo "$end - $start" | bc)
        if [ -z "$bestTime" ] || [ "$(echo "$t < $bestTime" | bc)" = 1 ]; then bestTime=$t; fi
    done
    echo "$bestTime"
}

msmtp_time=$(best run_msmtp)
pellwin_time=$(best run_pellwin)
received=$(ls "$work/store" | grep -c '\.done$' || true)
expected=$((2 * count * rounds))

echo "messages:        $count per program, one process and connection each, aiosmtpd on 127.0.0.1:$port"
printf 'msmtp:           %6.3fs total, %6.2f ms a message\n' "$msmtp_time" "$(echo "$msmtp_time * 1000 / $count" | bc -l)"
printf 'pellwin send:    %6.3fs total, %6.2f ms a message\n' "$pellwin_time" "$(echo "$pellwin_time * 1000 / $count" | bc -l)"
printf 'ratio pellwin / msmtp: %.3f\n' "$(echo "$pellwin_time / $msmtp_time" | bc -l)"
echo "server received: $received of $expected"
[ "$received" -eq "$expected" ] || { echo "some messages were not delivered" >&2; exit 1; }
