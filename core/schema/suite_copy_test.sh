#!/bin/sh
# Runs the suite test against a folder that holds no copy: it must be skipped with a message that
# names the folder, and fail once KYV_REQUIRE_SHARED_SCHEMA_SUITE=1 asks for the copy.
# Usage: suite_copy_test.sh path/to/core_schema_test
set -u
bin=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
missing="$dir/json-schema-test-suite"
filter=--gtest_filter=SchemaSuite.SharedCopyDrafts4To2020
failed=0

out=$(env -u KYV_REQUIRE_SHARED_SCHEMA_SUITE KYV_SCHEMA_SHARED_SUITE_DIR="$missing" "$bin" "$filter" 2>&1)
rc=$?
if [ $rc -ne 0 ]; then
    echo "FAIL without a copy the test ends with status $rc:"; echo "$out"; failed=1
elif ! printf '%s\n' "$out" | grep -q "SKIPPED" || ! printf '%s\n' "$out" | grep -qF "no copy of the JSON Schema test suite at \"$missing\""; then
    echo "FAIL without a copy the test is not skipped with its message:"; echo "$out"; failed=1
else
    echo "ok   skipped without a copy"
fi

out=$(KYV_REQUIRE_SHARED_SCHEMA_SUITE=1 KYV_SCHEMA_SHARED_SUITE_DIR="$missing" "$bin" "$filter" 2>&1)
rc=$?
if [ $rc -eq 0 ]; then
    echo "FAIL a required copy that is absent passes:"; echo "$out"; failed=1
elif ! printf '%s\n' "$out" | grep -q "json-schema-test-suite not found at"; then
    echo "FAIL a required copy that is absent fails without saying so:"; echo "$out"; failed=1
else
    echo "ok   required and absent fails"
fi
exit $failed
