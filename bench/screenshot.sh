#!/usr/bin/env bash
# Takes a screenshot of Pellwin showing a generated mailbox, under Xvfb. Run by hand:
#   cmake -S . -B build -G Ninja -DPELLWIN_GUI=ON && cmake --build build
#   bench/screenshot.sh OUTPUT.png [MESSAGES] [WINDOW]    (default 2000 messages, "viewer")
#   bench/screenshot.sh --assistant OUTPUT.png                (the first-run account assistant)
# WINDOW is what the screenshot shows:
#   main       the main window: mailbox tree, message list and the first message in panes
#   filter     the main window with "re:" typed into the quick filter
#   viewer     the mailbox viewer's own window, opened from the Mailboxes panel
#   mailboxes  the Mailboxes panel
# Starts Xvfb on a free display and a window manager (openbox, when installed), runs
# build/pellwin with a scratch home whose mailboxes directory holds the generated messages
# in the incoming mailbox "Active", drives it with xdotool, takes the screenshot with
# ImageMagick's import and stops everything it started by PID.
# With --assistant there is no account, so the assistant opens at start; xdotool fills in
# an identity whose servers cannot be found (discovery points at a closed local port) and
# the shot shows the page that says so, ready for manual entry.
# Needs xvfb, imagemagick and xdotool (apt-get install xvfb imagemagick xdotool openbox).
set -euo pipefail
mode=mailbox
if [ "${1:-}" = "--assistant" ]; then mode=assistant; shift; fi
top="$(cd "$(dirname "$0")/.." && pwd)"
pellwin="${PELLWIN:-$top/build/pellwin}"
output="${1:?usage: bench/screenshot.sh OUTPUT.png [MESSAGES]}"
count="${2:-2000}"
window="${3:-viewer}"
case "$window" in main|filter|viewer|mailboxes) ;; *) echo "unknown window $window" >&2; exit 2 ;; esac
case "$output" in /*) ;; *) output="$PWD/$output" ;; esac
[ -x "$pellwin" ] || { echo "no $pellwin: build with -DPELLWIN_GUI=ON" >&2; exit 2; }
command -v Xvfb > /dev/null || { echo "Xvfb is not installed (apt-get install xvfb)" >&2; exit 2; }
command -v import > /dev/null || { echo "import is not installed (apt-get install imagemagick)" >&2; exit 2; }

work="$(mktemp -d)"
xvfb_pid="" pellwin_pid="" wm_pid=""
cleanup() {
    [ -n "$pellwin_pid" ] && kill "$pellwin_pid" 2> /dev/null && wait "$pellwin_pid" 2> /dev/null || true
    [ -n "$wm_pid" ] && kill "$wm_pid" 2> /dev/null && wait "$wm_pid" 2> /dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2> /dev/null && wait "$xvfb_pid" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The first display number with neither a lock file nor a socket.
display=""
for ((n = 90; n < 200; n++)); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free X display" >&2; exit 1; }

Xvfb ":$display" -screen 0 1280x900x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for ((i = 0; i < 100; i++)); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display" QT_QPA_PLATFORM=xcb
if command -v openbox > /dev/null; then
    openbox --sm-disable > "$work/wm.log" 2>&1 &
    wm_pid=$!
    sleep 1
fi

export HOME="$work" XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/Mailboxes/Active.mbox"
if [ "$mode" = mailbox ]; then /usr/bin/python3 "$top/bench/make-mbox.py" "$work/Mailboxes/Active.mbox/mbox" "$count"; fi

if [ "$mode" = assistant ]; then
    "$pellwin" gui -RetrieveOnStartup NO -DiscoveryAutoconfigURL http://127.0.0.1:9 \
        -DiscoveryNameServer 127.0.0.1:9 > "$work/pellwin.log" 2>&1 &
    pellwin_pid=$!
    if command -v xdotool > /dev/null; then
        if assistant=$(timeout 20 xdotool search --sync --name '^Add Account$' | head -1); then
            # The incoming mailbox's window opens at start as well; the assistant goes on top.
            sleep 2
            xdotool windowraise "$assistant" 2> /dev/null || true
            xdotool windowfocus --sync "$assistant" 2> /dev/null || true
            xdotool type --delay 30 'Zoe Adams' && xdotool key Tab
            xdotool type --delay 30 'zoe@example.org' && xdotool key Tab
            xdotool type --delay 30 'secret' && xdotool key Return || true
        else
            echo "the assistant did not appear" >&2
        fi
    else
        echo "xdotool is not installed: the screenshot shows the assistant's first page" >&2
    fi
    sleep 3
    [ -n "${assistant:-}" ] && xdotool windowraise "$assistant" 2> /dev/null || true
    sleep 0.5
    kill -0 "$pellwin_pid" 2> /dev/null || { echo "pellwin ended early:" >&2; cat "$work/pellwin.log" >&2; exit 1; }
    import -window root "$output"
    echo "$output"
    exit 0
fi

# Waits until opening the mailbox has built its table of contents.
wait_for_contents() {
    for ((i = 0; i < 600; i++)); do
        [ -e "$work/Mailboxes/Active.mbox/TableOfContents" ] && return 0
        kill -0 "$pellwin_pid" 2> /dev/null || return 1
        sleep 0.1
    done
}

case "$window" in
main|filter)
    "$pellwin" gui -DisplayMailboxesOnStartup NO -RetrieveOnStartup NO -AccountAssistantOnStartup NO \
        > "$work/pellwin.log" 2>&1 &
    pellwin_pid=$!
    wait_for_contents || true
    if command -v xdotool > /dev/null &&
        main=$(timeout 20 xdotool search --sync --name '^Pellwin' | head -1); then
        sleep 1
        xdotool windowactivate --sync "$main" 2> /dev/null || xdotool windowfocus --sync "$main" 2> /dev/null || true
        # The tree has the focus: Tab goes to the filter, Down from there to the list,
        # whose first message is then shown.
        xdotool key Tab
        [ "$window" = filter ] && xdotool type --delay 50 're:'
        xdotool key Down && xdotool key Down || true
    else
        echo "the main window did not appear (or xdotool is missing)" >&2
    fi
    ;;
*)
    "$pellwin" gui -DisplayMailboxesOnStartup YES -RetrieveOnStartup NO -AccountAssistantOnStartup NO \
        > "$work/pellwin.log" 2>&1 &
    pellwin_pid=$!
    if [ "$window" = viewer ] && command -v xdotool > /dev/null; then
        # The Mailboxes panel: "Active" chosen by typing its name, opened with Return.
        if panel=$(timeout 20 xdotool search --sync --name '^Mailboxes$' | head -1); then
            sleep 1
            xdotool windowactivate --sync "$panel" 2> /dev/null || xdotool windowfocus --sync "$panel" 2> /dev/null || true
            xdotool type --delay 50 Active && xdotool key Return || true
            wait_for_contents || true
        else
            echo "the Mailboxes panel did not appear" >&2
        fi
    elif [ "$window" = viewer ]; then
        echo "xdotool is not installed: the screenshot shows the Mailboxes panel only" >&2
    fi
    ;;
esac
sleep 2
kill -0 "$pellwin_pid" 2> /dev/null || { echo "pellwin ended early:" >&2; cat "$work/pellwin.log" >&2; exit 1; }
import -window root "$output"
echo "$output"
