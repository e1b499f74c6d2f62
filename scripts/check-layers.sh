#!/usr/bin/env bash
# Checks the includes between top-level folders against the table "Folders and what they may
# include" in ARCHITECTURE.md: every quoted include of another folder must be allowed there,
# and the folders must have no include cycle. Folders outside the table (tests, fuzz, bench)
# may include anything and are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=()
# Table rows: | layer | `folder/` | holds | may include (`a/` `b/` ... or —) |
while IFS='|' read -r _ _ folder _ includes _; do
  folder=$(grep -o '`[a-z]*/`' <<<"$folder" | tr -d '`/' || true)
  [ -n "$folder" ] || continue
  allowed[$folder]=" $(grep -o '`[a-z]*/`' <<<"$includes" | tr -d '`/' | tr '\n' ' ' || true)"
done < <(sed -n '/^## Folders and what they may include/,/^## /p' ARCHITECTURE.md | grep '^| *[0-9]')

if [ ${#allowed[@]} -eq 0 ]; then
  echo "layers: no folder table found in ARCHITECTURE.md" >&2
  exit 1
fi

status=0
edges=()
while IFS= read -r file; do
  from=${file%%/*}
  [ -n "${allowed[$from]+set}" ] || continue
  while IFS= read -r line; do
    target=$(sed -E 's/^[^"]*"([^"]+)".*/\1/' <<<"$line")
    to=${target%%/*}
    [ "$to" != "$target" ] || continue          # generated or same-folder header without a path
    [ "$to" != "$from" ] || continue
    if [ -z "${allowed[$to]+set}" ]; then
      echo "$file: includes $target from $to/, which is no layer" >&2
      status=1
      continue
    fi
    edges+=("$from $to")
    if [[ "${allowed[$from]}" != *" $to "* ]]; then
      echo "$file: $from/ may not include $target" >&2
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(git ls-files '*.cpp' '*.h' '*.c')

# No cycles among the folders, whatever the table allows.
if [ ${#edges[@]} -gt 0 ]; then
  if ! cycle=$(printf '%s\n' "${edges[@]}" | sort -u | tsort 2>&1 >/dev/null); then
    echo "layers: include cycle between folders:" >&2
    echo "$cycle" >&2
    status=1
  fi
fi

[ $status -ne 0 ] || echo "layers: every include between folders follows ARCHITECTURE.md, no cycles"

# The server side links no Qt. Configuring refuses a Qt library on a core target; where a build
# exists (build/, or $BUILD_DIR), this looks at what was built: the windowless programs need no Qt
# library, and no object of a library without WINDOWS in its folder's CMakeLists.txt refers to a
# Qt symbol.
build_dir=${BUILD_DIR:-build}
if [ -x "$build_dir/bin/vorpaded" ]; then
  qt_status=0
  for program in vorpaded vorpade-admin cardenc-sim libcardenc.so; do
    libraries=$(ldd "$build_dir/bin/$program")
    if grep -i 'libqt' <<<"$libraries" >&2; then
      echo "layers: $program links a Qt library" >&2
      qt_status=1
    fi
  done
  core_libraries=$(grep -hoE 'vorpade_library\([a-z_]+( WINDOWS)?' */CMakeLists.txt | grep -v WINDOWS |
                   sed 's/.*(//')
  for name in platform $core_libraries; do
    archive=$(find "$build_dir" -name "lib$name.a" -not -path '*/tests/*' | head -n 1)
    if [ -z "$archive" ]; then
      echo "layers: no lib$name.a in $build_dir" >&2
      qt_status=1
      continue
    fi
    symbols=$(nm -C --undefined-only "$archive")
    qt_symbols=$(grep -E ' U (Q[A-Z][A-Za-z]*::|qt_)' <<<"$symbols" || true)
    if [ -n "$qt_symbols" ]; then
      head -n 5 <<<"$qt_symbols" >&2
      echo "layers: lib$name.a refers to Qt" >&2
      qt_status=1
    fi
  done
  [ $qt_status -ne 0 ] || echo "layers: vorpaded and every library without windows in $build_dir use no Qt"
  [ $qt_status -eq 0 ] || status=1
fi
exit $status
