#!/usr/bin/env bash
# Two test hosts syncing through the test relay: the first sync of a 100,000-bookmark library
# with A's page queries meanwhile beside idle ones, and an edit on one until the other announces
# it, beside sync_relay_bench (the engine alone over the same relay and pacing) in the same run;
# the last lines set the two first syncs side by side, and the edit's way from LocalChanges on
# beside the engine's one edit.
# Usage: bash bench/sync_hosts.sh <folder of the built benchmarks> [edits]
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
edits="${2:-31}"
host="$bin/../tests/tools/testhost/noraltac-testhost"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/testhost_commands_bench" generate "$work/data"
/usr/bin/python3 "$here/sync_hosts.py" "$host" "$work/data" "$edits" | tee "$work/hosts.txt"
"$bin/sync_relay_bench" 100000 100000 "$edits" | tee "$work/engine.txt"
hosts_ms="$(sed -n 's/^first sync of [0-9]* bookmarks between two hosts: \([0-9]*\) ms.*/\1/p' "$work/hosts.txt")"
engine_ms="$(sed -n "s/^first sync of [0-9]* bookmarks, the application's pacing: \([0-9]*\) ms.*/\1/p" "$work/engine.txt")"
awk -v h="$hosts_ms" -v e="$engine_ms" 'BEGIN {
  printf "first sync between two hosts %d ms beside the engine alone over the same relay and pacing %d ms: %.2fx (target 1.3x)\n", h, e, h / e }'
onward_ms="$(sed -n 's/^an edit from LocalChanges on A to its event on B, [0-9]* edits: median \([0-9.]*\) ms.*/\1/p' "$work/hosts.txt")"
edit_ms="$(sed -n 's/^one edit, LocalChanges to ChangesApplied on the peer: relay median \([0-9.]*\) ms.*/\1/p' "$work/engine.txt")"
awk -v h="$onward_ms" -v e="$edit_ms" 'BEGIN {
  printf "an edit from LocalChanges on, two hosts median %.1f ms beside one edit of the engine alone over the relay %.1f ms: %.2fx (target 2x)\n", h, e, h / e }'
