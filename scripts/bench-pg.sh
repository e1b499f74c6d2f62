#!/usr/bin/env bash
# Builds a Release tree in build-bench (or $BUILD_DIR) and runs vorpade-bench-pg inside a
# throw-away PostgreSQL cluster (pg_virtualenv): IssueCard on the shared store against its
# floor, and three processes with 16 clients each; then every page of the web console over a
# million trail rows and 300,000 issue records in the shared store (vorpade-bench-console
# --postgresql). Exit status 1 when a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORPADE_BUILD_TESTS=OFF > /dev/null
cmake --build "$build_dir" --target vorpade cardenc-sim vorpade-admin vorpade-bench-pg vorpade-bench-console \
  -j "${JOBS:-2}"
status=0
tests/store/with-postgres.sh "$build_dir/bin/vorpade-bench-pg" || status=$?
tests/store/with-postgres.sh "$build_dir/bin/vorpade-bench-console" --postgresql || {
  code=$?
  if [ "$code" -gt "$status" ]; then status=$code; fi
}
exit "$status"
