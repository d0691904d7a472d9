#!/usr/bin/env bash
# The Feeds page in chromium through noraltac-testhost on 1,000 feeds and 100,000 posts: first
# paint, scrolling 5,000 posts, marking 100,000 read and a 5,000-item bundle, each beside the
# bare command it waits on.
# Usage: bash bench/feeds_page.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node "$here/feeds_page.mjs" "$bin/../tests/tools/testhost/noraltac-testhost" \
  "$bin/../tests/tools/library_maker/make_test_library" "$bin/../tests/tools/library_maker/make_test_feeds"
