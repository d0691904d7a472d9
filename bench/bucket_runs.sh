#!/usr/bin/env bash
# One archive run to three buckets (an s3rver each) through the test host, beside the bare
# build and the slowest single bare upload of the same archive, and a run to one bucket.
# Usage: bash bench/bucket_runs.sh <folder of the built benchmarks> [SIZE_MIB]
set -euo pipefail
dir="${1:?usage: bucket_runs.sh <folder of the built benchmarks> [SIZE_MIB]}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
/usr/bin/python3 "$root/bench/bucket_runs.py" "$dir/../tests/tools/testhost/noraltac-testhost" \
  "$dir/../tests/tools/s3_tool/nt-s3-tool" "$dir/../tests/tools/archive_tool/nt-archive-tool" \
  "$(command -v node)" "$root/tests/tools/node/node_modules/s3rver/bin/s3rver.js" "${2:-256}"
