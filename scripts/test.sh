#!/usr/bin/env bash
# Builds the library and runs every test (the package checks and the
# stage on real drivers in a QEMU machine included);
# the exit code is the result. Prints a short progress and the summary;
# the full output only of what fails.
set -euo pipefail

# --no-guest leaves out the stage on real drivers, for a machine that cannot
# run QEMU or fetch the guest's kernel; CI never passes it.
guest=yes
for arg in "$@"; do
    case "$arg" in
        --no-guest) guest=no ;;
        *) echo "usage: $0 [--no-guest]" >&2; exit 2 ;;
    esac
done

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
if ! ctest --preset default >"$log" 2>&1; then
    # The failing tests once more, with their whole output.
    sed -n '/tests passed/,$p' "$log"
    ctest --preset default --rerun-failed --output-on-failure || true
    exit 1
fi
sed -n '/tests passed/,$p' "$log"

if [ "$guest" = no ]; then
    echo "test.sh: the tests on real drivers (a QEMU guest) were left out (--no-guest)"
    exit 0
fi

# What a pseudo-terminal cannot show, on real kernel drivers in a QEMU
# machine (it installs QEMU and fetches the guest's kernel the first time).
echo "test.sh: testing on real drivers (a QEMU guest)"
# Its progress lines (the kernel's fetch, the boot) show as they come.
if ! "$repo/scripts/guest-test.sh" 2>&1 | tee "$log" |
        { grep --line-buffered -E '^(run_guest|guest-test\.sh): ' || true; }; then
    cat "$log"
    echo "test.sh: FAILED: the tests on real drivers" >&2
    exit 1
fi
sed -n '/tests passed/,$p' "$log"
