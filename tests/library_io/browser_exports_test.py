#!/usr/bin/env python3
"""Bookmark files written by the browsers' own exporters, imported into a fresh library: every
link lands in the collection path the browser shows it under (below the browser's root folders:
its toolbar, its other and mobile bookmarks, Firefox's menu), deeper folders as tags, with the
browser's title and date, in one collection per folder path.

  chromium: a profile whose Default/Bookmarks holds links in the bookmarks bar, in Other
      bookmarks and in Mobile bookmarks is opened in Debian's chromium (a window on a virtual
      screen), which shows the tree on chrome://bookmarks and exports it with the page's own
      "Export bookmarks" command (chromium_export.mjs).
  firefox: a fresh profile takes a bookmark file into its places database when Firefox first
      starts (browser.places.importBookmarksHTML), filing the marked folders in its toolbar and
      Other Bookmarks, and Firefox writes its own export when it quits
      (browser.bookmarks.autoExportHTML); the tree is read from its places.sqlite.

The whole test runs in a network namespace of its own with only loopback up.

    browser_exports_test.py NT_BOOKMARK_TOOL chromium NODE VIRTUAL_SCREEN_SH
    browser_exports_test.py NT_BOOKMARK_TOOL firefox FIREFOX
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import browser_bookmarks as bb

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = None
ARGS = []
# 2022-06-18T04:26:40Z as chromium stores it: microseconds since 1601.
CHROMIUM_ADDED = 13300000000000000


def url(address, name, **more):
    return {"type": "url", "url": address, "name": name, **more}


def folder(name, children):
    return {"type": "folder", "name": name, "children": children}


def numbered(tree, start=CHROMIUM_ADDED):
    """The tree with a date on every node, a minute apart, and ids in order."""
    count = [0]

    def mark(node):
        count[0] += 1
        node = dict(node, id=str(count[0]), date_added=str(start + count[0] * 60000000))
        if node["type"] == "folder":
            node["children"] = [mark(c) for c in node["children"]]
            node["date_modified"] = node["date_added"]
        return node

    return mark(tree)


# Folders at every depth, the same names in several places, a link at the top of each root,
# names and titles that need escaping, and entries the import leaves out.
CHROMIUM_BAR = [
    url("https://bar.example/", "Bar link"),
    url("https://empty-title.example/", ""),
    url("javascript:void(document.title)", "A bookmarklet"),
    folder("Work", [
        url("https://work.example/one", "Work one"),
        url("https://work.example/two", "Work   two\twith spaces"),
        folder("Projects", [
            url("https://projects.example/", "Projects"),
            folder("2024", [
                url("https://projects.example/2024", "Year"),
                folder("Q1", [
                    url("https://projects.example/2024/q1", "Quarter"),
                    folder("Week 2", [url("https://projects.example/2024/q1/w2", "Week")]),
                ]),
            ]),
        ]),
    ]),
    folder("Recipes", [url("https://recipes.example/soup", "Soup")]),
    folder("Tools & <Tips>", [url("https://tools.example/?a=1&b=2", "Tom & Jerry <1940> \"quoted\"")]),
    folder("Café", [url("https://cafe.example/", "Café crème")]),
    folder("   ", [url("https://blank-folder.example/", "In a folder without a name")]),
]
CHROMIUM_OTHER = [
    url("https://other.example/", "Other link"),
    folder("Recipes", [
        url("https://recipes.example/bread", "Bread"),
        folder("Cakes", [url("https://recipes.example/cakes", "Cakes")]),
    ]),
    folder("Work", [
        url("https://work.example/three", "Work three"),
        url("https://work.example/one", "Work one again"),
    ]),
    folder("Reading", [folder("Later", [
        url("https://reading.example/a", "Article A"),
        url("https://reading.example/b", "Article B"),
    ])]),
    folder("Empty", []),
]
CHROMIUM_MOBILE = [
    url("https://mobile.example/", "Phone link"),
    folder("Phone", [
        url("https://phone.example/", "Phone"),
        folder("Recipes", [url("https://recipes.example/salad", "Salad")]),
    ]),
]


def chromium_links(tree):
    """The links of the tree chrome://bookmarks showed, in the order of its roots and
    folders, with the names below the root folder."""
    links = []

    def walk(node, names):
        for child in node.get("children", []):
            if "url" in child:
                links.append({"url": child["url"], "title": child["title"], "folders": names,
                              "tags": set(), "added": child["dateAdded"] // 1000})
            else:
                walk(child, names + [child["title"]])

    (root,) = tree
    for top in root["children"]:
        walk(top, [])
    return links


class BrowserExports(unittest.TestCase):
    def setUp(self):
        # Nothing but loopback is reachable from here.
        with self.assertRaises(OSError):
            socket.create_connection(("203.0.113.1", 80), timeout=5)
        self.tmp = tempfile.mkdtemp(prefix="nt-browser-export-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def import_file(self, path):
        data = os.path.join(self.tmp, "library")
        report = json.loads(subprocess.run([TOOL, "import", data, path], check=True,
                                           capture_output=True, text=True).stdout)
        return report, data

    def test_chromium(self):
        node, virtual_screen = ARGS
        profile = os.path.join(self.tmp, "profile")
        os.makedirs(os.path.join(profile, "Default"))
        roots = {"bookmark_bar": numbered(folder("Bookmarks bar", CHROMIUM_BAR)),
                 "other": numbered(folder("Other bookmarks", CHROMIUM_OTHER), CHROMIUM_ADDED + 10 ** 12),
                 "synced": numbered(folder("Mobile bookmarks", CHROMIUM_MOBILE), CHROMIUM_ADDED + 2 * 10 ** 12)}
        with open(os.path.join(profile, "Default", "Bookmarks"), "w") as f:
            json.dump({"version": 1, "roots": roots}, f)
        exported = os.path.join(self.tmp, "chromium bookmarks.html")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
        env.update(HOME=os.path.join(self.tmp, "home"), TMPDIR=self.tmp, LANG="C.UTF-8")
        os.makedirs(env["HOME"])
        run = subprocess.run(["sh", virtual_screen, "-screen 0 1280x1024x24", node,
                              os.path.join(HERE, "chromium_export.mjs"), profile, exported],
                             env=env, capture_output=True, text=True, timeout=150)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        tree = json.loads(run.stdout.splitlines()[0])
        links = chromium_links(tree)
        # The browser read the profile's file as written: its three roots, every link.
        self.assertEqual([t["folderType"] for t in tree[0]["children"]], ["bookmarks-bar", "other", "mobile"])
        self.assertEqual(len(links), 23)
        with open(exported, encoding="utf-8") as f:
            text = f.read()
        # Only the bookmarks bar is a folder of the file; the other roots' entries stand
        # beside it.
        self.assertEqual(text.count('PERSONAL_TOOLBAR_FOLDER="true"'), 1)
        self.assertNotIn(">Other bookmarks<", text)
        report, data = self.import_file(exported)
        bb.check_import(self, links, report, data)

    def test_firefox(self):
        (firefox,) = ARGS
        seed = os.path.join(self.tmp, "seed.html")
        with open(seed, "w", encoding="utf-8") as f:
            f.write(FIREFOX_SEED)
        exported = os.path.join(self.tmp, "firefox bookmarks.html")
        shutil.copy(seed, exported)
        profile = os.path.join(self.tmp, "profile")
        bb.run_firefox_once(firefox, self.tmp, profile, {
            "browser.places.importBookmarksHTML": True,
            "browser.bookmarks.file": exported,
            "browser.bookmarks.autoExportHTML": True,
        })
        links = bb.places_links(profile)
        with open(exported, encoding="utf-8") as f:
            text = f.read()
        self.assertNotEqual(text, FIREFOX_SEED, "Firefox did not write its export")
        # Firefox filed the marked folders in its own roots and wrote them back marked.
        roots = {link["root"] for link in links}
        self.assertEqual(roots, {"menu________", "toolbar_____", "unfiled_____"})
        self.assertIn('PERSONAL_TOOLBAR_FOLDER="true"', text)
        self.assertIn('UNFILED_BOOKMARKS_FOLDER="true"', text)
        self.assertEqual(len(links), 18)
        report, data = self.import_file(exported)
        bb.check_import(self, links, report, data)


# Firefox's menu as the top level, its toolbar and Other Bookmarks marked, as Firefox exports.
FIREFOX_SEED = """<!DOCTYPE NETSCAPE-Bookmark-file-1>
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks Menu</H1>
<DL><p>
    <DT><A HREF="https://menu.example/" ADD_DATE="1655526400">Menu link</A>
    <DT><A HREF="javascript:void(0)" ADD_DATE="1655526401">A bookmarklet</A>
    <DT><H3 ADD_DATE="1655526402">Work</H3>
    <DL><p>
        <DT><A HREF="https://work.example/menu" ADD_DATE="1655526403" TAGS="Jobs,news">Work in the menu</A>
        <DT><H3 ADD_DATE="1655526404">Projects</H3>
        <DL><p>
            <DT><H3 ADD_DATE="1655526405">2024</H3>
            <DL><p>
                <DT><H3 ADD_DATE="1655526406">Q1</H3>
                <DL><p>
                    <DT><A HREF="https://projects.example/q1" ADD_DATE="1655526407" TAGS="q1">Quarter</A>
                </DL><p>
            </DL><p>
        </DL><p>
    </DL><p>
    <DT><H3 ADD_DATE="1655526408">Tools &amp; &lt;Tips&gt;</H3>
    <DL><p>
        <DT><A HREF="https://tools.example/?a=1&amp;b=2" ADD_DATE="1655526409">Tom &amp; Jerry &lt;1940&gt;</A>
    </DL><p>
    <DT><H3 PERSONAL_TOOLBAR_FOLDER="true" ADD_DATE="1655526410">Bookmarks Toolbar</H3>
    <DL><p>
        <DT><A HREF="https://bar.example/" ADD_DATE="1655526411">Bar link</A>
        <DT><A HREF="https://empty-title.example/" ADD_DATE="1655526412"></A>
        <DT><H3 ADD_DATE="1655526413">Work</H3>
        <DL><p>
            <DT><A HREF="https://work.example/bar" ADD_DATE="1655526414">Work on the bar</A>
            <DT><A HREF="https://menu.example/" ADD_DATE="1655526415">Menu link again</A>
        </DL><p>
        <DT><H3 ADD_DATE="1655526416">Recipes</H3>
        <DL><p>
            <DT><A HREF="https://recipes.example/soup" ADD_DATE="1655526417">Soup</A>
            <DT><H3 ADD_DATE="1655526418">Cakes</H3>
            <DL><p>
                <DT><A HREF="https://recipes.example/cakes" ADD_DATE="1655526419">Cakes</A>
            </DL><p>
        </DL><p>
        <DT><H3 ADD_DATE="1655526420">Café</H3>
        <DL><p>
            <DT><A HREF="https://cafe.example/" ADD_DATE="1655526421">Café crème</A>
        </DL><p>
    </DL><p>
    <DT><H3 UNFILED_BOOKMARKS_FOLDER="true" ADD_DATE="1655526422">Other Bookmarks</H3>
    <DL><p>
        <DT><A HREF="https://other.example/" ADD_DATE="1655526423">Other link</A>
        <DT><H3 ADD_DATE="1655526424">Recipes</H3>
        <DL><p>
            <DT><A HREF="https://recipes.example/bread" ADD_DATE="1655526425">Bread</A>
        </DL><p>
        <DT><H3 ADD_DATE="1655526426">Phone</H3>
        <DL><p>
            <DT><A HREF="https://phone.example/" ADD_DATE="1655526427">Phone</A>
            <DT><H3 ADD_DATE="1655526428">Recipes</H3>
            <DL><p>
                <DT><A HREF="https://recipes.example/salad" ADD_DATE="1655526429">Salad</A>
            </DL><p>
        </DL><p>
        <DT><H3 ADD_DATE="1655526430">Reading</H3>
        <DL><p>
            <DT><H3 ADD_DATE="1655526431">Later</H3>
            <DL><p>
                <DT><A HREF="https://reading.example/a" ADD_DATE="1655526432">Article A</A>
                <DT><A HREF="https://reading.example/b" ADD_DATE="1655526433">Article B</A>
            </DL><p>
        </DL><p>
    </DL><p>
</DL><p>
"""


def main():
    global TOOL, ARGS
    bb.enter_own_network()
    TOOL, case, *ARGS = sys.argv[1:]
    del sys.argv[1:]
    unittest.main(argv=[sys.argv[0], "BrowserExports.test_" + case])


if __name__ == "__main__":
    main()
