#!/usr/bin/env bash
# Fuzzes one target for a chosen time:
#   scripts/fuzz.sh TARGET SECONDS [more libFuzzer options]
# TARGET is decode_request, doorlock_handler or member_handler. Builds the target in
# build-fuzz (clang, libFuzzer, ASan+UBSan on the code under test, -DVORPADE_FUZZ=ON) and runs it on a working
# corpus in build-fuzz/corpus/TARGET, seeded from fuzz/corpus/TARGET. A crashing input is
# written to build-fuzz/crashes/TARGET/; once the fault is fixed, copy it into
# fuzz/corpus/TARGET so the replay in ctest keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 decode_request|doorlock_handler|member_handler SECONDS [libFuzzer options]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
case "$target" in
  decode_request|doorlock_handler|member_handler) ;;
  *) echo "unknown target: $target" >&2; exit 2 ;;
esac
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$build_dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORPADE_FUZZ=ON -DVORPADE_BUILD_TESTS=OFF -DVORPADE_WERROR=OFF
fi
cmake --build "$build_dir" --target "fuzz_$target" -j "${JOBS:-2}"
mkdir -p "$build_dir/corpus/$target" "$build_dir/crashes/$target"
exec "$build_dir/bin/fuzz_$target" -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/xml.dict -artifact_prefix="$build_dir/crashes/$target/" -print_final_stats=1 "$@" \
  "$build_dir/corpus/$target" "fuzz/corpus/$target"
