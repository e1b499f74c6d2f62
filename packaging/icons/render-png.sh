#!/usr/bin/env bash
# Renders the PNG sizes of the hicolor icons from the SVGs beside this script (librsvg2-bin).
# The PNGs are kept in the repository, so building the package needs no renderer.
set -euo pipefail
cd "$(dirname "$0")"
for svg in *.svg; do
  for size in 16 24 32 48 64 128 256; do
    mkdir -p "${size}x${size}"
    rsvg-convert -w "$size" -h "$size" "$svg" -o "${size}x${size}/${svg%.svg}.png"
  done
done
