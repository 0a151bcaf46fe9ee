#!/usr/bin/env bash
# Runs the console demo on a virtual serial line: no hardware needed.
#
# Builds the demo and its peer, starts the peer (which makes a
# pseudo-terminal pair and pings the demo through it), answers the demo's
# port prompt with the peer's line, and shows both programs' output until
# Ctrl-C. With DEMO_SECONDS=N, or when standard input is not a terminal
# (default 10 s then), it stops by itself after N seconds.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

seconds=${DEMO_SECONDS:-}
if [ -z "$seconds" ] && [ ! -t 0 ]; then
    seconds=10
fi
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
    echo "demo.sh: DEMO_SECONDS must be a whole number of seconds" >&2
    exit 2
fi

"$repo/scripts/deps.sh"
cmake --preset default >/dev/null
cmake --build --preset default --target UartixDemoNoGui uartix_virtual_peer

bin="$repo/build/default/examples/CommNoGui"
demo="$bin/UartixDemoNoGui"
peer="$bin/uartix_virtual_peer"

tmp=$(mktemp -d)
peer_pid=
demo_pid=
timer_pid=
forward_pids=()

cleanup() {
    trap - INT TERM EXIT
    [ -n "$timer_pid" ] && kill "$timer_pid" 2>/dev/null || true
    [ -n "$demo_pid" ] && kill "$demo_pid" 2>/dev/null || true
    [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
    [ -n "$demo_pid" ] && wait "$demo_pid" 2>/dev/null || true
    [ -n "$peer_pid" ] && wait "$peer_pid" 2>/dev/null || true
    # The forwarders end once both programs have closed their output.
    for pid in "${forward_pids[@]+"${forward_pids[@]}"}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo; echo "demo.sh: stopping"; exit 0' INT TERM

# The peer stops when its standard input closes, so it gets a fifo that
# only this script holds open: it cannot outlive the script.
mkfifo "$tmp/peer.in" "$tmp/peer.out"
"$peer" <"$tmp/peer.in" >"$tmp/peer.out" &
peer_pid=$!
exec {peer_hold}>"$tmp/peer.in"
exec {peer_out}<"$tmp/peer.out"

if ! IFS= read -r -t 10 slave <&"$peer_out" || [ -z "$slave" ]; then
    echo "demo.sh: the peer did not report its line" >&2
    exit 1
fi
echo "demo.sh: virtual line $slave (the peer plays the device on its master side)"
cat <&"$peer_out" {peer_hold}>&- &
forward_pids+=($!)
exec {peer_out}<&-

coproc DEMO { exec "$demo" {peer_hold}>&-; }
demo_pid=$DEMO_PID
demo_in=${DEMO[1]}
exec {demo_out}<&"${DEMO[0]}"

# Show the dialogue and answer the prompt with the index of the peer's line.
index=
while IFS= read -r -t 15 line <&"$demo_out"; do
    printf '%s\n' "$line"
    if [[ "$line" =~ ^([0-9]+)\ -\ (.*)\ $ ]] && [ "${BASH_REMATCH[2]}" = "$slave" ]; then
        index=${BASH_REMATCH[1]}
    fi
    if [[ "$line" == "Please Input The Index Of Port"* ]]; then
        if [ -z "$index" ]; then
            echo "demo.sh: $slave is not in the demo's port list" >&2
            exit 1
        fi
        echo "$index"
        echo "$index" >&"$demo_in"
        break
    fi
    if [ "$line" = "No valid port" ]; then
        echo "demo.sh: the demo found no port" >&2
        exit 1
    fi
done
if [ -z "$index" ]; then
    echo "demo.sh: the demo did not ask for a port" >&2
    exit 1
fi

cat <&"$demo_out" {peer_hold}>&- &
forward_pids+=($!)
exec {demo_out}<&-

if [ -n "$seconds" ]; then
    echo "demo.sh: running for $seconds s"
    sleep "$seconds" {peer_hold}>&- &
    timer_pid=$!
    wait "$timer_pid" || true
else
    echo "demo.sh: press Ctrl-C to stop"
    wait "$demo_pid" || true
fi
exit 0
