#!/usr/bin/env bash
# The settings page's first draw in chromium through noraltac-testhost, with every group open
# and with 10,000 cleaned tag names and 200 backup places, beside the bare round trips.
# Usage: bash bench/settings_page.sh <folder of the built benchmarks> [TAGS] [PLACES]
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node "$here/settings_page.mjs" "$bin/../tests/tools/testhost/noraltac-testhost" "${2:-10000}" "${3:-200}"
