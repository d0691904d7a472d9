#!/usr/bin/env python3
"""Backup places through the host's commands: chosen folders picked through the dialog
queue (copies, refusals, removal and re-adding, a read-only mount that fails and then
recovers), and the bucket test and archive listing against s3rver and a small refusing
server written here. Runs inside a mount namespace of its own (root ignores folder modes,
so only a read-only mount refuses a write).

    backup_places_test.py /path/to/noraltac-testhost /path/to/s3rver
"""

import glob
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostlib import Host  # noqa: E402

HOST_PROGRAM = None
S3RVER = None
SECRET = "Sekrit-7f3a9c-not-in-any-file"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_for(predicate, what, wait=90.0):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def no_bus_env():
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp()
    return env


class ChosenFolders(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.host = Host(HOST_PROGRAM, env=no_bus_env())
        self.addCleanup(self.host.close)
        self.host.wait_ready()
        # The start's own automatic copy is sent on to the places as well; a folder added
        # while that is under way would get two copies.
        wait_for(lambda: glob.glob(os.path.join(self.host.folder, "backups", "noraltac.auto-*.db")),
                 "the start's automatic copy")
        time.sleep(0.3)
        self.chosen = os.path.join(self.tmp.name, "chosen")
        os.mkdir(self.chosen)

    def places(self):
        return self.host.ok("get_backup_folders")

    def add(self, path):
        self.host.queue_dialogs({"path": path})
        return self.host.call("add_backup_folder", {"title": "Choose a backup folder"})

    def copies_in(self, folder):
        return sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "noraltac.auto-*.db")))

    def test_adding_copies_at_once_and_refuses_the_librarys_own(self):
        self.assertEqual(self.places(), [])
        with self.host.events() as events:
            self.host.queue_dialogs({"cancel": True})
            self.assertEqual(self.host.ok("add_backup_folder", {"title": "Pick"}), [])
            asked = self.host.dialogs()["asked"][-1]
            self.assertEqual((asked["kind"], asked["title"], asked["parent"]), ("folder", "Pick", "main"))
            self.host.queue_dialogs({"uri": "sftp://elsewhere/folder"})
            self.assertEqual(self.host.ok("add_backup_folder", {"title": "Pick"}), [])

            status, answer = self.add(self.chosen)
            self.assertEqual(status, 200, answer)
            self.assertEqual(len(answer), 1)
            place = answer[0]
            self.assertEqual({k: place[k] for k in ("kind", "path", "size", "problem", "sealed", "checked_at")},
                             {"kind": "folder", "path": self.chosen, "size": None, "problem": None,
                              "sealed": None, "checked_at": None})
            event, payload = events.take(1, wait=60, skip=("library-status", "library-invalidated"))[0]
            self.assertEqual(event, "backup-folder")
            self.assertEqual(payload[0]["id"], place["id"])
            # The first copy goes to the new folder on its own thread.
            done = wait_for(lambda: [p for p in self.places() if p["last_copy_at"]], "the first copy")
            self.assertFalse(done[0]["unreachable"])
        copies = self.copies_in(self.chosen)
        self.assertEqual(len(copies), 1)
        self.assertEqual(os.listdir(self.chosen), copies)  # no part file left
        with open(os.path.join(self.host.folder, "backup-folder.json")) as f:
            state = json.load(f)
        self.assertEqual(state["destinations"][0]["written"], copies)
        self.assertEqual(state["folder"], self.chosen)

        for own in (self.host.folder, os.path.join(self.host.folder, "backups")):
            status, answer = self.add(own)
            self.assertEqual((status, answer["code"], answer.get("detail"), answer["message"]),
                             (400, "invalid_request", "backup_folder_in_library",
                              "The folder is the library's own"))
        status, answer = self.add(self.chosen + "/")
        self.assertEqual((status, answer.get("detail"), answer["message"]),
                         (400, "backup_folder_taken", "The folder is in the list already"))

        status, answer = self.host.call("open_backup_folder", {"id": "no-such-id"})
        self.assertEqual((status, answer["code"], answer["message"]), (400, "not_found", "No such backup folder"))

        # Removed and added again: a new id, the written names back.
        self.assertEqual(self.host.ok("remove_backup_folder", {"id": place["id"]}), [])
        status, again = self.add(self.chosen)
        self.assertEqual(status, 200)
        self.assertNotEqual(again[0]["id"], place["id"])
        wait_for(lambda: [p for p in self.places() if p["last_copy_at"]], "the copy after re-adding")
        with open(os.path.join(self.host.folder, "backup-folder.json")) as f:
            state = json.load(f)
        self.assertEqual(state["removed"], [])
        written = set(state["destinations"][0]["written"])
        self.assertEqual(set(self.copies_in(self.chosen)), written)
        # The old names came back with the removed record: the first copy is still listed,
        # unless the new copy was made in a later second of the same day, when the retention
        # rule keeps only the newer of the two.
        if set(copies) <= set(self.copies_in(self.chosen)):
            self.assertTrue(set(copies) <= written)

    def test_read_only_mount_fails_then_recovers(self):
        status, answer = self.add(self.chosen)
        self.assertEqual(status, 200, answer)
        wait_for(lambda: [p for p in self.places() if p["last_copy_at"]], "the first copy")
        first = self.places()[0]
        run("mount", "--bind", self.chosen, self.chosen)
        run("mount", "-o", "remount,bind,ro", self.chosen)
        time.sleep(1.1)  # a copy name of its own second
        self.host.ok("back_up_now")
        failed = wait_for(lambda: [p for p in self.places() if p["unreachable"]], "the failure")[0]
        self.assertEqual(failed["last_copy_at"], first["last_copy_at"])
        wait_for(lambda: "Copying the backup to a chosen folder failed: Read-only file system"
                 in self.host.stderr_text(), "the failure line")
        run("umount", "-l", self.chosen)
        time.sleep(1.1)
        self.host.ok("back_up_now")
        wait_for(lambda: [p for p in self.places() if not p["unreachable"]
                          and p["last_copy_at"] != first["last_copy_at"]], "the recovery")
        # Both copies are of one date: the retention rule keeps the newer.
        recovered = self.places()[0]
        with open(os.path.join(self.host.folder, "backup-folder.json")) as f:
            written = json.load(f)["destinations"][0]["written"]
        self.assertEqual(self.copies_in(self.chosen), written)
        self.assertEqual(len(written), 1)
        self.assertNotEqual(recovered["last_copy_at"], first["last_copy_at"])
        self.assertEqual([n for n in os.listdir(self.chosen) if n.endswith(".part")], [])


class UpkeepCopies(unittest.TestCase):
    def test_the_upkeep_copy_goes_on_to_the_places(self):
        with tempfile.TemporaryDirectory() as data, tempfile.TemporaryDirectory() as chosen:
            # A copy named ahead of the clock does not hold the upkeep's copy back.
            os.makedirs(os.path.join(data, "backups"))
            open(os.path.join(data, "backups", "noraltac.auto-20991231-000000.db"), "w").close()
            with open(os.path.join(data, "backup-folder.json"), "w") as f:
                json.dump({"folder": chosen, "last_copy": None, "failed": False, "written": []}, f)
            host = Host(HOST_PROGRAM, data_dir=data, env=no_bus_env())
            self.addCleanup(host.close)
            host.wait_ready()
            done = wait_for(lambda: [p for p in host.ok("get_backup_folders") if p["last_copy_at"]],
                            "the upkeep copy in the chosen folder")
            self.assertEqual(done[0]["path"], chosen)
            names = os.listdir(chosen)
            self.assertEqual(len(names), 1)
            self.assertTrue(os.path.exists(os.path.join(data, "backups", names[0])))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class S3rver:
    def __init__(self, bucket):
        self.folder = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.bucket = bucket
        self.process = subprocess.Popen(
            [S3RVER, "-d", self.folder.name, "-a", "127.0.0.1", "-p", str(self.port),
             "--configure-bucket", bucket, "--no-vhost-buckets"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seen = ""
        while "listening" not in seen:
            line = self.process.stdout.readline()
            if not line:
                self.process.kill()
                raise AssertionError("s3rver did not start: " + seen)
            seen += line
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()

    def url(self, key=""):
        return "http://127.0.0.1:%d/%s/%s" % (self.port, self.bucket, key)

    def put(self, key, body=b"x"):
        request = urllib.request.Request(self.url(key), data=body, method="PUT")
        urllib.request.urlopen(request).read()

    def keys(self):
        text = urllib.request.urlopen(self.url() + "?list-type=2").read().decode()
        import xml.etree.ElementTree as ET
        ns = {"s": "http://doc.s3.amazonaws.com/2006-03-01/"}
        return [k.text for k in ET.fromstring(text).findall("s:Contents/s:Key", ns)]

    def close(self):
        self.process.kill()
        self.process.wait()
        self.folder.cleanup()


class RefusingServer:
    """PUT answers 403 SignatureDoesNotMatch (or 200 with mode "put_ok"), DELETE answers
    404 NoSuchKey; every request is counted by method."""

    def __init__(self, mode):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, code=None):
                body = b""
                if code:
                    body = ("<?xml version=\"1.0\"?><Error><Code>%s</Code><Message>m</Message></Error>"
                            % code).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Type", "application/xml")
                self.end_headers()
                self.wfile.write(body)

            def do_PUT(self):
                seen.append("PUT")
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if mode == "put_ok":
                    self.answer(200)
                else:
                    self.answer(403, "SignatureDoesNotMatch")

            def do_DELETE(self):
                seen.append("DELETE")
                self.answer(404, "NoSuchKey")

            def do_GET(self):
                seen.append("GET")
                body = (b"<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated>"
                        b"</ListBucketResult>")
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def settings(port, **changes):
    s = {"endpoint": " http://127.0.0.1:%d/ " % port, "region": "", "bucket": "bk",
         "prefix": "/pre", "path_style": True, "key_id": "S3RVER", "plain_http_ok": True}
    s.update(changes)
    return s


class BucketCommands(unittest.TestCase):
    def setUp(self):
        self.s3 = S3rver("bk")
        self.addCleanup(self.s3.close)
        self.data = tempfile.TemporaryDirectory()
        self.addCleanup(self.data.cleanup)

    def start_host(self, destinations=None, secrets=None):
        # A fresh automatic copy: the host makes none at start, so no archive run of the
        # bucket places adds archives under the listings checked here.
        backups = os.path.join(self.data.name, "backups")
        os.makedirs(backups, exist_ok=True)
        stamp = time.strftime("%Y%m%d-%H%M%S", time.localtime(time.time() - 60))
        open(os.path.join(backups, "noraltac.auto-%s.db" % stamp), "w").close()
        if destinations is not None:
            with open(os.path.join(self.data.name, "backup-folder.json"), "w") as f:
                json.dump({"destinations": destinations, "removed": []}, f)
        if secrets is not None:
            with open(os.path.join(self.data.name, "backup-bucket-keys.json"), "w") as f:
                json.dump(secrets, f)
        host = Host(HOST_PROGRAM, data_dir=self.data.name, env=no_bus_env())
        self.addCleanup(host.close)
        host.wait_ready()
        return host

    def test_the_test_writes_deletes_and_looks_for_key_files(self):
        host = self.start_host()
        self.s3.put("pre/keys/readme.txt")
        self.assertEqual(host.ok("test_backup_bucket", {"settings": settings(self.s3.port), "secret": SECRET}),
                         {"key_exists": False})
        self.assertEqual(self.s3.keys(), ["pre/keys/readme.txt"])  # the test object is gone
        self.s3.put("pre/keys/0123456789abcdef.json")
        status, text = host.post("test_backup_bucket", json.dumps(
            {"settings": settings(self.s3.port), "secret": SECRET}))
        self.assertEqual((status, text), (200, b'{"key_exists":true}'))

        status, answer = host.call("test_backup_bucket", {
            "settings": settings(self.s3.port, plain_http_ok=False), "secret": SECRET})
        self.assertEqual((status, answer["code"], answer.get("detail")),
                         (400, "invalid_request", "bucket_plain_http"))
        status, answer = host.call("test_backup_bucket", {
            "settings": settings(self.s3.port, endpoint="s3.example.net"), "secret": SECRET})
        self.assertEqual((status, answer["code"], answer.get("detail")),
                         (400, "invalid_request", "bucket_bad_endpoint"))
        status, answer = host.call("test_backup_bucket", {
            "settings": settings(self.s3.port, bucket="missing"), "secret": SECRET})
        self.assertEqual((status, answer["code"], answer.get("detail")), (400, "network", "bucket_missing"))
        self.assertNotIn(SECRET, host.stderr_text())

    def test_refused_keys_send_no_delete_and_a_missing_test_object_passes(self):
        host = self.start_host()
        refusing = RefusingServer("refuse")
        self.addCleanup(refusing.close)
        status, answer = host.call("test_backup_bucket", {"settings": settings(refusing.port), "secret": SECRET})
        self.assertEqual((status, answer["code"], answer.get("detail"), answer["message"]),
                         (400, "network", "bucket_wrong_keys", "the bucket refused the keys"))
        self.assertEqual(refusing.seen, ["PUT"])
        gone = RefusingServer("put_ok")
        self.addCleanup(gone.close)
        self.assertEqual(host.ok("test_backup_bucket", {"settings": settings(gone.port), "secret": SECRET}),
                         {"key_exists": False})
        self.assertEqual(gone.seen, ["PUT", "DELETE", "GET"])

    def test_listing_finds_the_archives_newest_first(self):
        objects = {
            "pre/c-1/noraltac-office-pc-20250314T081502Z.zip": b"plain",
            "pre/c-1/noraltac-office-pc-20250315T081502Z.nta": b"sealed!",
            "pre/c-1/noraltac-my-old-pc-20250315T081502Z.zip": b"same time",
            "pre/keys/0123456789abcdef.json": b"{}",
            "pre/c-1/deeper/noraltac-x-20250314T081502Z.zip": b"x",
            "pre/noslash.zip": b"x",
            "pre/c-1/noraltac-x-20251314T081502Z.zip": b"x",
            "other/c-1/noraltac-x-20250314T081502Z.zip": b"x",
        }
        for key, body in objects.items():
            self.s3.put(key, body)
        place = {"id": "b-1", "kind": "bucket", "bucket": settings(self.s3.port, endpoint="http://127.0.0.1:%d" % self.s3.port,
                                                                   region="auto", prefix="pre/"),
                 "computer": "c-1"}
        folder = {"id": "f-1", "folder": self.data.name + "/elsewhere"}
        host = self.start_host([place, folder], {"b-1": SECRET})
        expected = [
            {"key": "c-1/noraltac-my-old-pc-20250315T081502Z.zip", "computer": "my-old-pc",
             "computer_id": "c-1", "created_at": "2025-03-15T08:15:02Z", "size": 9, "sealed": False},
            {"key": "c-1/noraltac-office-pc-20250315T081502Z.nta", "computer": "office-pc",
             "computer_id": "c-1", "created_at": "2025-03-15T08:15:02Z", "size": 7, "sealed": True},
            {"key": "c-1/noraltac-office-pc-20250314T081502Z.zip", "computer": "office-pc",
             "computer_id": "c-1", "created_at": "2025-03-14T08:15:02Z", "size": 5, "sealed": False},
        ]
        self.assertEqual(host.ok("list_archives", {"bucket": {"saved": "b-1"}}), expected)
        self.assertEqual(host.ok("list_archives", {"bucket": {"given": settings(self.s3.port), "secret": SECRET}}),
                         expected)
        self.assertEqual(host.ok("list_archives", {"bucket": {"given": settings(self.s3.port, prefix="none/"),
                                                              "secret": SECRET}}), [])
        for ref in ({"saved": "f-1"}, {"saved": "nope"}):
            status, answer = host.call("list_archives", {"bucket": ref})
            self.assertEqual((status, answer["code"], answer["message"]), (400, "not_found", "No such bucket"))
        status, answer = host.call("list_archives", {"bucket": {"given": settings(self.s3.port)}})
        self.assertEqual(status, 400)
        # The shell's invalid-argument answer is its bare text.
        self.assertIn("data did not match any variant of untagged enum BucketRef",
                      answer if isinstance(answer, str) else answer["message"])
        os.remove(os.path.join(self.data.name, "backup-bucket-keys.json"))
        status, answer = host.call("list_archives", {"bucket": {"saved": "b-1"}})
        self.assertEqual((status, answer["code"], answer["message"]), (400, "not_found", "The bucket's secret is gone"))
        with open(os.path.join(self.data.name, "backup-bucket-keys.json"), "w") as f:
            f.write('{"b-1": 5}')
        status, answer = host.call("list_archives", {"bucket": {"saved": "b-1"}})
        self.assertEqual((status, answer["code"], answer["message"]),
                         (400, "internal", "the bucket secrets file does not read"))
        with open(os.path.join(self.data.name, "backup-folder.json")) as f:
            self.assertNotIn(SECRET, f.read())
        self.assertNotIn(SECRET, host.stderr_text())


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] != "--inside":
        args = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-rm"]
        sys.exit(subprocess.call(args + [sys.executable, __file__, "--inside"] + sys.argv[1:]))
    sys.argv.pop(1)
    HOST_PROGRAM = sys.argv.pop(1)
    S3RVER = sys.argv.pop(1)
    unittest.main()
