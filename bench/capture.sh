#!/usr/bin/env bash
# The capture socket on a 100,000-bookmark library: quick-search keystrokes through
# noraltac-host beside the three store queries run directly, lookup round trips beside a
# bare Unix-socket echo, captures beside the bare add-link transaction.
# Usage: bash bench/capture.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/capture_bench" generate "$work/data"
cp -r "$work/data" "$work/peer"
"$bin/capture_bench" peers "$work/peer"
/usr/bin/python3 "$here/capture.py" "$bin/../tests/tools/testhost/noraltac-testhost" \
  "$bin/../src/noraltac-host" "$bin/capture_bench" "$work/data"
