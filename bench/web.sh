#!/usr/bin/env bash
# Web content: page reading beside gumbo and bare ICU (hostile pages beside plain ones of the
# same size on every reading, the reader's memory on a page of <br> tags), and 1,000
# metadata fetches at four permits beside Debian's curl fetching the same local pages four
# at a time.
# Usage: bash bench/web.sh <folder of the built benchmarks>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?folder of the built benchmarks}"

"$bin/web_parse_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_filter='.*' 2>/dev/null | grep -E "mean|median|Benchmark|reader reply" || true

# The fetches run in a network namespace of their own, so that only its loopback is seen.
args=(unshare -n -m)
[ "$(id -u)" -eq 0 ] || args=(unshare -rn -m)
"${args[@]}" bash "$here/web_fetch_inside.sh" "$bin"
