#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and any packages named as
# arguments (tools of one script only); only what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  # Qt's own texts (context menus, the calendar) in Simplified Chinese.
  qt6-translations-l10n
  # The manual pages are Markdown, turned into roff at build time.
  go-md2man
  libpugixml-dev libsqlite3-dev libsodium-dev libpq-dev
  postgresql postgresql-common
  # The connection pooler the shared store is tested through (transaction mode).
  pgbouncer
  libsystemd-dev libcpp-httplib-dev
  # The HTTP key API's JSON.
  nlohmann-json3-dev
  # TLS (platform/Tls) and the openssl tool the tests make certificates and connect with.
  libssl-dev openssl
  libgtest-dev libgmock-dev
  fonts-wqy-microhei
  clang libclang-rt-14-dev clang-format
  procps
  xvfb x11-utils
  # The web console's browser test: Debian's headless Chromium, its WebDriver and the Python client.
  chromium chromium-driver python3-selenium
  # The console's spreadsheet export, and the reader its test opens it with.
  libxlsxwriter-dev python3-openpyxl
  # The HTTP key API's responses are checked against docs/openapi.json in the end-to-end tests.
  python3-jsonschema
  "$@"
)
# The document itself is linted with Redocly's CLI (below), which needs Node.js and npm: Debian's,
# unless this machine has an npm of its own already.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages need root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Redocly's CLI in /opt/vorpade-redocly, its whole tree pinned by scripts/redocly/package-lock.json
# (a version that runs on Node.js 18 and 20). Installed again only when the lock file changed; the lint
# needs no network afterwards. Install scripts are not run: the tree needs none.
redocly_source="$(cd "$(dirname "$0")" && pwd)/redocly"
redocly_prefix=/opt/vorpade-redocly
if ! cmp -s "$redocly_source/package-lock.json" "$redocly_prefix/installed-lock.json" \
    || [ ! -x "$redocly_prefix/node_modules/.bin/redocly" ]; then
  echo "Installing Redocly's CLI into $redocly_prefix"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Installing into $redocly_prefix needs root: bash scripts/install-deps.sh" >&2
    exit 1
  fi
  mkdir -p "$redocly_prefix"
  rm -f "$redocly_prefix/installed-lock.json"
  cp "$redocly_source/package.json" "$redocly_source/package-lock.json" "$redocly_prefix/"
  (cd "$redocly_prefix" && npm ci --omit=dev --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$redocly_source/package-lock.json" "$redocly_prefix/installed-lock.json"
fi
