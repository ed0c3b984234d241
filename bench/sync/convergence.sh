#!/bin/sh
# Two devices converging under faults at length, each run beside a short run measured in the same
# run as its limit, per operation:
#   the sync package's randomized test, 10,000 random operations beside 120;
#   the same with the real programs (operations through the page's calls, either program killed
#   with SIGKILL and started again at random moments, some right after the service applied a push),
#   [process operations] (default 1,000) beside 30, with the long run's counts.
# Prints the seed, so a failing run can be repeated with KYV_SYNC_SEED.
#   bench/sync/convergence.sh [build folder] [seed] [process operations]
BUILD=${1:-build}
SEED=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
PROCESS_OPS=${3:-1000}
TEST="$BUILD/todo/pro/sync/pro_sync_test"
PROCESS_TEST="$BUILD/todo/pro/todo_pro_sync_process_test"
for t in "$TEST" "$PROCESS_TEST" "$BUILD/todo/kyv-todo-sandbox"; do
  [ -x "$t" ] || { echo "build $t first (make build)"; exit 1; }
done
export KYV_TODO_SANDBOX_BIN="$(cd "$BUILD/todo" && pwd)/kyv-todo-sandbox"
export KYV_KEYRING_SESSION="$(cd "$(dirname "$0")/../../testing" && pwd)/keyring-session.sh"
# run <ops variable> <ops> <test> <filter> <log>: the exit status and the seconds taken.
run() {
  start=$(date +%s.%N)
  env "$1=$2" KYV_SYNC_SEED=$SEED "$3" --gtest_filter="$4" > "$5" 2>&1
  rc=$?
  end=$(date +%s.%N)
  echo "$rc $(echo "$end - $start" | bc)"
}
failed=0
# pair <what> <ops variable> <short> <long> <test> <filter>
pair() {
  short_log=$(mktemp); long_log=$(mktemp)
  what=$1; short=$3; long=$4
  r=$(run "$2" "$short" "$5" "$6" "$short_log"); short_rc=${r%% *}; short_s=${r#* }
  r=$(run "$2" "$long" "$5" "$6" "$long_log"); long_rc=${r%% *}; long_s=${r#* }
  per_short=$(echo "scale=6; $short_s / $short" | bc)
  per_long=$(echo "scale=6; $long_s / $long" | bc)
  printf '%s, %s operations: %8.1f s  %8.4f s per operation   limit (%s operations, same run) %8.4f s per operation   ratio %.2f\n' \
    "$what" "$long" "$long_s" "$per_long" "$short" "$per_short" "$(echo "scale=4; $per_long / $per_short" | bc)"
  if [ "$long_rc" -ne 0 ] || [ "$short_rc" -ne 0 ]; then
    echo "FAILED (KYV_SYNC_SEED=$SEED):"; grep -E 'Failure|Which is|lost|cases$|^    |only on|no conflict|no rest' "$long_log" "$short_log" | head -60
    failed=1
  fi
  grep -E 'acknowledged writes' "$long_log"
  rm -f "$short_log" "$long_log"
}
printf 'seed %s\n' "$SEED"
pair "in one process" KYV_SYNC_OPS 120 10000 "$TEST" 'SyncConvergence.*'
pair "two programs" KYV_SYNC_PROCESS_OPS 30 "$PROCESS_OPS" "$PROCESS_TEST" 'SyncProcess.RandomEditsFaultsAndKillsEndAlike'
[ "$failed" -eq 0 ] || exit 1
echo "converged: same tasks and images on both devices and the service, every acknowledged write in place, conflicts only where both wrote, no deletion undone, integrity ok"
