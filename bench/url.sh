#!/usr/bin/env bash
# URL parser speed: ours against Node's built-in URL over the same generated corpus.
# Usage: bash bench/url.sh <folder of the built benchmarks>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="${1:?folder of the built benchmarks}"
corpus="$bin/url_corpus.txt"

python3 "$here/make_url_corpus.py" "$corpus"
ours_json="$(NT_URL_CORPUS="$corpus" "$bin/url_bench" --benchmark_format=json \
    --benchmark_repetitions=10 2>/dev/null)"
node_ns="$(node "$here/url_node.js" "$corpus")"

python3 - "$node_ns" "$(wc -l <"$corpus")" <<PY
import json, sys
data = json.loads('''$ours_json''')
# The best of the repetitions, as for Node: the machine may be busy with other work.
rows = {}
for b in data["benchmarks"]:
    if b.get("run_type") == "iteration":
        rows[b["run_name"]] = min(rows.get(b["run_name"], float("inf")), b["ns_per_url"])
node = float(sys.argv[1])
print(f"corpus: {sys.argv[2].strip()} URLs")
print(f"{'':28}{'ns per URL':>12}")
print(f"{'parse+href (ours)':28}{rows['BM_ParseAndSerialize']:>12.1f}")
print(f"{'parse+href (node URL)':28}{node:>12.1f}")
print(f"{'link key (ours)':28}{rows['BM_UrlKey']:>12.1f}")
print(f"ours / node: {rows['BM_ParseAndSerialize'] / node:.2f}")
PY
