#!/usr/bin/env bash
# Building and unpacking a backup archive (100,000 bookmarks, 2,000 offline copies) against
# zip -6 -r -X -D and unzip -o over the same files, and the peak memory of both steps.
# Usage: bash bench/archive.sh <folder of the built benchmarks>
set -euo pipefail
dir="${1:?usage: archive.sh <folder of the built benchmarks>}"
"$dir/archive_bench"
