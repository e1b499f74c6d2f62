#!/usr/bin/env bash
# Builds the two Debian packages (vorpade-server and vorpade) from a Release build in its own folder
# (build-package/, or $PACKAGE_BUILD_DIR), runs the validators on them, checks each desktop entry's
# window class under Xvfb, checks that the server
# package needs no Qt, then unpacks both into one temporary root and runs the programs from there:
# --version, and vorpaded (the unit's program) answering a ReadCard over TCP with the simulated
# encoder library of the package, with no Qt library on disk or in its memory. Every manual page
# the packages install is rendered with man -l.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build_dir=${PACKAGE_BUILD_DIR:-build-package}

bash scripts/install-deps.sh lintian desktop-file-utils appstream systemd xvfb x11-utils man-db groff-base

BUILD_DIR=$build_dir BUILD_TYPE=Release bash scripts/build.sh -DVORPADE_BUILD_TESTS=OFF
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
server_deb="$build_dir/vorpade-server_${version}_amd64.deb"
desk_deb="$build_dir/vorpade_${version}_amd64.deb"
rm -f "$server_deb" "$desk_deb"
(cd "$build_dir" && cpack -G DEB >/dev/null)
for deb in "$server_deb" "$desk_deb"; do
  [ -f "$deb" ] || { echo "no package: $deb" >&2; exit 1; }
  echo "== $deb"
  dpkg-deb --field "$deb"
done

# The server package must install on a machine without Qt; the desk package needs its server.
server_depends=$(dpkg-deb --field "$server_deb" Depends)
if grep -i qt <<<"$server_depends"; then
  echo "vorpade-server depends on Qt" >&2
  exit 1
fi
desk_depends=$(dpkg-deb --field "$desk_deb" Depends)
grep -qF "vorpade-server (= $version)" <<<"$desk_depends" ||
  { echo "vorpade does not depend on vorpade-server (= $version)" >&2; exit 1; }

echo "== lintian"
lintian_out=$(lintian --allow-root --tag-display-limit 0 "$server_deb" "$desk_deb" || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E:' <<<"$lintian_out"; then
  echo "lintian reports errors" >&2
  exit 1
fi

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
pkgroot=$work/root
# Each file in exactly one of the two packages: both unpack into one root, as apt would install them.
server_files=$(dpkg-deb --fsys-tarfile "$server_deb" | tar -t | grep -v '/$' | sort)
desk_files=$(dpkg-deb --fsys-tarfile "$desk_deb" | tar -t | grep -v '/$' | sort)
if shared=$(comm -12 <(echo "$server_files") <(echo "$desk_files")) && [ -n "$shared" ]; then
  echo "files in both packages:" >&2
  echo "$shared" >&2
  exit 1
fi
dpkg-deb -x "$server_deb" "$pkgroot"
dpkg-deb -x "$desk_deb" "$pkgroot"
for program in vorpaded vorpade-admin vorpade-passwd cardenc-sim; do
  grep -qx "./usr/bin/$program" <<<"$server_files" || { echo "vorpade-server lacks $program" >&2; exit 1; }
done
for program in vorpade encdemo; do
  grep -qx "./usr/bin/$program" <<<"$desk_files" || { echo "vorpade lacks $program" >&2; exit 1; }
done

echo "== manual pages"
# Every program a package installs has its page in that package, and so have the setting files,
# the web console and the health and metrics endpoint; each page renders with man -l (80 columns,
# UTF-8) without a warning, with no line past the width and no hyphen groff put into a word.
for program in $(sed -n 's|^\./usr/bin/||p' <<<"$server_files"$'\n'"$desk_files"); do
  grep -qx "./usr/share/man/man1/$program.1.gz" <<<"$server_files"$'\n'"$desk_files" ||
    { echo "$program has no manual page" >&2; exit 1; }
done
for page in man5/vorpade-settings.5 man7/vorpade-console.7 man7/vorpade-metrics.7; do
  grep -qx "./usr/share/man/$page.gz" <<<"$server_files" || { echo "vorpade-server lacks $page" >&2; exit 1; }
done
for page in "$pkgroot"/usr/share/man/man*/*.gz; do
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$work/man-warnings.txt")
  if [ -s "$work/man-warnings.txt" ]; then
    echo "$page: groff warnings:" >&2
    cat "$work/man-warnings.txt" >&2
    exit 1
  fi
  width=$(LC_ALL=C.UTF-8 wc -L <<<"$rendered")
  [ "$width" -le 80 ] || { echo "$page: a line is $width columns wide" >&2; exit 1; }
  if grep -q $'\xe2\x80\x90' <<<"$rendered"; then
    echo "$page: groff hyphenated a word:" >&2
    grep $'\xe2\x80\x90' <<<"$rendered" >&2
    exit 1
  fi
  echo "$(basename "$page" .gz): renders"
done

echo "== desktop-file-validate"
desktop-file-validate "$pkgroot"/usr/share/applications/*.desktop
echo "== desktop entries and window classes"
# Each entry's program, run under Xvfb, must show a window of the class its StartupWMClass names,
# so docks group its windows with the launcher.
display=:$((100 + RANDOM % 100))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
xvfb_pid=$!
for _ in $(seq 1 50); do DISPLAY=$display xwininfo -root >/dev/null 2>&1 && break; sleep 0.1; done
mkdir -p "$work/desk/encoder"
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n' "$((20000 + RANDOM % 20000))" >"$work/desk/Option.ini"
for entry in "$pkgroot"/usr/share/applications/*.desktop; do
  class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -n "$class" ] || { echo "$entry has no StartupWMClass" >&2; kill "$xvfb_pid"; exit 1; }
  DISPLAY=$display QT_QPA_PLATFORM=xcb VORPADE_HOME=$work/desk/ CARDENC_SIM_DIR=$work/desk/encoder \
    "$pkgroot/usr/bin/$program" >/dev/null 2>&1 &
  program_pid=$!
  found=
  for _ in $(seq 1 100); do
    if DISPLAY=$display xwininfo -root -tree | grep -qF "\" \"$class\")"; then found=1; break; fi
    sleep 0.1
  done
  kill -TERM "$program_pid" 2>/dev/null || true
  wait "$program_pid" 2>/dev/null || true
  if [ -z "$found" ]; then
    echo "$program shows no window of class $class ($entry)" >&2
    kill "$xvfb_pid"
    exit 1
  fi
  echo "$(basename "$entry"): window class $class"
done
kill "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null || true

echo "== appstreamcli validate"
appstreamcli validate --no-net "$pkgroot"/usr/share/metainfo/*.metainfo.xml

echo "== systemd-analyze verify"
# The unit as packaged, pointing at the unpacked program; any finding (an unknown key is only
# printed) fails the check. Without a usable systemd (some containers) the check is skipped.
sed "s|/usr/bin/vorpaded|$pkgroot/usr/bin/vorpaded|" "$pkgroot/lib/systemd/system/vorpade.service" >"$work/vorpade.service"
if systemd-analyze verify "$work/vorpade.service" >"$work/verify.txt" 2>&1; then
  if [ -s "$work/verify.txt" ]; then
    cat "$work/verify.txt" >&2
    exit 1
  fi
  echo "unit verified"
elif grep -qiE 'Failed to (initialize|connect|create|allocate)|Operation not permitted|not been booted with systemd' "$work/verify.txt"; then
  cat "$work/verify.txt"
  echo "systemd-analyze cannot run here; skipped"
else
  cat "$work/verify.txt" >&2
  exit 1
fi

echo "== programs from the unpacked package"
for program in vorpade encdemo; do
  QT_QPA_PLATFORM=offscreen "$pkgroot/usr/bin/$program" --version
done
"$pkgroot/usr/bin/vorpaded" --version
"$pkgroot/usr/bin/vorpade-admin" --help >/dev/null
[ -f "$pkgroot/etc/vorpade/Install.ini" ] || { echo "no /etc/vorpade/Install.ini" >&2; exit 1; }
port=$((20000 + RANDOM % 20000))
data=$work/data
mkdir -p "$data/encoder"
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n' "$port" >"$data/Option.ini"
export CARDENC_SIM_DIR=$data/encoder
"$pkgroot/usr/bin/cardenc-sim" put 1 blank
STATE_DIRECTORY=$data "$pkgroot/usr/bin/vorpaded" 2>"$work/service.txt" &
server_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.2
done
reply=$(exec 3<>"/dev/tcp/127.0.0.1/$port"; printf '%s\0' '<DoorRequest type="ReadCard"/>' >&3; tr '\0' '\n' <&3)
echo "$reply"
# What the serving process has mapped: its program, libcardenc.so, the system's libraries, no Qt.
maps=$(cat "/proc/$server_pid/maps")
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
cat "$work/service.txt"
grep -q '<ResultCode>200</ResultCode>' <<<"$reply" || { echo "no ReadCard reply from the packaged vorpaded" >&2; exit 1; }
[ "$status" -eq 0 ] || { echo "the packaged vorpaded ended with status $status" >&2; exit 1; }
grep -qF "$pkgroot/usr/lib/vorpade/libcardenc.so" <<<"$maps" ||
  { echo "the maps of vorpaded do not show the package's libcardenc.so" >&2; exit 1; }
if grep -i 'libqt' <<<"$maps"; then
  echo "the running vorpaded has a Qt library mapped" >&2
  exit 1
fi
# ldd's whole output first: with pipefail, grep -q leaving early would fail the pipe by SIGPIPE.
for program in vorpaded vorpade; do
  libraries=$(ldd "$pkgroot/usr/bin/$program")
  grep -qF "$pkgroot/usr/bin/../lib/vorpade/libcardenc.so" <<<"$libraries" ||
    { echo "$program does not find its private libcardenc.so" >&2; exit 1; }
done
libraries=$(ldd "$pkgroot/usr/bin/vorpaded")
if grep -i 'libqt' <<<"$libraries"; then
  echo "vorpaded needs a Qt library" >&2
  exit 1
fi
echo "package checks passed: $server_deb $desk_deb"
cd "$root_dir"
