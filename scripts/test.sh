#!/usr/bin/env bash
# Builds the library and runs the unit tests; the exit code is the result.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/deps.sh"
cd "$repo"
exec cmake --workflow --preset test
