#!/usr/bin/env bash
# Duplicate groups and their count, and undo of a bulk change, on a 100,000-bookmark library.
# Usage: bash bench/duplicates.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
out="$("$bin/duplicates_bench")"
echo "$out"
python3 - "$out" <<'PY'
import sys
f = {k: float(v) for k, v in (line.split()[:2] for line in sys.argv[1].splitlines() if not line.startswith('#'))}
print(f"duplicate group listing ({int(f['duplicate_groups'])} groups): {f['duplicate_listing_ms']:.2f} ms (target under 50 ms)")
print(f"duplicate group count: {f['duplicate_count_ms']:.2f} ms (target under 10 ms)")
print(f"undo of a bulk change of 10,000 bookmarks: {f['undo_bulk_change_10000_ms']:.2f} ms")
PY
