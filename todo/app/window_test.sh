#!/bin/sh
# Starts kyv-todo with its window under Xvfb, takes a screenshot of the page and hands a second
# launch carrying the sign-in return link to it.
# Usage: window_test.sh <kyv-todo> <screenshot.png> <url scheme>
set -eu
BIN=$1
SHOT=$2
SCHEME=$3
T=$(mktemp -d)
. "$(dirname "$0")/test_folder.sh"
trap 'status=$?; remove_test_folder; exit $status' EXIT
mkdir -p "$T/run" && chmod 700 "$T/run"
export HOME="$T" XDG_CONFIG_HOME="$T/cfg" XDG_CACHE_HOME="$T/cache" XDG_DATA_HOME="$T/data" \
  XDG_RUNTIME_DIR="$T/run" KYV_UI_PORT=0 TZ=UTC
unset KYV_UI WAYLAND_DISPLAY || true

cat > "$T/inner.sh" <<'INNER'
set -eu
"$BIN" >"$T/first.out" 2>"$T/first.err" &
PID=$!
# Every way out stops the first instance; a failure first shows what both launches wrote.
stop_first() {
  kill -TERM $PID 2>/dev/null || true
  wait $PID 2>/dev/null || true
}
trap stop_first EXIT
fail() {
  echo "FAIL: $*"
  for f in first.out first.err second.out second.err; do
    if [ -s "$T/$f" ]; then echo "--- $f"; cat "$T/$f"; fi
  done
  for f in $(find "$XDG_CONFIG_HOME" -name '*.log' 2>/dev/null); do
    echo "--- $f"
    cat "$f"
  done
  exit 1
}
ok=0
# The window shows once the services have started; give the page time to render.
for i in $(seq 1 100); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"KYV Zido'; then ok=1; break; fi
  kill -0 $PID 2>/dev/null || fail "first instance ended before its window appeared"
  sleep 0.2
done
[ $ok = 1 ] || fail "window did not appear"
# Wait for the page to paint: a blank window has very few colours.
colours=0
for i in $(seq 1 50); do
  sleep 0.3
  xwd -root -silent > "$T/shot.xwd"
  convert "$T/shot.xwd" "$SHOT"
  colours=$(convert "$SHOT" -format '%k' info:)
  [ "$colours" -gt 8 ] && break
done
echo "screenshot $SHOT with $colours colours"
[ "$colours" -gt 8 ] || fail "page not painted"

# A second launch with the return link hands over and ends with status 0.
rc=0
timeout 20 "$BIN" "$SCHEME://login-done" >"$T/second.out" 2>"$T/second.err" || rc=$?
[ $rc = 0 ] || fail "second launch ended with status $rc"
[ ! -s "$T/second.out" ] || fail "second launch printed output"
for i in $(seq 1 50); do
  if grep -rqs "second launch handed over" "$XDG_CONFIG_HOME"; then break; fi
  sleep 0.1
done
grep -rqs "second launch handed over" "$XDG_CONFIG_HOME" || fail "first instance did not get the launch"
trap - EXIT
kill -TERM $PID
wait $PID || fail "first instance ended with status $? after SIGTERM"
echo "window test passed"
INNER
export BIN SHOT SCHEME T
xvfb-run -a -s "-screen 0 1280x800x24" sh "$T/inner.sh"
