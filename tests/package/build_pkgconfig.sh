#!/usr/bin/env bash
# Builds the package consumer against an install prefix with pkg-config
# alone (no CMake) and runs it.
#   build_pkgconfig.sh <install prefix> <output folder>
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <install prefix> <output folder>" >&2
    exit 2
fi
prefix=$(cd "$1" && pwd)
out=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

pcfile=$(find "$prefix" -path '*/pkgconfig/uartix.pc' -print -quit)
if [ -z "$pcfile" ]; then
    echo "build_pkgconfig.sh: no uartix.pc under $prefix" >&2
    exit 1
fi
export PKG_CONFIG_PATH="$(dirname "$pcfile")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"

# The paths must resolve inside this prefix, wherever it has been moved to.
includedir=$(pkg-config --variable=includedir uartix)
libdir=$(pkg-config --variable=libdir uartix)
for dir in "$includedir" "$libdir"; do
    resolved=$(cd "$dir" 2>/dev/null && pwd) || {
        echo "build_pkgconfig.sh: pkg-config path $dir does not exist" >&2
        exit 1
    }
    case "$resolved/" in
        "$prefix"/*) ;;
        *) echo "build_pkgconfig.sh: $dir lies outside $prefix" >&2; exit 1 ;;
    esac
done

mkdir -p "$out"
version=$(pkg-config --modversion uartix)
# shellcheck disable=SC2046  # the flags are meant to be split
${CXX:-g++} -std=c++17 -Wall -Wextra -Wpedantic \
    -DUARTIX_EXPECTED_VERSION="\"$version\"" \
    "$here/main.cpp" -o "$out/uartix_consumer_pc" $(pkg-config --cflags --libs uartix)

LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "$out/uartix_consumer_pc"
