#!/usr/bin/env bash
# Builds the library and runs every test (the package checks included);
# the exit code is the result. Prints a short progress and the summary;
# the full output only of what fails.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/deps.sh"
cd "$repo"

log=$(mktemp "${TMPDIR:-/tmp}/uartix-test.XXXXXX")
trap 'rm -f "$log"' EXIT

run_quietly() { # <title> <command...>
    echo "test.sh: $1"
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log"
        echo "test.sh: FAILED: $*" >&2
        exit 1
    fi
}

run_quietly "configuring" cmake --preset default
run_quietly "building" cmake --build --preset default
echo "test.sh: testing"
if ctest --preset default >"$log" 2>&1; then
    sed -n '/tests passed/,$p' "$log"
    exit 0
fi
# The failing tests once more, with their whole output.
sed -n '/tests passed/,$p' "$log"
ctest --preset default --rerun-failed --output-on-failure || true
exit 1
