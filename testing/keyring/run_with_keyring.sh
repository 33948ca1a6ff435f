#!/usr/bin/env bash
# Runs a test program against a real Secret Service: on the private D-Bus session of
# run_with_private_bus.sh (a fresh HOME and XDG_RUNTIME_DIR, removed afterwards), gnome-keyring-daemon
# is started with its login keyring unlocked with a password given on stdin. Needs the Debian
# packages dbus and gnome-keyring (scripts/setup installs them).
set -euo pipefail
for tool in gnome-keyring-daemon gdbus; do
  command -v "$tool" >/dev/null || { echo "run_with_keyring: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
exec "$(dirname "$0")/run_with_private_bus.sh" bash -c '
  set -euo pipefail
  # --unlock reads the login password on stdin, creates the login keyring with it and unlocks it.
  # The daemon forks and the parent returns before the child owns the Secret Service name; a
  # call made in that gap would have the bus start a second, locked daemon, so wait for the name.
  printf "qv-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 60 org.freedesktop.secrets
  exec "$@"
' run_with_keyring "$@"
