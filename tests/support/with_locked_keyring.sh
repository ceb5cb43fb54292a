#!/bin/sh
# Like with_keyring.sh, plus an X server for the keyring's password prompt, so that a test
# can lock the collection and leave the prompt that an access then opens unanswered (nobody
# looks at this display). The display is handed over as TRACKLUME_TEST_PROMPT_DISPLAY; the
# test puts it into the bus's activation environment once the keyring is locked. Usage:
# dbus-run-session -- sh with_locked_keyring.sh COMMAND [ARGS...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/tracklume-keyring-XXXXXX")
xpid=
cleanup() {
    [ -n "$xpid" ] && kill "$xpid" 2>/dev/null
    rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$home/display" >/dev/null 2>&1 &
xpid=$!
for _ in $(seq 100); do [ -s "$home/display" ] && break; sleep 0.05; done
unset DISPLAY WAYLAND_DISPLAY
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon owns the service name a moment after it returns.
for _ in $(seq 100); do
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets | grep -q true && break
    sleep 0.05
done
TRACKLUME_TEST_PROMPT_DISPLAY=":$(cat "$home/display")" "$@"
