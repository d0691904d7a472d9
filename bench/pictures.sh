#!/usr/bin/env bash
# The picture cache beside its peers, in one run: 500 JPEGs of 3000x2000 shrunk to 640 px
# and 500 PNG icons of 512 px shrunk to 96 px, by prepare_picture_for_cache and by Debian's
# vipsthumbnail on the same files (both one file after the other); a cached picture through
# the ntimg answer beside a bare file read; a sweep of 100,000 files beside a bare two-level
# walk; peak memory preparing the largest accepted picture.
# Usage: bash bench/pictures.sh <folder of the built benchmarks> [count]
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
count="${2:-500}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/jpeg" "$work/icons" "$work/out"

echo "making $count JPEGs of 3000x2000 and $count PNGs of 512x512"
/usr/bin/convert -size 3000x2000 plasma:fractal -quality 90 "$work/base.jpg"
/usr/bin/convert -size 512x512 plasma:fractal "$work/base.png"
for i in $(seq 1 "$count"); do
  cp "$work/base.jpg" "$work/jpeg/$i.jpg"
  cp "$work/base.png" "$work/icons/$i.png"
done

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

start=$(date +%s%N)
vipsthumbnail --vips-concurrency=1 -s 640x1280 -o "$work/out/%s.jpg[Q=80]" "$work"/jpeg/*.jpg
echo "vipsthumbnail previews: $count files, $(ms "$start") ms"
"$bin/picture_bench" prepare "$work/jpeg" preview

start=$(date +%s%N)
vipsthumbnail --vips-concurrency=1 -s 96 -o "$work/out/%s.png" "$work"/icons/*.png
echo "vipsthumbnail icons: $count files, $(ms "$start") ms"
"$bin/picture_bench" prepare "$work/icons" icon

"$bin/picture_bench" answer 2000
"$bin/picture_bench" sweep 100000

/usr/bin/convert -size 5000x5000 plasma:fractal -alpha set -channel A -evaluate set 50% png32:"$work/largest.png"
"$bin/picture_bench" rss "$work/largest.png"
/usr/bin/convert -size 5900x5900 plasma:fractal -quality 95 "$work/largest.jpg"
"$bin/picture_bench" rss "$work/largest.jpg"
