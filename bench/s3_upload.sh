#!/usr/bin/env bash
# A 1 GiB multipart upload to s3rver against `aws s3 cp` (one request at a time, 16 MiB
# parts) to the same server, the upload's peak memory, and presigned addresses per second.
# Usage: bash bench/s3_upload.sh <folder of the built benchmarks>
set -euo pipefail
dir="${1:?usage: s3_upload.sh <folder of the built benchmarks>}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
/usr/bin/python3 "$root/bench/s3_upload.py" "$dir/../tests/tools/s3_tool/nt-s3-tool" \
  "$(command -v node)" "$root/tests/tools/node/node_modules/s3rver/bin/s3rver.js"
