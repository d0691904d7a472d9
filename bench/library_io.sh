#!/usr/bin/env bash
# The JSON export, check and replace restore of a 100,000-bookmark library, with peak memory.
# Usage: bash bench/library_io.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
"$bin/library_io_bench"
