#!/usr/bin/env python3
"""The CSV export read back by others: python3's csv module (utf-8-sig, newline='') gets
every field of the fixture library back, under the C locale (comma) and under a German
locale (decimal comma, so semicolon) built with localedef into a temporary LOCPATH; and
headless LibreOffice, told to evaluate formulas, turns no guarded cell into a formula.

    csv_spreadsheet_test.py NT_BOOKMARK_TOOL [SOFFICE]
"""

import csv
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import zipfile
from xml.etree import ElementTree
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

TOOL = None
SOFFICE = None
ZONE = "Europe/Berlin"
CAPTIONS = ["Title", "URL", "Domain", "Collection", "Tags", "Notes", "Favorite", "Inbox", "Saved"]
FORMULA_START = ("+", "-", "=", "@", "\t", "\r")


def guard(text):
    return "'" + text if text.startswith(FORMULA_START) else text


def saved_text(created):
    try:
        moment = datetime.fromisoformat(created.replace("Z", "+00:00"))
    except ValueError:
        return ""
    return moment.astimezone(ZoneInfo(ZONE)).strftime("%Y-%m-%d %H:%M")


def expected_rows(db_path, tag_joiner):
    """The rows the export must hold, worked out from the library file itself."""
    db = sqlite3.connect(db_path)
    collections = {cid: (name, parent) for cid, name, parent in
                   db.execute("SELECT id, name, parent_id FROM collections")}

    def path(cid):
        names, at, seen = [], cid, set()
        while at is not None and at in collections and at not in seen and len(names) <= len(collections):
            seen.add(at)
            name, parent = collections[at]
            names.append(name)
            at = parent
        return " \u203a ".join(reversed(names))

    rows = [CAPTIONS]
    for bid, title, url, domain, cid, notes, fav, triaged, created in db.execute(
            "SELECT id, title, url, domain, collection_id, notes, is_favorite, triaged_at, created_at "
            "FROM bookmarks WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC"):
        tags = sorted(n for (n,) in db.execute(
            "SELECT t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE bt.bookmark_id = ?",
            (bid,)))
        rows.append([guard(title), guard(url), guard(domain), guard(path(cid) if cid else ""),
                     guard(tag_joiner.join(tags)), guard(notes or ""), "1" if fav else "0",
                     "0" if triaged else "1", saved_text(created)])
    db.close()
    return rows


class CsvReadBack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = os.path.join(cls.tmp.name, "data")
        subprocess.run([TOOL, "fixture", cls.data], check=True)
        cls.locales = os.path.join(cls.tmp.name, "locales")
        os.makedirs(cls.locales)
        # localedef warns about things it does not need to stop for; the exit code 1 only
        # says that warnings were given.
        built = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                                os.path.join(cls.locales, "de_DE.UTF-8")], capture_output=True)
        if built.returncode not in (0, 1):
            raise AssertionError("localedef: %s" % built.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def export(self, name, **env):
        out = os.path.join(self.tmp.name, name)
        full = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
        full.update(TZ=ZONE, **env)
        if "LOCPATH" in env:
            # Under LeakSanitizer: glibc's own allocation for a LOCPATH lookup is not ours.
            suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "glibc_newlocale.supp")
            options = [o for o in full.get("LSAN_OPTIONS", "").split(":") if o]
            full["LSAN_OPTIONS"] = ":".join(options + ["suppressions=" + suppressions])
        subprocess.run([TOOL, "export", "csv", self.data, out], check=True, env=full)
        return out

    def read_back(self, path, separator):
        with open(path, encoding="utf-8-sig", newline="") as f:
            return list(csv.reader(f, delimiter=separator))

    def test_c_locale_uses_commas(self):
        path = self.export("c.csv", LC_ALL="C")
        with open(path, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.startswith(b"\xef\xbb\xbfTitle,URL,"))
        self.assertEqual(self.read_back(path, ","), expected_rows(os.path.join(self.data, "noraltac.db"), "; "))

    def test_decimal_comma_locale_uses_semicolons(self):
        path = self.export("de.csv", LOCPATH=self.locales, LC_ALL="de_DE.UTF-8")
        with open(path, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.startswith(b"\xef\xbb\xbfTitle;URL;"), raw[:40])
        self.assertEqual(self.read_back(path, ";"), expected_rows(os.path.join(self.data, "noraltac.db"), ", "))
        # Only LC_NUMERIC counts, and LANG stands in when nothing else names a locale.
        path = self.export("numeric.csv", LOCPATH=self.locales, LC_NUMERIC="de_DE.UTF-8")
        with open(path, "rb") as f:
            self.assertTrue(f.read().startswith(b"\xef\xbb\xbfTitle;"))
        path = self.export("lang.csv", LOCPATH=self.locales, LANG="de_DE.UTF-8")
        with open(path, "rb") as f:
            self.assertTrue(f.read().startswith(b"\xef\xbb\xbfTitle;"))
        path = self.export("missing.csv", LC_ALL="xx_YY.UTF-8")
        with open(path, "rb") as f:
            self.assertTrue(f.read().startswith(b"\xef\xbb\xbfTitle,"))

    # LibreOffice, told to evaluate formulas, turns no guarded cell into a formula. Its start
    # is most of the time: the files of one separator go to one run of it, and the two
    # separators are two tests (CTest runs them apart).
    def test_libreoffice_evaluates_no_guarded_cell_with_commas(self):
        control = os.path.join(self.tmp.name, "control.csv")
        with open(control, "w", encoding="utf-8", newline="") as f:
            f.write("\ufeffA,B\r\n=1+1,'=1+1\r\n")
        self.check_in_libreoffice([self.export("c.csv", LC_ALL="C"), control], ",", control)

    def test_libreoffice_evaluates_no_guarded_cell_with_semicolons(self):
        self.check_in_libreoffice(
            [self.export("de.csv", LOCPATH=self.locales, LC_ALL="de_DE.UTF-8")], ";", None)

    def check_in_libreoffice(self, paths, separator, control):
        soffice = SOFFICE or os.environ.get("NT_SOFFICE")
        if not soffice:
            self.skipTest("LibreOffice is not installed")
        sheets = self.libreoffice_cells(soffice, paths, separator)
        for path in paths:
            with self.subTest(os.path.basename(path)):
                cells = sheets[path]
                rows = self.read_back(path, separator)
                formulas = [ref for ref, (formula, _) in cells.items() if formula]
                if path == control:
                    # LibreOffice does evaluate what it is given: the unguarded cell.
                    self.assertEqual(formulas, ["A2"])
                    self.assertEqual(cells["B2"], (False, "'=1+1"))
                    continue
                self.assertEqual(formulas, [])
                guarded = 0
                for r, row in enumerate(rows, start=1):
                    for c, field in enumerate(row):
                        if field.startswith("'"):
                            guarded += 1
                            # A spreadsheet keeps line breaks inside a cell as line feeds.
                            self.assertEqual(cells[chr(ord("A") + c) + str(r)],
                                             (False, field.replace("\r\n", "\n")))
                self.assertGreaterEqual(guarded, 5)

    def libreoffice_cells(self, soffice, paths, separator):
        """{path: {cell reference: (is a formula, text)}} of the sheets one run of LibreOffice
        makes of the files."""
        out = os.path.join(self.tmp.name, "lo-" + os.path.basename(paths[0]))
        os.makedirs(out, exist_ok=True)
        profile = "file://" + os.path.join(self.tmp.name, "lo-profile")
        # Separator, text delimiter ", UTF-8, from line 1, standard cells, default language,
        # quoted fields not forced to text, special numbers detected, ..., formulas evaluated.
        options = "CSV:%d,34,76,1,,0,false,true,false,false,false,-1,true" % ord(separator)
        env = dict(os.environ, HOME=self.tmp.name)
        subprocess.run([soffice, "-env:UserInstallation=" + profile, "--headless", "--convert-to",
                        "xlsx", "--infilter=" + options, "--outdir", out, *paths], check=True,
                       capture_output=True, env=env, timeout=300)
        return {path: self.sheet_cells(os.path.join(out, os.path.splitext(os.path.basename(path))[0] + ".xlsx"))
                for path in paths}

    @staticmethod
    def sheet_cells(book):
        ns = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
        with zipfile.ZipFile(book) as z:
            sheet = ElementTree.fromstring(z.read("xl/worksheets/sheet1.xml"))
            shared = []
            if "xl/sharedStrings.xml" in z.namelist():
                for si in ElementTree.fromstring(z.read("xl/sharedStrings.xml")).findall("m:si", ns):
                    shared.append("".join(t.text or "" for t in si.iter("{%s}t" % ns["m"])))
        cells = {}
        for c in sheet.iter("{%s}c" % ns["m"]):
            v = c.find("m:v", ns)
            text = v.text or "" if v is not None else ""
            if c.get("t") == "s" and v is not None:
                text = shared[int(text)]
            cells[c.get("r")] = (c.find("m:f", ns) is not None, text)
        return cells


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SOFFICE = sys.argv.pop(1) or None
    unittest.main()
