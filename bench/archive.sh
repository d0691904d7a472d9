#!/usr/bin/env bash
# Building, checking and unpacking a backup archive (100,000 bookmarks, 3,000 offline copies)
# against zip -6 -r -X -D, unzip -t and unzip -o over the same files, the peak memory of our
# steps, and the build with STORED_MIB of stored files (default 1024; the review's figure is
# 4608) against zip storing the same names. The data and archives go to /dev/shm; the stored
# files go to NT_BENCH_DIR when it is set (the 4608 MiB run puts 4.6 GB there).
# Usage: bash bench/archive.sh <folder of the built benchmarks> [STORED_MIB]
set -euo pipefail
dir="${1:?usage: archive.sh <folder of the built benchmarks> [STORED_MIB]}"
"$dir/archive_bench" "${2:-1024}"
