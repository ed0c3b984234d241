#!/bin/sh
# Runs the keyring's session test twice: with no session bus (the "not available" path), then in
# a private D-Bus session with gnome-keyring (testing/keyring-session.sh). Skips (exit 77) only
# where the keyring cannot start.
bin="$1"
session="$(dirname "$0")/../../../testing/keyring-session.sh"
H=$(mktemp -d)
trap 'rm -rf "$H"' EXIT
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$H" XDG_RUNTIME_DIR="$H" \
  KYV_KEYRING_MODE=absent "$bin" --gtest_filter='KeyringAbsent.*' || exit 1

if ! command -v secret-tool >/dev/null 2>&1; then echo "SKIP: secret-tool is not installed"; exit 77; fi
HOME="$H" KYV_KEYRING_MODE=session "$session" "$bin" --gtest_filter='KeyringSession.*'
