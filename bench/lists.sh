#!/usr/bin/env bash
# Shareable lists: a 2 MiB list of 5,000 links read beside core's bare JSON parse of the same
# text; its preview and its import against 100,000 bookmarks beside the same inserts and tag
# links done bare in one transaction; a list built from 5,000 bookmarks beside the bare reads
# of their rows and tags. The preview stands beside the same lookups done bare.
# Usage: bash bench/lists.sh <folder of the built benchmarks>
set -euo pipefail
dir="${1:?usage: lists.sh <folder of the built benchmarks>}"
out="$("$dir/lists_bench")"
echo "$out"
python3 - "$out" <<'PY'
import sys
r = {k: float(v) for k, v in (line.split() for line in sys.argv[1].splitlines())}
print(f"parse_list_file: {r['parse_list_file_ms']:.1f} ms, bare JSON parse {r['bare_json_parse_ms']:.1f} ms, "
      f"{r['parse_list_file_ms'] / r['bare_json_parse_ms']:.2f}x (targets under 50 ms and within 4x)")
print(f"preview of 5,000 against 100,000: {r['preview_5000_against_100000_ms']:.1f} ms, bare lookups "
      f"{r['bare_lookups_5000_ms']:.1f} ms (target under 150 ms)")
print(f"import of 5,000: {r['import_5000_into_100000_ms']:.0f} ms, bare inserts and tags "
      f"{r['bare_inserts_and_tags_ms']:.0f} ms, {r['import_5000_into_100000_ms'] / r['bare_inserts_and_tags_ms']:.2f}x "
      f"(targets under 1,500 ms and within 2x)")
print(f"build of 5,000 bookmarks: {r['build_bundle_5000_ms']:.1f} ms, bare row and tag reads "
      f"{r['bare_bookmark_reads_5000_ms']:.1f} ms (target under 250 ms)")
PY
