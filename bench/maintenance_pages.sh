#!/usr/bin/env bash
# The Duplicates, Link check and sync pages' first draws in chromium through noraltac-testhost,
# beside the bare round trips of their commands, on a generated library.
# Usage: bash bench/maintenance_pages.sh <folder of the built benchmarks> [ROWS] [GROUPS] [RESULTS]
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
node "$here/maintenance_pages.mjs" "$bin/../tests/tools/testhost/noraltac-testhost" \
  "$bin/../tests/tools/library_maker/make_test_library" "${2:-100000}" "${3:-2000}" "${4:-10000}"
