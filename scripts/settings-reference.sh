#!/usr/bin/env bash
# Builds the settings reference generator and writes docs/settings.md from the settings tables;
# run it after adding or changing a setting (the tests fail while the file is out of date).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
bash scripts/install-deps.sh
[ -f "$build_dir/build.ninja" ] || BUILD_DIR=$build_dir bash scripts/build.sh >/dev/null
cmake --build "$build_dir" --target vorpade-settings-reference >/dev/null
"$build_dir/bin/vorpade-settings-reference" >docs/settings.md
echo "wrote docs/settings.md"
