#!/usr/bin/env bash
# Builds the Debian package from a Release build in its own folder (build-package/, or
# $PACKAGE_BUILD_DIR), runs the validators on it, then unpacks it into a temporary root and runs
# the programs from there: --version, and `vorpade --service` answering a ReadCard over TCP with
# the simulated encoder library of the package.
set -euo pipefail
cd "$(dirname "$0")/.."
root_dir=$PWD
build_dir=${PACKAGE_BUILD_DIR:-build-package}

bash scripts/install-deps.sh lintian desktop-file-utils appstream systemd

BUILD_DIR=$build_dir BUILD_TYPE=Release bash scripts/build.sh -DVORPADE_BUILD_TESTS=OFF
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
deb="$build_dir/vorpade_${version}_amd64.deb"
rm -f "$deb"
(cd "$build_dir" && cpack -G DEB >/dev/null)
[ -f "$deb" ] || { echo "no package: $deb" >&2; exit 1; }
echo "== $deb"
dpkg-deb --field "$deb"

echo "== lintian"
lintian_out=$(lintian --allow-root --tag-display-limit 0 "$deb" || true)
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
dpkg-deb -x "$deb" "$pkgroot"

echo "== desktop-file-validate"
desktop-file-validate "$pkgroot"/usr/share/applications/*.desktop
echo "== appstreamcli validate"
appstreamcli validate --no-net "$pkgroot"/usr/share/metainfo/*.metainfo.xml

echo "== systemd-analyze verify"
# The unit as packaged, pointing at the unpacked program; any finding (an unknown key is only
# printed) fails the check. Without a usable systemd (some containers) the check is skipped.
sed "s|/usr/bin/vorpade|$pkgroot/usr/bin/vorpade|" "$pkgroot/lib/systemd/system/vorpade.service" >"$work/vorpade.service"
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
[ -f "$pkgroot/etc/vorpade/Install.ini" ] || { echo "no /etc/vorpade/Install.ini" >&2; exit 1; }
port=$((20000 + RANDOM % 20000))
data=$work/data
mkdir -p "$data/encoder"
printf '[SysOption]\r\nDoorlockPortNo=%s\r\n' "$port" >"$data/Option.ini"
export CARDENC_SIM_DIR=$data/encoder
"$pkgroot/usr/bin/cardenc-sim" put 1 blank
QT_QPA_PLATFORM=offscreen STATE_DIRECTORY=$data "$pkgroot/usr/bin/vorpade" --service 2>"$work/service.txt" &
server_pid=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.2
done
reply=$(exec 3<>"/dev/tcp/127.0.0.1/$port"; printf '%s\0' '<DoorRequest type="ReadCard"/>' >&3; tr '\0' '\n' <&3)
echo "$reply"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
cat "$work/service.txt"
grep -q '<ResultCode>200</ResultCode>' <<<"$reply" || { echo "no ReadCard reply from the packaged service" >&2; exit 1; }
[ "$status" -eq 0 ] || { echo "the packaged service ended with status $status" >&2; exit 1; }
# ldd's whole output first: with pipefail, grep -q leaving early would fail the pipe by SIGPIPE.
libraries=$(ldd "$pkgroot/usr/bin/vorpade")
grep -qF "$pkgroot/usr/bin/../lib/vorpade/libcardenc.so" <<<"$libraries" ||
  { echo "vorpade does not find its private libcardenc.so" >&2; exit 1; }
echo "package checks passed: $deb"
cd "$root_dir"
