#!/usr/bin/env bash
# Keystroke to drawn search results and Inbox triage in chromium through noraltac-testhost on
# 100,000 bookmarks, beside the bare get_bookmarks round trip.
# Usage: bash bench/library_keys.sh <folder of the built benchmarks> [ROWS]
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node "$here/library_keys.mjs" "$bin/../tests/tools/testhost/noraltac-testhost" \
  "$bin/../tests/tools/library_maker/make_test_library" "${2:-100000}"
