#!/usr/bin/env bash
# get_sync_status through noraltac-testhost on a 100,000-bookmark library beside
# get_library_status in the same run, idle and under a bulk change that holds the library lock.
# Usage: bash bench/sync_status.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
host="$bin/../tests/tools/testhost/noraltac-testhost"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/testhost_commands_bench" generate "$work/data"
/usr/bin/python3 "$here/sync_status.py" "$host" "$work/data"
