#!/usr/bin/env bash
# The cost of a process that does nothing: `pellwin --version` beside `msmtp --version`,
# whole processes started one after another, the same way for both; the window program
# (`pellwin-gui --version`, which loads the toolkit) is shown for comparison. Prints per
# program the time a run, its ratio to msmtp's and the peak RSS (/usr/bin/time -f %M).
# Run by hand:
#   bench/process-floor.sh [RUNS]        (default 500; needs a built build/pellwin, msmtp
#                                         and /usr/bin/time)
# PELLWIN, PELLWIN_GUI and MSMTP name other binaries; ROUNDS=N (default 5) repeats every
# loop N times, the programs taking turns, and keeps each one's best round.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
pellwin="${PELLWIN:-$top/build/pellwin}"
pellwin_gui="${PELLWIN_GUI:-$(dirname "$pellwin")/pellwin-gui}"
msmtp="${MSMTP:-$(command -v msmtp || true)}"
runs="${1:-500}"
rounds="${ROUNDS:-5}"
[ -x "$pellwin" ] || { echo "no pellwin at $pellwin (build first)" >&2; exit 2; }
if [ -z "$msmtp" ]; then
    echo "installing msmtp for the benchmark" >&2
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends msmtp >&2
    msmtp="$(command -v msmtp)"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Neither program finds settings of the user's to read.
export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" TMPDIR="$work"

programs=(msmtp pellwin)
declare -A binary=([msmtp]="$msmtp" [pellwin]="$pellwin")
if [ -x "$pellwin_gui" ]; then programs+=(pellwin-gui); binary[pellwin-gui]="$pellwin_gui"; fi

now() { date +%s.%N; }
loop() { # binary
    local i
    for ((i = 0; i < runs; i++)); do "$1" --version > /dev/null; done
}
declare -A best
for ((round = 0; round < rounds; round++)); do
    for program in "${programs[@]}"; do
        start=$(now); loop "${binary[$program]}"; end=$(now)
        t=$(echo "$end - $start" | bc)
        if [ -z "${best[$program]:-}" ] || [ "$(echo "$t < ${best[$program]}" | bc)" = 1 ]; then best[$program]=$t; fi
    done
done

echo "runs: $runs a program, whole processes one after another; best of $rounds rounds"
printf '%-12s %9s %10s %9s\n' program ms/run "/ msmtp" "peak RSS"
for program in "${programs[@]}"; do
    rss=$( { /usr/bin/time -f %M "${binary[$program]}" --version > /dev/null; } 2>&1 | tail -1)
    printf '%-12s %9.3f %10.3f %6d KiB\n' "$program" "$(echo "${best[$program]} * 1000 / $runs" | bc -l)" \
        "$(echo "${best[$program]} / ${best[msmtp]}" | bc -l)" "$rss"
done
