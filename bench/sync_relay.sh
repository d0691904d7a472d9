#!/usr/bin/env bash
# Sync over the loopback test relay beside the in-memory relay of the session tests: the first
# sync of 100,000 bookmarks with pacing lifted and with the application's, the memory rise,
# and one edit from device to device.
# Usage: bash bench/sync_relay.sh <folder of the built benchmarks> [N] [paced N] [edits] [description bytes]
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
shift
"$bin/sync_relay_bench" "$@"
