#!/usr/bin/env bash
# Builds with ThreadSanitizer into build-tsan (or $BUILD_DIR) and runs the tests that put
# threads against each other: the TCP listener, the encoder queues and the operation lock, the
# scheduler, the key service's queued records, the log file, INI
# writers, concurrent end-to-end requests and the fault tests. Reports of any process
# (the server the tests start included) go to $BUILD_DIR/tsan-reports and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${BUILD_DIR:-build-tsan}
tests=${TSAN_TESTS:-'TcpServer|Listener|EncoderPool|Scheduler|StopWatch|FiasKeyService|LogFile|IniFile|Concurrent|EndToEnd|Fault|Crash'}
start=$(date +%s)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DVORPADE_TSAN=ON
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}"
reports="$PWD/$build_dir/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
# Qt is not built with ThreadSanitizer: its own locking is invisible to it, so accesses that
# interceptors see on behalf of Qt (frees, mutex and condition teardown, copies inside Qt)
# are ignored; every access made by our instrumented code is still checked.
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:history_size=4:ignore_noninstrumented_modules=1"
status=0
(cd "$build_dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -R "$tests" -j "${JOBS:-$(nproc)}" --timeout 900) \
  || status=$?
if compgen -G "$reports/*" > /dev/null; then
  echo "ThreadSanitizer reports:" >&2
  for f in "$reports"/*; do echo "== $f" >&2; cat "$f" >&2; done
  status=1
fi
echo "tsan run took $(( $(date +%s) - start )) s"
exit $status
