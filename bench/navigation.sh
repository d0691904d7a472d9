#!/usr/bin/env bash
# Navigation to the ready render in chromium through noraltac-testhost, beside the
# get_library_status round trip, on an empty library and on a 100,000-bookmark one.
# Usage: bash bench/navigation.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
host="$bin/../tests/tools/testhost/noraltac-testhost"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
node "$here/navigation.mjs" "$host"
"$bin/testhost_commands_bench" generate "$work/data"
node "$here/navigation.mjs" "$host" "$work/data"
