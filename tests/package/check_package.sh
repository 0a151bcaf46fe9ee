#!/usr/bin/env bash
# The installed package, seen from a consumer's side: install the build
# into a scratch prefix, check what was installed, then build and run the
# consumer through find_package(), pkg-config, a moved prefix, and
# add_subdirectory() of the source tree.
#   check_package.sh <source dir> <build dir> <scratch dir>
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 <source dir> <build dir> <scratch dir>" >&2
    exit 2
fi
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
scratch=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

fail() {
    echo "check_package: FAILED: $*" >&2
    exit 1
}
step() { echo "check_package: $*"; }

rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

step "install into $scratch/prefix"
prefix="$scratch/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
solib=$(find "$prefix" -name "libuartix.so.*.*.*" -print -quit)
[ -n "$solib" ] || fail "no versioned libuartix.so in the install prefix"
libdir=$(dirname "$solib")
for link in libuartix.so libuartix.so.4; do
    [ -L "$libdir/$link" ] || fail "$link symlink not installed"
    [ -e "$libdir/$link" ] || fail "$link symlink is dangling"
done
objdump -p "$solib" | grep -Eq 'SONAME +libuartix\.so\.4$' || fail "SONAME is not libuartix.so.4"
unexpected=$(find "$prefix" \( -name '*.a' -o -name '*internal*' -o -name '*objects*' \) -print)
[ -z "$unexpected" ] || fail "unexpected files installed: $unexpected"
[ -f "$prefix/include/Uartix/SerialPort.h" ] || fail "public headers not installed"
[ -f "$prefix/share/doc/uartix/LICENSE" ] || fail "licence not installed"

consume_cmake() { # <prefix> <build folder>
    cmake -S "$here" -B "$2" "${generator[@]+"${generator[@]}"}" -DCMAKE_PREFIX_PATH="$1" >/dev/null
    cmake --build "$2" >/dev/null
    "$2/uartix_consumer"
}

step "consumer through find_package()"
consume_cmake "$prefix" "$scratch/consumer-cmake"
step "consumer through pkg-config"
"$here/build_pkgconfig.sh" "$prefix" "$scratch/consumer-pc"

step "consumer of a moved prefix"
moved="$scratch/moved/elsewhere"
mkdir -p "$scratch/moved"
mv "$prefix" "$moved"
"$here/build_pkgconfig.sh" "$moved" "$scratch/consumer-pc-moved"
consume_cmake "$moved" "$scratch/consumer-cmake-moved"

step "consumer through add_subdirectory()"
cmake -S "$here" -B "$scratch/consumer-subdir" "${generator[@]+"${generator[@]}"}" \
    -DUARTIX_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$scratch/consumer-subdir" >/dev/null
"$scratch/consumer-subdir/uartix_consumer"

rm -rf "$scratch"
step "all package checks passed"
