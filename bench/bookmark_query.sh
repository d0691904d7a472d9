#!/usr/bin/env bash
# Bookmark list pages, searches and counts on a 100,000-bookmark library.
# Usage: bash bench/bookmark_query.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
out="$("$bin/bookmark_query_bench")"
echo "$out"
python3 - "$out" <<'PY'
import sys
rows = dict(line.split()[:2] for line in sys.argv[1].splitlines() if not line.startswith('#'))
f = {k: float(v) for k, v in rows.items()}
worst_first = max((v, k) for k, v in f.items() if k.startswith("first_page_") and not k.endswith("_bare_ms"))
print(f"first page (100 with tags and total), slowest: {worst_first[1]} {worst_first[0]:.2f} ms (target under 15 ms)")
ratios = []
for k, v in f.items():
    for kind in ("first_page_", "later_page_"):
        if k.startswith(kind) and k.endswith("_ms") and not k.endswith("_bare_ms"):
            bare = f.get(k[:-3] + "_bare_ms")
            if bare:
                ratios.append((v / bare, k))
for kind in ("first_page_", "later_page_"):
    r = [x for x in ratios if x[1].startswith(kind)]
    if r:
        print(f"{kind[:-1]} vs bare keyset statement: worst {max(r)[0]:.2f}x ({max(r)[1]}), "
              f"median {sorted(r)[len(r)//2][0]:.2f}x (target within 2x)")
longs = [f[k] for k in ("search_long_word_ms", "search_long_accented_ms", "search_two_long_words_ms")]
shorts = [f[k] for k in ("search_short_word_ms", "search_one_char_ms", "search_long_and_short_ms")]
print(f"search of 3+ characters: worst {max(longs):.2f} ms (target under 30 ms)")
print(f"search with 1-2 characters: worst {max(shorts):.2f} ms (target under 150 ms)")
print(f"counts: {f['counts_ms']:.2f} ms (target under 20 ms)")
print(f"peak RSS paging through 100,000 bookmarks twice: {f['paging_pass_peak_rss_kib']/1024:.1f} MiB "
      f"(before the pass {f['paging_pass_rss_before_kib']/1024:.1f} MiB)")
PY
