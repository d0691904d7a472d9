#!/usr/bin/env python3
"""The CSV and bookmark HTML exports through noraltac-testhost: the save dialog each asks
for, the answers, and the exact bytes written for the fixture library (the files in
tests/fixtures/library_io), the separator of the host's locale, and chosen bookmarks.

    library_exports_test.py NT_BOOKMARK_TOOL /path/to/noraltac-testhost
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host, error  # noqa: E402

TOOL = HOST_PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures", "library_io")
COLUMNS = {"title": "Title", "url": "URL", "domain": "Domain", "collection": "Collection",
           "tags": "Tags", "notes": "Notes", "favorite": "Favorite", "inbox": "Inbox",
           "saved": "Saved"}


def fixture_bytes(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def host(self, **env):
        data = os.path.join(self.tmp.name, "data-%d" % len(os.listdir(self.tmp.name)))
        subprocess.run([TOOL, "fixture", data], check=True)
        full = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
        full.update(TZ="Europe/Berlin", LC_ALL="C")
        full.update(env)
        host = Host(HOST_PROGRAM, data_dir=data, env=full)
        host.wait_ready()
        self.addCleanup(host.close)
        return host

    def export(self, host, name, args):
        path = os.path.join(self.tmp.name, name)
        host.queue_dialogs({"path": path})
        status, answer = host.call("export_library", args)
        self.assertEqual(status, 200, answer)
        return path, answer, host.dialogs()["asked"][-1]

    def test_csv_and_html_of_the_fixture_library(self):
        host = self.host()
        for fmt, extra, dialog_filter, fixture in (
                ("csv", {"columns": COLUMNS}, {"name": "CSV", "extensions": ["csv"]}, "fixture_export.csv"),
                ("html", {}, {"name": "HTML", "extensions": ["html"]}, "fixture_export.html")):
            with self.subTest(fmt):
                path, answer, asked = self.export(host, "out." + fmt, dict(format=fmt, **extra))
                self.assertEqual(answer, {"outcome": "saved", "file_name": "out." + fmt, "count": 6})
                self.assertEqual(asked["kind"], "save")
                self.assertEqual(asked["filters"], [dialog_filter])
                self.assertRegex(asked["name"], r"\Anoral-tac-\d{4}-\d\d-\d\d\.%s\Z" % fmt)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), fixture_bytes(fixture))

        # Chosen bookmarks, the trashed one among them; the name says so.
        path, answer, asked = self.export(host, "chosen.html", {"format": "html", "ids": [5, 1]})
        self.assertEqual(answer["count"], 2)
        self.assertRegex(asked["name"], r"\Anoral-tac-selected-\d{4}-\d\d-\d\d\.html\Z")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(">Trashed one</A>", text)
        self.assertNotIn("quote.example", text)

        self.assertEqual(host.call("export_library", {"format": "csv"}),
                         (400, error("invalid_request", "CSV needs column titles")))

    def test_csv_separator_of_a_decimal_comma_locale(self):
        locales = os.path.join(self.tmp.name, "locales")
        os.makedirs(locales)
        built = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                                os.path.join(locales, "de_DE.UTF-8")], capture_output=True)
        self.assertIn(built.returncode, (0, 1), built.stderr)
        host = self.host(LOCPATH=locales, LC_ALL="de_DE.UTF-8")
        path, answer, _ = self.export(host, "de.csv", {"format": "csv", "columns": COLUMNS})
        self.assertEqual(answer["count"], 6)
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
        self.assertTrue(text.startswith("\ufeffTitle;URL;Domain;Collection;Tags;Notes;Favorite;Inbox;Saved\r\n"))
        self.assertIn("\r\n'=SUM(A1);https://calc.example/formula;calc.example;;a, b;'-minus first;0;1;"
                      "2024-03-06 00:30\r\n", text)


if __name__ == "__main__":
    TOOL, HOST_PROGRAM = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main()
