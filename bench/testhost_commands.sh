#!/usr/bin/env bash
# The library commands end to end through noraltac-testhost on a 100,000-bookmark library:
# first pages through the host (keep-alive) beside query_bookmark_page plus the JSON writing
# of the same run, and bulk tag and trash of 10,000 bookmarks with each undo, beside the same
# store calls run in one process on the same library.
# Usage: bash bench/testhost_commands.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
host="$bin/../tests/tools/testhost/noraltac-testhost"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/testhost_commands_bench" generate "$work/data"
/usr/bin/python3 "$here/testhost_commands.py" "$host" "$bin/testhost_commands_bench" "$work/data"
