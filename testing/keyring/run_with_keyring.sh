#!/usr/bin/env bash
# Runs a test program against a real Secret Service: a private D-Bus session (dbus-run-session)
# with gnome-keyring-daemon started in it and its login keyring unlocked with a password given
# on stdin, in a fresh HOME and XDG_RUNTIME_DIR that are removed afterwards. Needs the Debian
# packages dbus and gnome-keyring (scripts/setup installs them).
set -euo pipefail
program="$1"
shift
for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "run_with_keyring: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
scratch="$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring-XXXXXX")"
# Not exec: the trap removes the scratch folder once the session ends.
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
dbus-run-session -- bash -c '
  set -euo pipefail
  # --unlock reads the login password on stdin, creates the login keyring with it and unlocks it.
  # The daemon forks and the parent returns before the child owns the Secret Service name; a
  # call made in that gap would have the bus start a second, locked daemon, so wait for the name.
  printf "qv-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 60 org.freedesktop.secrets
  exec "$@"
' run_with_keyring "$program" "$@"
