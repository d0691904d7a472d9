#!/usr/bin/env python3
"""The bookmark HTML export in a real browser: Debian's firefox-esr, headless, on a fresh
profile whose user.js makes it import our export when it creates its places database
(browser.places.importBookmarksHTML, browser.bookmarks.file) and write its own export there
when it quits (browser.bookmarks.autoExportHTML). After an orderly quit (Marionette's quit
command) places.sqlite holds our links, titles, folders, tags and dates, and importing the
file Firefox wrote into a fresh library gives them back.

The whole test runs in a network namespace of its own (unshare -rn) with only loopback up,
a fresh HOME and no proxy, so Firefox reaches nothing.

    firefox_roundtrip_test.py NT_BOOKMARK_TOOL FIREFOX NODE
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from browser_bookmarks import collapse, enter_own_network, library, places_links, run_firefox_once, seconds_of

TOOL = FIREFOX = NODE = None
# Times from before 1990 or that do not parse are not kept by the reader.
EARLIEST = "1990-01-01T00:00:00.000Z"


class FirefoxRoundTrip(unittest.TestCase):
    def test_export_into_firefox_and_back(self):
        # Nothing but loopback is reachable from here.
        with self.assertRaises(OSError):
            socket.create_connection(("203.0.113.1", 80), timeout=5)
        tmp = tempfile.mkdtemp(prefix="nt-firefox-")
        self.addCleanup(shutil.rmtree, tmp, True)
        data, profile = os.path.join(tmp, "data"), os.path.join(tmp, "profile")
        subprocess.run([TOOL, "fixture", data], check=True)
        ours = os.path.join(tmp, "ours.html")
        subprocess.run([TOOL, "export", "html", data, ours], check=True)
        bookmarks_file = os.path.join(tmp, "firefox-bookmarks.html")
        shutil.copy(ours, bookmarks_file)
        run_firefox_once(FIREFOX, tmp, profile, {
            "browser.places.importBookmarksHTML": True,
            "browser.bookmarks.file": bookmarks_file,
            "browser.bookmarks.autoExportHTML": True,
        })

        want = library(data)
        hrefs = json.loads(subprocess.run(
            [NODE, "-e", "const u = JSON.parse(process.argv[1]);"
                         "console.log(JSON.stringify(u.map((x) => new URL(x).href)))",
             json.dumps(sorted(want))], check=True, capture_output=True, text=True).stdout)
        href_of = dict(zip(sorted(want), hrefs))

        # What Firefox holds: every link under the menu root with its folders, title, dates
        # and tags.
        held, tags = {}, {}
        for link in places_links(profile):
            self.assertEqual(link["root"], "menu________", "a link outside the menu: %s" % link["url"])
            held[link["url"]] = (link["title"], tuple(link["folders"]), link["added_us"])
            tags[link["url"]] = link["tags"]
        self.assertEqual(set(held), {href_of[u] for u in want})
        with open(ours, encoding="utf-8") as f:
            exported = f.read()
        for url, (title, path, tag_names, created) in want.items():
            got_title, got_path, added = held[href_of[url]]
            self.assertEqual(got_title, collapse(title), url)
            self.assertEqual(got_path, path, url)
            self.assertEqual(tags.get(href_of[url], set()), set(tag_names), url)
            seconds = seconds_of(created)
            if seconds is not None:
                self.assertIn('ADD_DATE="%d"' % seconds, exported)
                self.assertEqual(added, seconds * 1000000, url)

        # Firefox wrote its own export over the file when it quit; importing that into a
        # fresh library gives the links back.
        with open(bookmarks_file, encoding="utf-8") as f:
            self.assertNotEqual(f.read(), exported, "Firefox did not write its export")
        again = os.path.join(tmp, "again")
        report = json.loads(subprocess.run([TOOL, "import", again, bookmarks_file], check=True,
                                           capture_output=True, text=True).stdout)
        back = library(again)
        ours_back = {u: v for u, v in back.items() if u in set(href_of.values())}
        self.assertEqual(report["added"], len(back))
        for url, (title, path, tag_names, created) in want.items():
            got_title, got_path, got_tags, got_created = ours_back[href_of[url]]
            self.assertEqual(got_title, collapse(title), url)
            self.assertEqual(got_path, path, url)
            self.assertEqual(got_tags, tag_names, url)
            if created >= EARLIEST and seconds_of(created) is not None:
                self.assertEqual(got_created, created[:19] + ".000Z", url)
        # Anything else is Firefox's own default links.
        for url in set(back) - set(ours_back):
            self.assertNotIn("example", url)


def main():
    global TOOL, FIREFOX, NODE
    enter_own_network()
    TOOL, FIREFOX, NODE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()


if __name__ == "__main__":
    main()
