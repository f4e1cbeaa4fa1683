#!/usr/bin/env bash
# Draws the page background (src/assets/bg.png) with ImageMagick: light-grey
# diagonal bands and thin bright lines on a transparent 2880x1536 surface,
# lighter towards the upper left. Run once; the PNG is committed.
set -euo pipefail
out="${1:-$(dirname "$0")/../src/assets/bg.png}"
convert -size 2880x1536 xc:none \
  -fill 'rgba(200,200,204,0.35)' -draw 'polygon 0,1536 900,0 1500,0 600,1536' \
  -fill 'rgba(214,214,218,0.40)' -draw 'polygon 700,1536 1700,0 2200,0 1300,1536' \
  -fill 'rgba(190,190,196,0.30)' -draw 'polygon 1500,1536 2500,0 2880,0 2880,300 2100,1536' \
  -fill 'rgba(225,225,228,0.45)' -draw 'polygon 2200,1536 2880,500 2880,1536' \
  -fill 'rgba(205,205,210,0.25)' -draw 'polygon 0,700 450,0 700,0 0,1100' \
  -stroke 'rgba(255,255,255,0.85)' -strokewidth 3 -fill none \
  -draw 'line 300,1536 1250,0' -draw 'line 1150,1536 2050,0' -draw 'line 1900,1536 2800,0' -draw 'line 0,900 580,0' \
  -stroke 'rgba(255,255,255,0.6)' -strokewidth 2 -draw 'line 2500,1536 2880,900' -draw 'line 800,1536 1480,420' \
  \( -size 2880x1536 xc:none -sparse-color Barycentric '0,0 rgba(255,255,255,0.6) 2880,1536 rgba(255,255,255,0)' \) \
  -compose over -composite -define png:compression-level=9 "PNG32:$out"
