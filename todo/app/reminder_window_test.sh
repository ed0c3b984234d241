#!/bin/sh
# A reminder delivered end to end by the real kyv-todo with its window under Xvfb: the test
# notification server owns org.freedesktop.Notifications in the private D-Bus session this runs in,
# a task with a reminder a few seconds ahead is written into the running program's database, and
# the server receives one notification, in the language of the page, which it clicks.
# Usage: dbus-run-session -- reminder_window_test.sh <kyv-todo> <kyv-test-notify-server>
set -eu
BIN=$1
SERVER=$2
T=$(mktemp -d)
mkdir -p "$T/run" && chmod 700 "$T/run"
export HOME="$T" XDG_CONFIG_HOME="$T/cfg" XDG_CACHE_HOME="$T/cache" XDG_DATA_HOME="$T/data" \
  XDG_RUNTIME_DIR="$T/run" KYV_UI_PORT=0 TZ=UTC LANG=en_US.UTF-8 LANGUAGE=en_US
unset KYV_UI WAYLAND_DISPLAY || true
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || { echo "run under dbus-run-session"; exit 1; }

"$SERVER" --record "$T/calls.jsonl" --auto-click >"$T/server.out" &
SPID=$!
. "$(dirname "$0")/test_folder.sh"
trap 'status=$?; kill -TERM $SPID 2>/dev/null || true; remove_test_folder; exit $status' EXIT
for i in $(seq 1 100); do
  grep -q ready "$T/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$T/server.out" || { echo "FAIL: notification server did not start"; exit 1; }

cat > "$T/inner.sh" <<'INNER'
set -eu
"$BIN" >"$T/app.out" 2>"$T/app.err" &
PID=$!
stop_app() {
  kill -TERM $PID 2>/dev/null || true
  wait $PID 2>/dev/null || true
}
trap stop_app EXIT
fail() {
  echo "FAIL: $*"
  for f in app.out app.err calls.jsonl; do
    if [ -s "$T/$f" ]; then echo "--- $f"; cat "$T/$f"; fi
  done
  for f in $(find "$XDG_CONFIG_HOME" -name '*.log' 2>/dev/null); do echo "--- $f"; cat "$f"; done
  exit 1
}
ok=0
for i in $(seq 1 150); do
  if xwininfo -root -tree 2>/dev/null | grep -q '"KYV Zido'; then ok=1; break; fi
  kill -0 $PID 2>/dev/null || fail "kyv-todo ended before its window appeared"
  sleep 0.2
done
[ $ok = 1 ] || fail "window did not appear"

DB="$XDG_CONFIG_HOME/kyv-taskdeck/todos.db"
# The stored reminder language starts as "zh"; the English page in the window sets its own once it
# has loaded, without anyone opening Settings.
lang=""
for i in $(seq 1 300); do
  lang=$(sqlite3 -cmd ".timeout 5000" "$DB" "SELECT language FROM task_reminder_device_settings WHERE id = 1" 2>/dev/null || true)
  [ "$lang" = en ] && break
  kill -0 $PID 2>/dev/null || fail "kyv-todo ended"
  sleep 0.2
done
[ "$lang" = en ] || fail "the page did not store its language (stored: '$lang')"
# Written behind the program's back, the task also gets the owner row the program gives a task
# made while nobody is signed in: reminders pass only owned tasks.
NOW=$(date -u '+%Y-%m-%d %H:%M:%S+00:00')
AT=$(date -u -d '+3 seconds' '+%Y-%m-%dT%H:%M:%SZ')
sqlite3 -cmd ".timeout 5000" "$DB" "INSERT INTO todos (content, uuid, username, created_at, updated_at,
  completion_time_unknown, priority, subtask_order, focus_order, focus_date, due_date, planned_date, parent_uuid,
  project_uuid, is_only_local, reminder) VALUES ('Water the plants', 'window-reminder-1', 'local', '$NOW', '$NOW',
  false, 0, 0, 0, '', '', '', '', '', false, '{\"kind\":\"absolute\",\"at\":\"$AT\"}');
  INSERT INTO todo_statistics_owners (uuid, scope) VALUES ('window-reminder-1', '')" || fail "insert"

# The engine steps every 10 s.
for i in $(seq 1 300); do
  [ -s "$T/calls.jsonl" ] && break
  kill -0 $PID 2>/dev/null || fail "kyv-todo ended"
  sleep 0.2
done
[ -s "$T/calls.jsonl" ] || fail "no notification arrived"
[ "$(wc -l < "$T/calls.jsonl")" = 1 ] || fail "more than one notification"
grep -q '"summary":"Zido reminder"' "$T/calls.jsonl" || fail "title in the page's language"
grep -q '"body":"Water the plants"' "$T/calls.jsonl" || fail "body"
grep -q '"actions":\["default","Open"\]' "$T/calls.jsonl" || fail "clickable"
state=$(sqlite3 -cmd ".timeout 5000" "$DB" "SELECT state FROM task_reminder_deliveries WHERE uuid = 'window-reminder-1'")
[ "$state" = sent ] || fail "ledger state '$state'"
trap - EXIT
kill -TERM $PID
wait $PID || fail "kyv-todo ended with status $? after SIGTERM"
echo "reminder window test passed"
INNER
export BIN T
xvfb-run -a -s "-screen 0 1280x800x24" sh "$T/inner.sh"
