#!/usr/bin/env bash
# Builds a Release tree in build-bench (or $BUILD_DIR) and measures every page of the web console
# over a Client.db of a million trail rows and 300,000 issue records (vorpade-bench-console).
# Arguments go to vorpade-bench-console (--trail N, --records N, --rounds N). Exit status 1 when a
# page misses its target. Only 127.0.0.1 is ever contacted.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPADE_BUILD_TESTS=OFF > /dev/null
cmake --build "$build_dir" --target vorpade-bench-console -j "${JOBS:-2}"
exec "$build_dir/bin/vorpade-bench-console" "$@"
