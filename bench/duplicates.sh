#!/usr/bin/env bash
# Duplicate groups and their count, and undo of a bulk change, on a 100,000-bookmark library:
# once on a quiet machine, then beside busy loops, NT_BENCH_LOAD (4 unless set; 0 leaves the
# second run out) for each core the bench may run on, so the listing is seen under load.
# Usage: bash bench/duplicates.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
load="${NT_BENCH_LOAD:-4}"

report() {
  python3 - "$1" "$2" <<'PY'
import sys
f = {k: float(v) for k, v in (line.split()[:2] for line in sys.argv[2].splitlines() if not line.startswith('#'))}
print(f"{sys.argv[1]}: duplicate group listing ({int(f['duplicate_groups'])} groups): {f['duplicate_listing_ms']:.2f} ms (target under 50 ms); "
      f"the same rows read bare: {f['duplicate_listing_bare_read_ms']:.2f} ms ({f['duplicate_listing_ms'] / f['duplicate_listing_bare_read_ms']:.2f}x)")
print(f"{sys.argv[1]}: duplicate group count: {f['duplicate_count_ms']:.2f} ms (target under 10 ms)")
print(f"{sys.argv[1]}: undo of a bulk change of 10,000 bookmarks: {f['undo_bulk_change_10000_ms']:.2f} ms")
PY
}

out="$("$bin/duplicates_bench")"
echo "$out"
report alone "$out"
[ "$load" -gt 0 ] || exit 0

# The busy loops share the bench's cores (its affinity, as taskset gave it).
cores="$(nproc)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
for _ in $(seq 1 $((load * cores))); do
  bash -c 'while :; do :; done' &
  pids+=("$!")
done
out="$("$bin/duplicates_bench")"
report "beside $((load * cores)) busy loops on $cores cores" "$out"
