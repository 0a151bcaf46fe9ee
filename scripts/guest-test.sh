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
cmake --build --preset default
ctest --preset guest
