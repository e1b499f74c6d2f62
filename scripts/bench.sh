#!/usr/bin/env bash
# Builds a Release tree in build-bench (or $BUILD_DIR) and runs the benchmark: vorpade
# against the floors of this machine (loopback echo, durable writes), 32 concurrent
# issuing clients, 1000 idle connections, start-up time, and the HTTP key API against the XML IssueCard. Arguments go to vorpade-bench
# (--requests N, --clients N, --per-client N, --idle N, --starts N). Exit status 1 when a
# target is missed. Only 127.0.0.1 is ever contacted.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPADE_BUILD_TESTS=OFF > /dev/null
cmake --build "$build_dir" --target vorpade vorpaded vorpade-admin cardenc-sim vorpade-bench -j "${JOBS:-2}"
exec "$build_dir/bin/vorpade-bench" "$@"
