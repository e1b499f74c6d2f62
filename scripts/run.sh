#!/usr/bin/env bash
# Installs what is missing, builds, and starts vorpade with its data in var/ and the
# simulated encoder's state in var/encoder. Without a display it runs offscreen, so the
# listener serves a PMS on a headless machine too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
mkdir -p var/encoder
export VORPADE_HOME="$PWD/var/"
export CARDENC_SIM_DIR="$PWD/var/encoder"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
exec build/bin/vorpade
