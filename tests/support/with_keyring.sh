#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is gnome-keyring,
# unlocked with an empty password (an empty line on its standard input), in a throw-away home. Usage: dbus-run-session -- sh
# with_keyring.sh COMMAND [ARGS...]
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/tracklume-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
