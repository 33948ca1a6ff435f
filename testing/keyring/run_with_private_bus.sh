#!/usr/bin/env bash
# Runs a test program (with its arguments) on a private D-Bus session (dbus-run-session) of its
# own, in a fresh HOME and XDG_RUNTIME_DIR that are removed afterwards. Nothing else runs on the
# bus: the program starts the Secret Service it needs (a stand-in such as silent_secret_service,
# or gnome-keyring through run_with_keyring.sh). Needs the Debian package dbus.
set -euo pipefail
program="$1"
shift
command -v dbus-run-session >/dev/null || { echo "run_with_private_bus: dbus-run-session is not installed (scripts/setup)" >&2; exit 1; }
scratch="$(mktemp -d "${TMPDIR:-/tmp}/qv-bus-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
dbus-run-session -- "$program" "$@"
