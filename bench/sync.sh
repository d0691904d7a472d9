#!/usr/bin/env bash
# The sync engine's baseline and first-sync extraction beside their bare peers.
# Usage: bash bench/sync.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
"$bin/sync_bench"
