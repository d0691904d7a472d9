#!/usr/bin/env bash
# Restoring a 500 MB plain archive from s3rver through the test host against `aws s3 cp`
# plus `unzip` of the same object in the same run.
# Usage: bash bench/archive_restore.sh <folder of the built benchmarks> [SIZE_MB]
set -euo pipefail
dir="${1:?usage: archive_restore.sh <folder of the built benchmarks> [SIZE_MB]}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
/usr/bin/python3 "$root/bench/archive_restore.py" "$dir/../tests/tools/testhost/noraltac-testhost" \
  "$dir/../tests/tools/archive_tool/nt-archive-tool" "$dir/../tests/tools/s3_tool/nt-s3-tool" \
  "$(command -v node)" "$root/tests/tools/node/node_modules/s3rver/bin/s3rver.js" "${2:-500}"
