#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer into build-asan (or
# $BUILD_DIR) and runs the whole test suite there. The programs the end-to-end tests start
# (vorpade, cardenc-sim) carry the sanitizers too; their reports go to files under
# $BUILD_DIR/sanitizer-reports, and any report fails the run even when the test passed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build-asan}
start=$(date +%s)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Debug} -DVORPADE_SANITIZE=ON
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
reports="$PWD/$build_dir/sanitizer-reports"
rm -rf "$reports" && mkdir -p "$reports"
export ASAN_OPTIONS="suppressions=$PWD/scripts/sanitizer-suppressions/asan.supp:log_path=$reports/asan:detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitizer-suppressions/lsan.supp:print_suppressions=0"
status=0
(cd "$build_dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 900) || status=$?
if compgen -G "$reports/*" > /dev/null; then
  echo "Sanitizer reports:" >&2
  for f in "$reports"/*; do echo "== $f" >&2; cat "$f" >&2; done
  status=1
fi
echo "sanitizer run took $(( $(date +%s) - start )) s"
exit $status
