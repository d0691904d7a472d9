#!/usr/bin/env bash
# A first sync of 100,000 bookmarks through the session tests' relay, beside bare extraction
# and apply.
# Usage: bash bench/session_router.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
"$bin/session_router_bench"
