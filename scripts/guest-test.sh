#!/usr/bin/env bash
# Runs the guest stage alone: the tests on real kernel drivers (16550A
# UARTs, ftdi_sio, cdc_acm) inside a QEMU machine in software emulation.
# Installs what it needs (QEMU, busybox, cpio, python3) through deps.sh,
# builds build/default, fetches Debian's current kernel package into
# build/default/guest-cache once, and runs the ctest entries labelled
# "guest".
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/deps.sh" --guest
cd "$repo"
cmake --preset default >/dev/null
# The kernel is fetched (once per user) where its progress shows: ctest
# keeps a test's output until it ends.
cache=$(sed -n 's/^UARTIX_GUEST_CACHE:PATH=//p' build/default/CMakeCache.txt)
python3 tests/guest/run_guest.py --fetch-only --cache "${cache:-${XDG_CACHE_HOME:-$HOME/.cache}/uartix}"
cmake --build --preset default
echo "guest-test.sh: booting the guest and running its cases (about 30 s)"
ctest --preset guest
