#!/usr/bin/env bash
# Library opening and trigger-laden inserts against a bare table.
# Usage: bash bench/library_open.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
out="$("$bin/library_open_bench")"
echo "$out"
python3 - "$out" <<'PY'
import sys
rows = dict(line.split()[:2] for line in sys.argv[1].splitlines())
print(f"open of a 100,000-bookmark library: {float(rows['open_100k_ms_best']):.1f} ms best, "
      f"{float(rows['open_100k_ms_median']):.1f} ms median (target under 50 ms)")
print(f"inserts with every trigger (search index, sort keys, capture on), one statement a row: "
      f"{float(rows['insert_triggers_single_rows_per_s']):,.0f} rows/s; bare table: "
      f"{float(rows['insert_bare_rows_per_s']):,.0f} rows/s (target within 5x of bare)")
PY
