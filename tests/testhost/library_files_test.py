#!/usr/bin/env python3
"""The file dialogs and the picked files through noraltac-testhost: what each dialog asks
for, the answers the test queues for them, and reading only what was picked.

    library_files_test.py /path/to/noraltac-testhost [--long]

--long reads a whole file of the largest size through the host.
"""

import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostlib  # noqa: E402
from hostlib import Host, error  # noqa: E402

HOST_PROGRAM = None
LONG = False
LIMIT = 268435456
OPEN_ANY = {"kind": "open", "filters": [], "folder": None, "name": None, "parent": "main"}
NOT_PICKED = error("invalid_request", "No file is picked")


class PickImportFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(HOST_PROGRAM)
        cls.host.wait_ready()
        cls.files = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.files.cleanup()

    def file(self, name, data=b"", size=None):
        path = os.path.join(self.files.name, name)
        with open(path, "wb") as f:
            f.write(data)
            if size is not None:
                f.truncate(size)
        return path

    def pick(self, *answers):
        before = len(self.host.dialogs()["asked"])
        self.host.queue_dialogs(*answers)
        answer = self.host.call("pick_import_file")
        asked = self.host.dialogs()
        self.assertEqual(asked["asked"][before:], [OPEN_ANY])
        self.assertEqual(asked["queued"], 0)
        return answer

    def test_outcomes(self):
        small = self.file("bookmarks \u00e9.html", b"<DL>\xff</DL>")
        long_head = self.file("long.html", b"a" + "\u00e9".encode() * 40000)
        exact = self.file("exact.html", size=LIMIT)
        over = self.file("over.html", size=LIMIT + 1)
        cases = [
            ({"path": small}, 200, {"outcome": "picked", "name": "bookmarks \u00e9.html",
                                    "bytes": 10, "head": "<DL>\ufffd</DL>"}),
            # The head ends inside a two-byte sequence: that sequence becomes U+FFFD.
            ({"path": long_head}, 200, {"outcome": "picked", "name": "long.html",
                                        "bytes": 80001,
                                        "head": "a" + "\u00e9" * 32767 + "\ufffd"}),
            ({"path": exact}, 200, {"outcome": "picked", "name": "exact.html", "bytes": LIMIT,
                                    "head": "\0" * 65536}),
            ({"path": over}, 200, {"outcome": "too_big", "name": "over.html"}),
            ({"cancel": True}, 200, {"outcome": "cancelled"}),
            ({"uri": "sftp://elsewhere/x.html"}, 400,
             error("internal", "URL is not a valid path")),
            ({"path": os.path.join(self.files.name, "missing.html")}, 400,
             error("internal", "No such file or directory")),
            ({"path": self.files.name}, 400, error("internal", "Invalid argument")),
        ]
        for answer, status, reply in cases:
            with self.subTest(answer=answer):
                self.assertEqual(self.pick(answer), (status, reply))

    def test_read_once_per_pick(self):
        path = self.file("a.html", b"<a>x</a>")
        self.assertEqual(self.pick({"path": path})[0], 200)
        self.assertEqual(self.host.call("read_picked_import", {"cap": 100}),
                         (200, {"outcome": "read", "text": "<a>x</a>"}))
        self.assertEqual(self.host.call("read_picked_import", {"cap": 100}), (400, NOT_PICKED))
        # Too small a cap is too_big, and the pick is used up all the same.
        self.pick({"path": path})
        self.assertEqual(self.host.call("read_picked_import", {"cap": 0}),
                         (200, {"outcome": "too_big"}))
        self.assertEqual(self.host.call("read_picked_import", {"cap": 0}), (400, NOT_PICKED))
        empty = self.file("empty.html")
        self.pick({"path": empty})
        self.assertEqual(self.host.call("read_picked_import", {"cap": 0}),
                         (200, {"outcome": "read", "text": ""}))
        # A cap above the limit reads up to the limit.
        self.pick({"path": path})
        self.assertEqual(self.host.call("read_picked_import", {"cap": 2 ** 40})[1]["outcome"],
                         "read")
        # Forgetting, and a cancelled pick, both leave nothing to read.
        self.pick({"path": path})
        self.assertEqual(self.host.call("forget_picked_import"), (200, None))
        self.assertEqual(self.host.call("read_picked_import", {"cap": 100}), (400, NOT_PICKED))
        self.pick({"path": path})
        self.pick({"cancel": True})
        self.assertEqual(self.host.call("read_picked_import", {"cap": 100}), (400, NOT_PICKED))
        # An empty queue dismisses the dialog.
        self.assertEqual(self.pick(), (200, {"outcome": "cancelled"}))
        for cap in (-1, 1.5):
            with self.subTest(cap=cap):
                self.assertEqual(self.host.call("read_picked_import", {"cap": cap})[0], 400)

    def test_read_whole_file_up_to_the_cap(self):
        size = LIMIT if LONG else 4 * 1024 * 1024
        path = self.file("limit.html", size=size)
        self.pick({"path": path})
        status, answer = self.host.call("read_picked_import", {"cap": size})
        self.assertEqual((status, answer["outcome"], len(answer["text"])), (200, "read", size))
        self.pick({"path": path})
        self.assertEqual(self.host.call("read_picked_import", {"cap": size - 1}),
                         (200, {"outcome": "too_big"}))

    def test_fifo_does_not_hold_a_thread(self):
        fifo = os.path.join(self.files.name, "pipe.html")
        os.mkfifo(fifo)
        # Neither the pick nor a read of a file replaced by a FIFO after the pick waits for a
        # writer; the host answers on and stays alive.
        self.assertEqual(self.pick({"path": fifo}), (400, error("internal", "Invalid argument")))
        swapped = self.file("swapped.html", b"x")
        self.pick({"path": swapped})
        os.remove(swapped)
        os.mkfifo(swapped)
        done = []
        reader = threading.Thread(
            target=lambda: done.append(self.host.call("read_picked_import", {"cap": 100})))
        reader.start()
        reader.join(30)
        self.assertEqual(done, [(400, error("internal", "Invalid argument"))])
        self.assertTrue(self.host.alive())
        self.assertEqual(self.host.call("get_library_status")[1]["state"], "ready")


class DialogQueueTest(unittest.TestCase):
    def test_bad_answers_are_refused(self):
        host = Host(HOST_PROGRAM)
        try:
            for answers in ([{"path": "relative.html"}], [{"other": 1}], ["x"]):
                with self.subTest(answers=answers):
                    with self.assertRaises(AssertionError):
                        host.queue_dialogs(*answers)
            self.assertEqual(host.queue_dialogs({"cancel": True}, {"path": "/x"}), 2)
            self.assertEqual(host.dialogs(), {"asked": [], "queued": 2})
        finally:
            host.close()


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    if "--long" in sys.argv:
        sys.argv.remove("--long")
        LONG = True
        # 256 MiB through the instrumented host and back as one JSON text takes minutes on a
        # busy machine; the socket's bound is there for a hang only.
        hostlib.SOCKET_TIMEOUT = 900
    unittest.main(verbosity=2)
