#!/bin/sh
# Runs the keyring's session test twice: with no session bus (the "not available" path), then in
# a private D-Bus session with gnome-keyring and an empty, unlocked "login" collection. Skips
# (exit 77) only where the keyring cannot start.
bin="$1"
H=$(mktemp -d)
trap 'rm -rf "$H"' EXIT
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$H" XDG_RUNTIME_DIR="$H" \
  KYV_KEYRING_MODE=absent "$bin" --gtest_filter='KeyringAbsent.*' || exit 1

for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then echo "SKIP: $tool is not installed"; exit 77; fi
done
mkdir -p "$H/.local/share/keyrings" && chmod 700 "$H/.local/share/keyrings"
printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
  > "$H/.local/share/keyrings/login.keyring"
printf login > "$H/.local/share/keyrings/default"
mkdir -p "$H/run" && chmod 700 "$H/run"
HOME="$H" XDG_DATA_HOME="$H/.local/share" XDG_RUNTIME_DIR="$H/run" KYV_KEYRING_MODE=session \
  dbus-run-session -- sh -c '
    if ! gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; then
      echo "SKIP: gnome-keyring-daemon did not start"; exit 77
    fi
    exec "$0" --gtest_filter="KeyringSession.*"' "$bin"
