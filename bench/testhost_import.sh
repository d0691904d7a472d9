#!/usr/bin/env bash
# get_counts through noraltac-testhost while a browser bookmark import of 100,000 links writes
# into the shared 100,000-bookmark library, beside get_counts on the same library idle, in the
# same run; and how long a plain and an undoable write made during the import take, beside
# the import's own time (they wait for its commit).
# Usage: bash bench/testhost_import.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
host="$bin/../tests/tools/testhost/noraltac-testhost"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/testhost_commands_bench" generate "$work/data"
# A finished import starts a preview refresh of its links: nothing it fetches leaves the
# machine.
sh "$here/../tests/tools/in_own_network.sh" /usr/bin/python3 "$here/testhost_import.py" "$host" "$work/data"
