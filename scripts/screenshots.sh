#!/usr/bin/env bash
# Takes the README's screenshots of the main window and of encdemo under Xvfb, into docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
out_dir=$PWD/docs
bash scripts/install-deps.sh imagemagick
bash scripts/build.sh >/dev/null
mkdir -p "$out_dir"

work=$(mktemp -d)
pids=()
cleanup() {  # the programs first, the X server last
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp &
pids+=($!)
export DISPLAY=$display
export QT_QPA_PLATFORM=xcb
export LANG=C.UTF-8
for _ in $(seq 1 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done

# The window whose title is exactly $1, as an X window id (empty until it is mapped).
window_id() {
  xwininfo -root -tree | grep -F -- "\"$1\": (" | awk '{ print $1; exit }' || true
}
shoot() {  # title file
  local id=
  for _ in $(seq 1 100); do
    id=$(window_id "$1")
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "no window \"$1\"" >&2; exit 1; }
  sleep 1  # let it paint
  import -window "$id" "$2"
  echo "wrote $2"
}

mkdir -p "$work/home/encoder"
port=$((20000 + RANDOM % 20000))
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n' "$port" >"$work/home/Option.ini"
export CARDENC_SIM_DIR=$work/home/encoder
VORPADE_HOME=$work/home/ build/bin/vorpade &
pids+=($!)
shoot "澄岚Orvix门锁接口" "$out_dir/vorpade-main-window.png"

build/bin/encdemo &
pids+=($!)
shoot "CARDENC.DLL 演示程序" "$out_dir/encdemo.png"
