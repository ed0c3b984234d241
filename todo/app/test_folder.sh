# Sourced by the window tests: removes the test's temporary folder $T on exit. The view's helper
# processes may still write their caches for a while after kyv-todo ends, so the removal retries,
# and a folder that cannot be removed yet is no failure of the test.
remove_test_folder() {
  for i in $(seq 1 20); do
    rm -rf "$T" 2>/dev/null && return 0
    sleep 0.5
  done
  return 0
}
