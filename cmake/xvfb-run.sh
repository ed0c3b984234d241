#!/bin/sh
# Runs a command under a virtual X server of its own. The server picks a free display number
# itself (-displayfd), so tests running at the same time never race for one, and -noreset keeps
# the root window as a test painted it when other clients come and go.
# Usage: xvfb-run.sh WIDTHxHEIGHT command [args...]
set -eu
size=$1
shift
dir=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
mkfifo "$dir/fd"
Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp 3>"$dir/fd" 2>"$dir/log" &
xvfb=$!
read -r num <"$dir/fd" || { cat "$dir/log" >&2; echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=":$num"
export DISPLAY
unset WAYLAND_DISPLAY || true
set +e
"$@"
rc=$?
exit $rc
