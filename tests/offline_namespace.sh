#!/bin/sh
# Runs a command in a new network namespace whose only interface is
# loopback, as on a machine offline. 77 (skipped) where none can be made.
if ! unshare -n true 2>/dev/null; then
    echo "no network namespace can be made here (needs root or user namespaces)"
    exit 77
fi
exec unshare -n /bin/sh -c 'ip link set lo up && ! ip -o addr show | grep -qv " lo " && exec "$@"' sh "$@"
