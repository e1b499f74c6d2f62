#!/usr/bin/env bash
# Makes docs/web-*.png anew: the browser test of the web console, saving a picture of each page.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
VORPADE_WEB_SCREENSHOTS="$PWD/docs" QT_QPA_PLATFORM=offscreen \
  build/bin/e2e_web_tests --gtest_filter='*APersonInABrowser*'
