#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need; with
# --ci also the second compiler, the sanitizer runtimes and the guest
# stage's packages and doxygen that only the CI script uses; with --guest the guest
# stage's alone. Quiet and quick when everything is already there, so
# test.sh and the CI script can call it unconditionally.
set -euo pipefail

# package:command pairs; a command that is already on PATH (a compiler or
# cmake installed some other way) counts as present.
required=(
    cmake:cmake
    ninja-build:ninja
    g++:g++
    libgtest-dev:
    pkg-config:pkg-config
    make:make
    libcli11-dev:
    tmux:tmux
    jq:jq
    ser2net:ser2net
    tshark:tshark
    iproute2:ip
    python3-dev:
    pybind11-dev:
    python3-pybind11:
    python3-pytest:
    python3-serial:
    gensio-bin:gensiot
)
# The guest stage (scripts/guest-test.sh): the machine, the root of its
# file system, and the harness.
guest_packages=(qemu-system-x86:qemu-system-x86_64 busybox-static: cpio:cpio
    python3:python3 xz-utils:xz)
case "${1:-}" in
    --ci) required+=(clang:clang++ libclang-rt-dev: doxygen:doxygen "${guest_packages[@]}") ;;
    --guest) required+=("${guest_packages[@]}") ;;
esac

package_installed() {
    [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

missing=()
for entry in "${required[@]}"; do
    package=${entry%%:*}
    tool=${entry#*:}
    if [ -n "$tool" ] && command -v "$tool" >/dev/null 2>&1; then
        continue
    fi
    if command -v dpkg-query >/dev/null 2>&1 && package_installed "$package"; then
        continue
    fi
    missing+=("$package")
done

# libclang-rt-dev only carries the sanitizer runtimes of clang; when a
# versioned runtime package is already in place it is not needed.
if [ "${#missing[@]}" -gt 0 ] && command -v dpkg-query >/dev/null 2>&1; then
    kept=()
    for package in "${missing[@]}"; do
        if [ "$package" = libclang-rt-dev ] &&
           dpkg-query -W -f='${db:Status-Status}\n' 'libclang-rt-*-dev' 2>/dev/null | grep -qx installed; then
            continue
        fi
        kept+=("$package")
    done
    missing=("${kept[@]+"${kept[@]}"}")
fi

[ "${#missing[@]}" -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
    echo "deps.sh: missing packages (${missing[*]}) and no apt-get to install them" >&2
    exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
    as_root=()
elif command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
else
    echo "deps.sh: missing packages (${missing[*]}); run as root or install sudo" >&2
    exit 1
fi

echo "deps.sh: installing ${missing[*]}"
"${as_root[@]+"${as_root[@]}"}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]+"${as_root[@]}"}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"

# The ser2net package starts its service, whose stock configuration serves
# the first UART (the console on some machines) on a local port. The tests
# run ser2net themselves: a service installed here only for them is stopped.
case " ${missing[*]} " in
    *" ser2net "*)
        if command -v systemctl >/dev/null 2>&1 &&
           systemctl is-active --quiet ser2net 2>/dev/null; then
            "${as_root[@]+"${as_root[@]}"}" systemctl disable --now ser2net >/dev/null 2>&1 || true
        fi
        ;;
esac
