#!/usr/bin/env bash
# Browser bookmark import of 100,000 links end to end (beside bare inserts of the same rows),
# get_counts while that import runs beside idle get_counts, a write asked for meanwhile, and
# the CSV and bookmark HTML exports of 100,000 bookmarks with their peak memory.
# Usage: bash bench/bookmark_files.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
out="$("$bin/bookmark_files_bench")"
echo "$out"
python3 - "$out" <<'PY'
import sys
f = {k: float(v) for k, v in (line.split()[:2] for line in sys.argv[1].splitlines() if not line.startswith('#'))}
print(f"import of 100,000 links: {f['import_total_ms']:.0f} ms (read {f['import_read_ms']:.0f}, write "
      f"{f['import_write_ms']:.0f}; target under 10,000 ms); bare inserts of the same rows: "
      f"{f['bare_inserts_ms']:.0f} ms ({f['import_write_ms'] / f['bare_inserts_ms']:.2f}x); peak RSS {f['import_peak_rss_mib']:.0f} MiB")
print(f"its write into a library that syncs: {f['import_write_synced_ms']:.0f} ms "
      f"({f['import_write_synced_ms'] / f['bare_inserts_ms']:.2f}x the bare inserts; target within 5x)")
print(f"get_counts while the import of 100,000 links writes beside the library ({f['import_beside_ms']:.0f} ms, "
      f"{f['counts_samples']:.0f} samples): p95 {f['counts_during_import_p95_ms']:.2f} ms, max "
      f"{f['counts_during_import_max_ms']:.2f} ms (target p95 under 200 ms); idle library: p95 "
      f"{f['counts_idle_p95_ms']:.2f} ms")
print(f"a write asked for a quarter into that import: {f['write_during_import_ms']:.0f} ms "
      f"({'done' if f['write_during_import_ok'] else 'gave up busy'}, "
      f"{f['write_after_import_commit_ms']:.1f} ms after the import's commit); a get_counts asked "
      f"while it waits: {f['counts_behind_write_ms']:.0f} ms")
print(f"CSV export of 100,000: {f['csv_export_ms']:.0f} ms, {f['csv_export_mib']:.1f} MiB, peak RSS "
      f"{f['csv_export_peak_rss_mib']:.0f} MiB (target under 500 MiB)")
print(f"HTML export of 100,000: {f['html_export_ms']:.0f} ms, {f['html_export_mib']:.1f} MiB, peak RSS "
      f"{f['html_export_peak_rss_mib']:.0f} MiB (target under 500 MiB)")
PY
