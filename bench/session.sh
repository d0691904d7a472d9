#!/usr/bin/env bash
# The sync session's steps beside the bare store calls they wrap.
# Usage: bash bench/session.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
"$bin/session_bench"
