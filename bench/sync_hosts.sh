#!/usr/bin/env bash
# Two test hosts syncing through the test relay: the first sync of a 100,000-bookmark library
# and an edit on one until the other announces it, beside sync_relay_bench (the engine alone over
# the same relay and pacing) in the same run.
# Usage: bash bench/sync_hosts.sh <folder of the built benchmarks> [edits]
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
edits="${2:-31}"
host="$bin/../tests/tools/testhost/noraltac-testhost"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/testhost_commands_bench" generate "$work/data"
/usr/bin/python3 "$here/sync_hosts.py" "$host" "$work/data" "$edits"
"$bin/sync_relay_bench" 100000 100000 "$edits"
