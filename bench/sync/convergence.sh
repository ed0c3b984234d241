#!/bin/sh
# Two devices converging under faults (the sync package's randomized test) at length: 10,000
# random operations, beside a short run of 120 measured in the same run as its limit, per
# operation. Prints the seed, so a failing run can be repeated with KYV_SYNC_SEED.
#   bench/sync/convergence.sh [build folder] [seed]
BUILD=${1:-build}
SEED=${2:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
TEST="$BUILD/todo/pro/sync/pro_sync_test"
[ -x "$TEST" ] || { echo "build $TEST first (make build)"; exit 1; }
run() {
  start=$(date +%s.%N)
  KYV_SYNC_OPS=$1 KYV_SYNC_SEED=$SEED "$TEST" --gtest_filter='SyncConvergence.*' > "$2" 2>&1
  rc=$?
  end=$(date +%s.%N)
  echo "$rc $(echo "$end - $start" | bc)"
}
short_log=$(mktemp); long_log=$(mktemp)
set -- $(run 120 "$short_log"); short_rc=$1; short_s=$2
set -- $(run 10000 "$long_log"); long_rc=$1; long_s=$2
per_short=$(echo "scale=6; $short_s / 120" | bc)
per_long=$(echo "scale=6; $long_s / 10000" | bc)
printf 'seed %s\n' "$SEED"
printf '10,000 operations: %8.1f s  %8.4f s per operation   limit (120 operations, same run) %8.4f s per operation   ratio %.2f\n' \
  "$long_s" "$per_long" "$per_short" "$(echo "scale=4; $per_long / $per_short" | bc)"
if [ "$long_rc" -ne 0 ] || [ "$short_rc" -ne 0 ]; then
  echo "FAILED (KYV_SYNC_SEED=$SEED):"; grep -E 'Failure|Which is|lost|came back|only on' "$long_log" "$short_log" | head -40
  rm -f "$short_log" "$long_log"; exit 1
fi
echo "converged: same tasks and images on both devices, nothing lost, integrity ok"
rm -f "$short_log" "$long_log"
