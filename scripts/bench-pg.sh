#!/usr/bin/env bash
# Builds a Release tree in build-bench (or $BUILD_DIR) and runs vorpade-bench-pg inside a
# throw-away PostgreSQL cluster (pg_virtualenv): IssueCard on the shared store against its
# floor, and three processes with 16 clients each. Exit status 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPADE_BUILD_TESTS=OFF > /dev/null
cmake --build "$build_dir" --target vorpade cardenc-sim vorpade-bench-pg -j "${JOBS:-2}"
exec tests/store/with-postgres.sh "$build_dir/bin/vorpade-bench-pg"
