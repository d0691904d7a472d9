#!/usr/bin/env bash
# Bookmark list pages, searches, counts and one insert on a 100,000-bookmark library, each
# beside the bare keyset statement of the same run.
# Usage: bash bench/bookmark_query.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
out="$("$bin/bookmark_query_bench")"
echo "$out"
python3 - "$out" <<'PY'
import sys
f, bare = {}, {}
for line in sys.argv[1].splitlines():
    if line.startswith('#'):
        continue
    parts = line.split()
    f[parts[0]] = float(parts[1])
    if len(parts) >= 4 and parts[2] == "bare":
        bare[parts[0]] = float(parts[3])

def worst(prefix):
    rows = [(v, k) for k, v in f.items() if k.startswith(prefix) and k.endswith("_ms")]
    return max(rows)

def line(label, key, target):
    b = bare.get(key)
    extra = f", bare keyset {b:.2f} ms, {f[key] / b:.2f}x" if b else ""
    print(f"{label}: {key} {f[key]:.2f} ms{extra} (target {target})")

for kind in ("first_page_", "later_page_"):
    v, k = worst(kind)
    line(f"{kind[:-1]} slowest", k, "under 15 ms" if kind == "first_page_" else "-")
    ratios = sorted((f[k] / bare[k], k) for k in f if k.startswith(kind) and k in bare)
    r, rk = ratios[-1]
    print(f"{kind[:-1]} vs bare keyset: worst {r:.2f}x ({rk} {f[rk]:.2f} ms vs {bare[rk]:.2f} ms), "
          f"median {ratios[len(ratios) // 2][0]:.2f}x (target within 2x)")
longs = max((f[k], k) for k in ("search_long_word_ms", "search_long_accented_ms",
                                "search_two_long_words_ms", "search_rare_word_ms"))
shorts = max((f[k], k) for k in ("search_short_word_ms", "search_one_char_ms",
                                 "search_long_and_short_ms"))
line("search of 3+ characters, slowest", longs[1], "under 30 ms")
line("search with 1-2 characters, slowest", shorts[1], "under 150 ms")
line("counts", "counts_ms", "under 20 ms")
line("adding one bookmark", "add_bookmark_ms", "under 2 ms")
line("adding one bookmark, committed", "add_bookmark_committed_ms", "-")
run8, run64 = f["search_run_8_ms"], f["search_run_64_ms"]
print(f"search of 64 dashes over notes with runs of 2,000: {run64:.2f} ms, beside 8 dashes "
      f"{run8:.2f} ms: {run64 / run8:.2f}x (target within 2x)")
common = {n: f[f"search_common_word_{n}_ms"] for n in (8, 16, 32, 64, 128, 256, 1024)}
print("search of a long word of common pieces, by length: " +
      ", ".join(f"{n} {ms:.2f} ms" for n, ms in common.items()) +
      f" (64 beside 8: {common[64] / common[8]:.2f}x, "
      f"1024 beside 64: {common[1024] / common[64]:.2f}x)")
print(f"peak RSS paging through 100,000 bookmarks twice: {f['paging_pass_peak_rss_kib']/1024:.1f} MiB "
      f"(before the pass {f['paging_pass_rss_before_kib']/1024:.1f} MiB)")
PY
