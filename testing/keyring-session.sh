#!/bin/sh
# Runs a command inside a private D-Bus session with gnome-keyring serving the Secret Service, its
# "login" collection empty and unlocked, in a temporary data folder that is removed afterwards.
# Exits 77 (skipped) where the keyring cannot start.
#   testing/keyring-session.sh <command> [arguments...]
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then echo "SKIP: $tool is not installed"; exit 77; fi
done
K=$(mktemp -d)
trap 'rm -rf "$K"' EXIT
# Ended as a whole process group (a test stopping its program): clean up all the same.
trap 'exit 143' TERM INT
mkdir -p "$K/keyrings" "$K/run" && chmod 700 "$K/keyrings" "$K/run"
printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' > "$K/keyrings/login.keyring"
printf login > "$K/keyrings/default"
# The daemon finds its collection through XDG_DATA_HOME and has the temporary folder as its home;
# the command keeps its own HOME.
mkdir -p "$K/data" && ln -s "$K/keyrings" "$K/data/keyrings"
KYV_KEYRING_HOME="$K" XDG_DATA_HOME="$K/data" XDG_RUNTIME_DIR="$K/run" dbus-run-session -- sh -c '
  if ! HOME="$KYV_KEYRING_HOME" gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; then
    echo "SKIP: gnome-keyring-daemon did not start"; exit 77
  fi
  exec "$@"' sh "$@"
