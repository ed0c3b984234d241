#!/bin/sh
# Runs a command inside a private D-Bus session with gnome-keyring serving the Secret Service, its
# "login" collection empty and unlocked, in a temporary data folder that is removed afterwards.
# With KYV_KEYRING_DIR set, the collection lives in that folder instead and outlasts the session, so
# a program killed and started again finds what it stored.
# Exits 77 (skipped) where the keyring cannot start.
#   testing/keyring-session.sh <command> [arguments...]
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then echo "SKIP: $tool is not installed"; exit 77; fi
done
K=$(mktemp -d)
trap 'rm -rf "$K"' EXIT
# Ended as a whole process group (a test stopping its program): clean up all the same. This ends
# before the command has closed down, so the one stopping the group waits for all of it to end.
trap 'exit 143' TERM INT
KEYRINGS=${KYV_KEYRING_DIR:-$K/keyrings}
mkdir -p "$KEYRINGS" "$K/run" && chmod 700 "$KEYRINGS" "$K/run"
if [ ! -f "$KEYRINGS/login.keyring" ]; then
  printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' > "$KEYRINGS/login.keyring"
  printf login > "$KEYRINGS/default"
fi
# The daemon finds its collection through XDG_DATA_HOME and has the temporary folder as its home;
# the command keeps its own HOME.
mkdir -p "$K/data" && ln -s "$KEYRINGS" "$K/data/keyrings"
KYV_KEYRING_HOME="$K" XDG_DATA_HOME="$K/data" XDG_RUNTIME_DIR="$K/run" dbus-run-session -- sh -c '
  if ! HOME="$KYV_KEYRING_HOME" gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; then
    echo "SKIP: gnome-keyring-daemon did not start"; exit 77
  fi
  exec "$@"' sh "$@"
