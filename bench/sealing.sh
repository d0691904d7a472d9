#!/usr/bin/env bash
# Sealing and opening a 256 MiB archive file against bare XChaCha20-Poly1305 in memory (MB/s),
# and the key file's Argon2id at the built-in cost.
# Usage: bash bench/sealing.sh <folder of the built benchmarks>
set -euo pipefail
dir="${1:?usage: sealing.sh <folder of the built benchmarks>}"
"$dir/sealing_bench" --benchmark_counters_tabular=true
