#!/usr/bin/env bash
# The link-check view's answer with 10,000 broken links and one batch of 50 results, each
# beside its bare statement.
# Usage: bash bench/link_check.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
out="$("$bin/link_check_bench")"
echo "$out"
python3 - "$out" <<'PY'
import sys
f = {k: float(v) for k, v in (line.split()[:2] for line in sys.argv[1].splitlines())}
print(f"get_link_check with 10,000 broken links: {f['get_link_check_10000_broken_ms']:.1f} ms "
      f"(target under 300 ms; bare list statement {f['bare_list_statement_ms']:.1f} ms)")
print(f"a batch of 50 results: {f['link_check_batch_50_ms']:.2f} ms "
      f"(target under 5 ms; 50 bare upserts {f['bare_upsert_50_ms']:.2f} ms)")
PY
