#!/usr/bin/env bash
# JSON writer and reader throughput on 100,000 bookmark-sized records (MB/s per direction).
# Usage: bash bench/json.sh <folder of the built benchmarks>
set -euo pipefail
dir="${1:?usage: json.sh <folder of the built benchmarks>}"
"$dir/json_bench" --benchmark_counters_tabular=true
