#!/usr/bin/env python3
"""Prints Debian's feedparser reading of feed files, or of date texts, as one JSON document.

    feedparser_reading.py feeds FILE...   -> {"FILE": {"entries": [{"id","title","link"}...],
                                              "keys": [...], "title": ...}, ...}
    feedparser_reading.py dates           -> reads date texts (one a line) on standard input,
                                             prints [stamp or null, ...] in UTC
"""

import calendar
import json
import sys

import feedparser
import feedparser.datetimes


def feed_reading(path):
    with open(path, "rb") as f:
        data = f.read()
    headers = {"content-location": "https://example.org/feed.xml"}
    if data.lstrip().startswith(b"{"):
        headers["content-type"] = "application/feed+json"
    parsed = feedparser.parse(data, response_headers=headers)
    entries = []
    for e in parsed.entries:
        entries.append({
            "id": e.get("id"),
            "title": e.get("title"),
            "title_type": e.get("title_detail", {}).get("type"),
            "link": e.get("link"),
            "keys": sorted(e.keys()),
        })
    return {"version": parsed.get("version", ""), "title": parsed.feed.get("title"), "entries": entries}


def date_reading(text):
    parsed = feedparser.datetimes._parse_date(text)
    if parsed is None:
        return None
    seconds = calendar.timegm(parsed)
    return seconds


def main():
    if sys.argv[1] == "feeds":
        print(json.dumps({p: feed_reading(p) for p in sys.argv[2:]}))
    else:
        print(json.dumps([date_reading(line.rstrip("\n")) for line in sys.stdin]))


main()
