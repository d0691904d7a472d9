#!/usr/bin/env bash
# Feed reader speed: the feed corpus beside Debian's feedparser on the same bytes (interpreter
# start left out: it times only its own parse calls), a 4 MiB feed of 500 entries, hostile
# 4 MiB documents of each worst-case shape beside that plain feed (time and peak memory, each
# in a process of its own), and the post store at 100,000 posts beside the bare indexed SELECT.
# Usage: bash bench/feeds.sh <folder of the built benchmarks>
set -euo pipefail
bin="${1:?folder of the built benchmarks}"
corpus=/usr/share/gocode/src/github.com/mmcdole/gofeed/testdata
list="$(mktemp)"
# The documents: every XML file, and the JSON files that are no expected reading of another.
find "$corpus" -type f -name '*.xml' > "$list"
find "$corpus" -type f -name '*.json' ! -name '*_expected.json' | while read -r f; do
  [ -f "${f%.json}.xml" ] || echo "$f"
done >> "$list"
sort -o "$list" "$list"
big_file="$(mktemp)"
trap 'rm -f "$list" "$big_file"' EXIT
"$bin/feeds_bench" big-file "$big_file"
ours="$("$bin/feeds_bench" parse "$list")"
theirs="$(/usr/bin/python3 - "$list" "$big_file" <<'PY'
import sys, time, feedparser
bodies = [open(p.strip(), "rb").read() for p in open(sys.argv[1]) if p.strip()]
best = None
for _ in range(3):
    start = time.perf_counter()
    for b in bodies:
        feedparser.parse(b)
    elapsed = (time.perf_counter() - start) * 1000
    best = elapsed if best is None else min(best, elapsed)
print(f"feedparser_ms_best {best:.3f}")
big = open(sys.argv[2], "rb").read()
start = time.perf_counter()
feedparser.parse(big)
print(f"feedparser_big_ms {(time.perf_counter() - start) * 1000:.1f}")
PY
)"
big="$("$bin/feeds_bench" big)"
shapes=""
for shape in $("$bin/feeds_bench" shapes); do
  shapes+="$("$bin/feeds_bench" shape "$shape")"$'\n'
done
store="$("$bin/feeds_bench" store)"
echo "$ours"; echo "$theirs"; echo "$big"; printf '%s' "$shapes"; echo "$store"
python3 - "$ours
$theirs
$big
$store" "$shapes" <<'PY'
import sys
r = {}
for line in sys.argv[1].splitlines():
    k, v = line.split()[:2]
    r[k] = float(v)
print(f"corpus ({int(r['corpus_files'])} files): ours {r['corpus_ms_best']:.1f} ms, feedparser {r['feedparser_ms_best']:.1f} ms, "
      f"{r['feedparser_ms_best'] / r['corpus_ms_best']:.0f}x (target at least 20x)")
print(f"4 MiB feed of {int(r['big_posts'])} entries: {r['big_ms_best']:.1f} ms, feedparser {r['feedparser_big_ms']:.0f} ms (target under 50 ms), "
      f"peak memory {r['big_peak_mib']:.1f} MiB, {r['big_peak_mib'] - r['big_baseline_mib']:.1f} MiB above the start (target under 64 MiB)")
print(f"hostile 4 MiB shapes beside the plain 4 MiB feed ({r['big_ms_best']:.1f} ms, "
      f"{r['big_peak_mib'] - r['big_baseline_mib']:.1f} MiB; targets within 4x of its time, under 64 MiB):")
for line in sys.argv[2].splitlines():
    f = line.split()
    s = dict(zip(f[2::2], f[3::2]))
    ms, mib = float(s["ms_best"]), float(s["peak_mib"]) - float(s["baseline_mib"])
    print(f"  {f[1]:16} {int(s['bytes']):>8} bytes: {ms:8.1f} ms ({ms / r['big_ms_best']:4.1f}x the plain feed), "
          f"{mib:5.1f} MiB above the start, {s['read']} read")
print(f"store 500 posts at 100,000: {r['store_500_ms_median']:.1f} ms (target under 30 ms)")
print(f"first unread page: {r['first_unread_page_ms']:.2f} ms; bare indexed SELECT {r['bare_indexed_select_ms']:.2f} ms "
      f"(target under 10 ms and within 3x)")
print(f"two-word search: {r['two_word_search_ms']:.1f} ms with a full page of matches, "
      f"{r['two_rare_word_search_ms']:.1f} ms when no post matches and every row is read (target under 150 ms)")
print(f"summaries of 1,000 feeds with the feeds-changed payload: {r['summaries_1000_feeds_ms']:.1f} ms (target under 50 ms)")
print(f"OPML import of 10,000 entries: {r['opml_import_10000_ms']:.0f} ms (target under 2,000 ms)")
PY
