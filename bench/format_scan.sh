#!/usr/bin/env bash
# Format scan of a 256 MiB library JSON in 4 MiB pieces, beside TextDecoder alone.
# Usage: bash bench/format_scan.sh <folder of the built benchmarks> (the folder is not used)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node "$here/format_scan.mjs"
