#!/bin/sh
# Renders the icon's PNG sizes from the SVG; run after changing it and commit the PNGs.
set -e
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  mkdir -p icons/${size}x${size}
  rsvg-convert -w $size -h $size org.pellwin.Pellwin.svg -o icons/${size}x${size}/org.pellwin.Pellwin.png
done
