#!/usr/bin/env bash
# Refresh runs: recording one outcome beside the bare UPDATE, 1,000 feeds on 50 hosts
# answering 304 against the rules' bound, and 200 feeds of 500 posts fetched in full.
# nginx serves the feeds inside a network namespace of the benchmark's own.
# Usage: bash bench/feed_refresh.sh <folder of the built benchmarks>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?folder of the built benchmarks}"
"$bin/feed_refresh_bench" record
args=(unshare -n -m)
[ "$(id -u)" -eq 0 ] || args=(unshare -rn -m)
"${args[@]}" bash "$here/feed_refresh_inside.sh" "$bin"
