#!/usr/bin/env python3
"""The bookmark file reader against an independent reading (parse5 and Node's WHATWG URL,
tests/tools/node/bookmark_file_oracle.mjs): the exports of real browsers and services in
tests/fixtures/bookmarks, and generated files that mix what those exports hold with the
slips real files have (missing end tags, odd case, stray markup, entities, odd dates).

    bookmark_oracle_test.py NT_BOOKMARK_TOOL NODE ORACLE_SCRIPT [COUNT]
"""

import glob
import json
import os
import random
import subprocess
import sys
import tempfile

NOW = 1765800000  # 2025-12-15T12:00:00Z
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "bookmarks")

ADDRESSES = [
    "https://example.com/", "http://example.com/", "https://example.com", "HTTPS://EXAMPLE.COM/A",
    "  https://spaced.example/x \n", "\u00a0https://nbsp.example/\u2003", "https://example.com/?q=a&amp;b=c",
    "https://b\u00fccher.example/\u00e4", "https://[::1]:8080/p", "http://192.168.0.1/",
    "https://user:pw@host.example:443/p#frag", "https://host.example/%zz", "http://%41.example/",
    "https://exa mple.com/", "https:///triple", "https:", "http://", "//no-scheme.example/",
    "example.com/path", "", " ", "javascript:alert(1)", "JavaScript:void(0)", "place:sort=8&maxResults=10",
    "about:blank", "chrome://settings", "file:///etc/passwd", "data:text/html,hi", "mailto:a@b.example",
    "ftp://files.example/", "ws://socket.example/", "https://x.example/\u0000y", "https://x.example/\t/z",
    "https://a.example/" + "a" * (8192 - 18), "https://a.example/" + "a" * (8193 - 18),
    "https://xn--nxasmq6b.example/", "https://\u0430\u0440\u0440\u04cf\u0435.example/", "https://e.example/\U0001F600",
    "https://a..b.example/", "https://255.255.255.256/", "https://0x7f.1/", "https://example.com:99999/",
    "https://example.com/&lt;tag&gt;", "https://example.com/&#x41;&#66;", "https://example.com/&nbsp",
]

NAMES = ["Work", "work", "WORK", "Recipes", "Home", "  Spaced  ", "\t", "", "\u00c9t\u00e9", "\u03a3\u039f\u03a3",
         "\u0130stanbul", "Stra\u00dfe", "Bookmarks bar", "Other bookmarks", "a &amp; b", "&lt;x&gt;",
         "Mobile", "\U0001F600 Fun", "x\u200by", "Tab\tbed", "Line\nbreak", "\u00a0nbsp\u00a0"]

TAGS = ["news", "News", " tech ", "", "Work,Play", "\u03a3\u03a3", "\u0130i", "dup,dup,DUP", "a, b ,c",
        ",,,", "\u00a0x\u00a0", "tag&amp;more", "T\u00c4G", "one two"]

DATES = ["1700000000", "1700000000000", "1700000000123456", "+1700000000", "-1700000000", " 1600000000 ",
         "631152000", "631151999", "99999999999", "100000000000", "99999999999999", "100000000000000",
         "9223372036854775807", "9223372036854775808", "-9223372036854775808", "12345678901234567890",
         str(NOW + 86400), str(NOW + 86401), str((NOW + 86400) * 1000 + 1), "0", "", "now", "1e9", "0x10",
         "2023-11-14T22:13:20Z", "2023-11-14t22:13:20.123456789z", "2023-11-15T00:13:20+02:00",
         "2023-11-14 22:13:20-05:30", "2023-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
         "2023-11-14T22:13:60Z", "2023-11-14T22:13:20", "2023-11-14", "2023-11-14T22:13:20+24:00",
         "1989-12-31T23:59:59Z", "1990-01-01T00:00:00Z", "2023-11-14T22:13:20.Z", "\u00a01700000000"]

TITLE_BITS = ["Title", "  two   words  ", "a &amp; b", "&lt;b&gt;", "<b>bold</b> text", "<i>x</i><i>y</i>",
              "line\nbreak", "\u00a0nbsp\u00a0", "\u3000wide\u3000", "&#x1F600;", "emoji \U0001F600", "",
              "<span> in </span>span", "caf\u00e9", "&copy;", "&ampx", "<!-- c -->after"]


def attr_name(rng, name):
    return rng.choice([name.upper(), name.lower(), name.capitalize()])


def quote(rng, value):
    style = rng.random()
    if style < 0.75 or any(c in value for c in " \t\n'\"=<>`") or value == "":
        return '"' + value.replace('"', "&quot;") + '"'
    if style < 0.9:
        return "'" + value.replace("'", "&#39;") + "'"
    return value


def gen_link(rng, out, indent, may_stay_open=False):
    attrs = []
    if rng.random() < 0.97:
        attrs.append("%s=%s" % (attr_name(rng, "href"), quote(rng, rng.choice(ADDRESSES))))
    if rng.random() < 0.7:
        attrs.append("%s=%s" % (attr_name(rng, "add_date"), quote(rng, rng.choice(DATES))))
    if rng.random() < 0.4:
        attrs.append("%s=%s" % (attr_name(rng, "tags"), quote(rng, ",".join(rng.sample(TAGS, rng.randint(0, 4))))))
    if rng.random() < 0.2:
        attrs.append('LAST_MODIFIED="1700000000" ICON_URI="https://i.example/f.ico"')
    rng.shuffle(attrs)
    tag = rng.choice(["A", "a"])
    title = "".join(rng.choice(TITLE_BITS) for _ in range(rng.randint(0, 3)))
    close = "" if may_stay_open and rng.random() < 0.1 else "</%s>" % tag
    dt = rng.choice(["<DT>", "<dt>", "<DT>", ""])
    out.append("%s%s<%s %s>%s%s\n" % (indent, dt, tag, " ".join(attrs), title, close))
    if rng.random() < 0.2:
        out.append("%s<DD>%s\n" % (indent, rng.choice(TITLE_BITS)))


def gen_folder(rng, out, indent, depth, top):
    attrs = ['ADD_DATE="1700000000"']
    if top and rng.random() < 0.3:
        attrs.append('%s="%s"' % (attr_name(rng, "personal_toolbar_folder"), rng.choice(["true", "TRUE", "True", "yes"])))
    if rng.random() < 0.15:
        attrs.append('%s="%s"' % (attr_name(rng, "unfiled_bookmarks_folder"), rng.choice(["true", "false"])))
    name = rng.choice(NAMES)
    if rng.random() < 0.1:
        name = "<b>%s</b>" % name
    h3 = rng.choice(["H3", "h3"])
    if rng.random() < 0.9:
        out.append("%s<DT><%s %s>%s</%s>\n" % (indent, h3, " ".join(attrs), name, h3))
    gen_list(rng, out, indent, depth + 1, False)


def gen_list(rng, out, indent, depth, top):
    out.append("%s<DL><p>\n" % indent)
    kinds = [rng.random() for _ in range(rng.randint(0, 6))]
    if depth > 6:
        kinds = [0.0] * len(kinds)
    for i, r in enumerate(kinds):
        if r < 0.6:
            # A link left open is read alike only when the next entry is a link too: when
            # lists follow it, the element is copied into each of them, and the tree the
            # current HTML standard builds from those copies differs from the one of the
            # older standard gumbo follows.
            gen_link(rng, out, indent + "    ", i + 1 < len(kinds) and kinds[i + 1] < 0.6)
        elif r < 0.9:
            gen_folder(rng, out, indent + "    ", depth, top)
        elif r < 0.95:
            out.append(indent + "    " + rng.choice(["<HR>", "<p>", "<div>", "</div>", "<!-- note -->",
                                                   "<span>", "</p>", "<table><tr><td>", "</table>",
                                                   "<DD>desc", "<br>", "<H3>orphan</H3>", "</DT>"]) + "\n")
        else:
            out.append(indent + "    <DL><p>\n")
            gen_link(rng, out, indent + "        ")
            if rng.random() < 0.8:
                out.append(indent + "    </DL><p>\n")
    if rng.random() < 0.93:
        out.append("%s</DL><p>\n" % indent)


def gen_file(rng):
    out = []
    if rng.random() < 0.9:
        out.append("<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<!-- This is an automatically generated file.\n"
                   "     It will be read and overwritten.\n     DO NOT EDIT! -->\n")
    if rng.random() < 0.8:
        out.append('<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">\n')
    out.append("<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n")
    gen_list(rng, out, "", 0, True)
    return "".join(out)


def main():
    tool, node, oracle = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    rng = random.Random(20251215)
    with tempfile.TemporaryDirectory() as tmp:
        files = sorted(glob.glob(os.path.join(FIXTURES, "*.htm")))
        if len(files) != 24:
            print("expected the 24 fixture files, found %d" % len(files))
            return 1
        for i in range(count):
            path = os.path.join(tmp, "generated-%04d.html" % i)
            with open(path, "w", encoding="utf-8") as f:
                f.write(gen_file(rng))
            files.append(path)
        theirs = subprocess.run([node, oracle, str(NOW)] + files, check=True, capture_output=True,
                                text=True).stdout.splitlines()
        # One process for every file: starting an instrumented program per file took most
        # of the test's time.
        all_ours = subprocess.run([tool, "parse-each", str(NOW)] + files, check=True,
                                  capture_output=True, text=True).stdout.splitlines()
        if len(all_ours) != len(files) or len(theirs) != len(files):
            print("expected %d answers, ours %d, oracle %d" % (len(files), len(all_ours), len(theirs)))
            return 1
        failures = 0
        links = 0
        for path, expected, ours in zip(files, theirs, all_ours):
            want = json.loads(expected)
            got = json.loads(ours)
            links += len(want["links"]) + len(want["skipped"])
            if got != want:
                failures += 1
                if failures <= 3:
                    print("DIFFERENT: %s" % os.path.basename(path))
                    for key in ("links", "skipped"):
                        for k, (a, b) in enumerate(zip(got[key], want[key])):
                            if a != b:
                                print("  %s[%d]\n    ours:   %r\n    oracle: %r" % (key, k, a, b))
                                break
                        if len(got[key]) != len(want[key]):
                            print("  %s: ours %d, oracle %d" % (key, len(got[key]), len(want[key])))
                    if failures == 1:
                        keep = os.path.join(os.environ.get("TMPDIR", "/tmp"), "bookmark-oracle-difference.html")
                        with open(path, encoding="utf-8") as src, open(keep, "w", encoding="utf-8") as dst:
                            dst.write(src.read())
                        print("  kept as %s" % keep)
        print("%d files, %d entries, %d different" % (len(files), links, failures))
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
