#!/usr/bin/env bash
# Sync frames and packed bodies beside bare libsodium ChaCha20-Poly1305, HKDF, raw DEFLATE and
# inflate plus nlohmann's parse, and the peak memory of the worst 16 MiB bodies.
# Usage: bash bench/sync_frames.sh <folder of the built benchmarks>
set -euo pipefail
dir="${1:?usage: sync_frames.sh <folder of the built benchmarks>}"
"$dir/sync_frames_bench" --benchmark_counters_tabular=true
