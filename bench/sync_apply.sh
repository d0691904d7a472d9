#!/usr/bin/env bash
# Applying sync batches beside bare statements, a first sync end to end, and the largest
# batch in a process of its own (for its peak memory).
# Usage: bash bench/sync_apply.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
"$bin/sync_apply_bench"
"$bin/sync_apply_bench" largest
