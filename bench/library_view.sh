#!/usr/bin/env bash
# The library view in chromium through noraltac-testhost on 100,000 bookmarks: first paint,
# scroll frame times per look and the JS heap after scrolling everything, beside the bare
# get_bookmarks round trip.
# Usage: bash bench/library_view.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node "$here/library_view.mjs" "$bin/../tests/tools/testhost/noraltac-testhost" \
  "$bin/../tests/tools/library_maker/make_test_library" 100000
