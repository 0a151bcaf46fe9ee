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

step "the README's example, built by the README's consumer project, echoes on a virtual line"
readme="$source_dir/README.md"
app="$scratch/readme-app"
mkdir -p "$app"
# The first C++ block after the "## Example" heading, and the CMake block
# that defines the consumer project.
awk '/^## Example/ { found = 1 } found && /^```cpp/ { on = 1; next } on && /^```/ { exit } on' \
    "$readme" >"$app/app.cpp"
awk '/^```cmake/ { on = 1; block = ""; next } on && /^```/ { if (block ~ /project\(app/) { printf "%s", block; exit } on = 0; next } on { block = block $0 "\n" }' \
    "$readme" >"$app/CMakeLists.txt"
[ -s "$app/app.cpp" ] || fail "no example code block in the README"
[ -s "$app/CMakeLists.txt" ] || fail "no consumer CMakeLists.txt block in the README"
consume_readme() { # <prefix>
    cmake -S "$app" -B "$app/build" "${generator[@]+"${generator[@]}"}" -DCMAKE_PREFIX_PATH="$1" >/dev/null
    cmake --build "$app/build" >/dev/null
}
consume_readme "$moved"
peer="$build_dir/examples/CommNoGui/uartix_virtual_peer"
if [ -x "$peer" ]; then
    # The peer sends "ping 1" after two seconds and reports what comes back.
    mkfifo "$app/peer-in"
    "$peer" <"$app/peer-in" >"$app/peer-out" 2>&1 &
    peer_pid=$!
    exec 9>"$app/peer-in"
    for _ in $(seq 100); do [ -s "$app/peer-out" ] && break; sleep 0.1; done
    line=$(head -n 1 "$app/peer-out")
    LD_LIBRARY_PATH="$(dirname "$(find "$moved" -name 'libuartix.so.4' -print -quit)")" \
        "$app/build/app" "$line" &
    app_pid=$!
    echoed=no
    for _ in $(seq 150); do
        grep -q "peer received: ping 1" "$app/peer-out" && { echoed=yes; break; }
        sleep 0.1
    done
    kill "$app_pid" 2>/dev/null || true
    exec 9>&-
    wait "$peer_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
    [ "$echoed" = yes ] || fail "the README example did not echo on $line: $(cat "$app/peer-out")"
else
    echo "check_package: no virtual peer built; the README example was built but not run"
fi

rm -rf "$scratch"
step "all package checks passed"
