#!/usr/bin/python3
"""The save_mcpb command of the real application (the test host) through the test host's
dialog queue and the real opener, inside a private session bus with a stand-in file
manager; the bundle it writes is then read by Python's zipfile, by unzip and by the
assistant bundle tool (npm @anthropic-ai/mcpb), and the program inside is started.

    dbus-run-session -- assistant_bundle_test.py NORALTAC_TESTHOST NODE_MODULES [SERVER]

SERVER is the tool server program put beside the host (a small stand-in when absent).
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from hostlib import Host  # noqa: E402
from opener_test import Desktop, file_uri  # noqa: E402

HOST_PROGRAM = None
NODE_MODULES = None
SERVER = None
ENTRIES = ["manifest.json", "icon.png", "server/noraltac-mcp"]
STAND_IN = "#!/bin/sh\necho stand-in \"$NORALTAC_MCP_SERVER\"\n"


def place_host(folder):
    """The host program under `folder`, so that the program beside it is the test's own."""
    target = folder / "noraltac-testhost"
    try:
        os.link(HOST_PROGRAM, target)
    except OSError:
        shutil.copy2(HOST_PROGRAM, target)
    return target


class BundleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        cls.desktop.start_file_manager()
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="nt-bundle-"))
        cls.downloads = cls.root / "Downloads"
        cls.downloads.mkdir()
        config = pathlib.Path(os.environ["XDG_CONFIG_HOME"])
        (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="%s"\n' % cls.downloads)
        cls.bin = cls.root / "bin"
        cls.bin.mkdir()
        cls.program = place_host(cls.bin)
        cls.pipe = "nt-test-" + uuid.uuid4().hex[:12]
        cls.host = Host(str(cls.program), env=dict(os.environ, NORALTAC_PIPE=cls.pipe))
        cls.host.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.host.close()
        cls.desktop.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def put_server(self):
        server = self.bin / "noraltac-mcp"
        if SERVER:
            shutil.copy2(SERVER, server)
        else:
            server.write_text(STAND_IN)
        server.chmod(0o755)
        return server

    def mcpb(self, *args):
        done = subprocess.run(["node", os.path.join(NODE_MODULES, ".bin", "mcpb"), *args],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout + done.stderr

    def test_1_without_the_server_no_dialog_opens(self):
        (self.bin / "noraltac-mcp").unlink(missing_ok=True)
        status, answer = self.host.call("save_mcpb")
        self.assertEqual((status, answer), (400, {
            "code": "not_found", "message": "noraltac-mcp is not next to the app",
            "detail": "server_missing"}))
        self.assertEqual(self.host.dialogs()["asked"], [])

    def test_2_cancelling_writes_nothing(self):
        self.put_server()
        self.host.queue_dialogs({"cancel": True})
        self.assertEqual(self.host.call("save_mcpb"), (200, None))
        asked = self.host.dialogs()["asked"]
        self.assertEqual(len(asked), 1)
        self.assertEqual(asked[0]["kind"], "save")
        self.assertEqual(asked[0]["filters"], [{"name": "Claude Desktop", "extensions": ["mcpb"]}])
        self.assertEqual(asked[0]["name"], "noral-tac.mcpb")
        self.assertEqual(asked[0]["folder"], str(self.downloads))
        self.assertEqual(list(self.downloads.iterdir()), [])
        self.assertTrue(self.desktop.nothing_received())

    def test_3_the_bundle(self):
        server = self.put_server()
        target = self.downloads / "my bundle.mcpb"
        self.host.queue_dialogs({"path": str(target)})
        self.assertEqual(self.host.call("save_mcpb"), (200, "my bundle.mcpb"))
        self.assertEqual(self.desktop.manager_received(), [file_uri(target), "--"])
        self.assertEqual(sorted(p.name for p in self.downloads.iterdir()), ["my bundle.mcpb"])

        with zipfile.ZipFile(target) as z:
            infos = z.infolist()
            self.assertEqual([i.filename for i in infos], ENTRIES)
            for info in infos:
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(info.date_time, (1980, 0, 0, 0, 0, 0))
                self.assertEqual(info.create_system, 3)
            self.assertEqual([i.external_attr >> 16 for i in infos], [0o100644, 0o100644, 0o100755])
            self.assertIsNone(z.testzip())
            self.assertEqual(z.read(ENTRIES[2]), server.read_bytes())
            manifest = json.loads(z.read("manifest.json"))
        self.assertEqual(manifest["server"]["mcp_config"]["env"],
                         {"NORALTAC_MCP_SERVER": str(server)})
        tested = subprocess.run(["unzip", "-t", str(target)], capture_output=True, text=True)
        self.assertEqual(tested.returncode, 0, tested.stdout)
        self.assertIn("No errors detected", tested.stdout)
        for name in ENTRIES:
            self.assertIn("testing: %s" % name, tested.stdout)

        info = self.mcpb("info", str(target))
        self.assertIn("File: my bundle.mcpb", info)
        unpacked = self.root / "unpacked"
        self.mcpb("unpack", str(target), str(unpacked))
        self.mcpb("validate", str(unpacked / "manifest.json"))
        program = unpacked / "server" / "noraltac-mcp"
        self.assertTrue(os.access(program, os.X_OK))
        self.assertEqual(program.read_bytes(), server.read_bytes())
        if SERVER:
            self.check_server_answers(program, server)
        else:
            ran = subprocess.run([str(program)], capture_output=True, text=True, timeout=30,
                                 env=dict(os.environ, NORALTAC_MCP_SERVER=str(server)))
            self.assertEqual(ran.stdout, "stand-in %s\n" % server)

        # Saved again over the same name: replaced, and no temporary file stays.
        self.host.queue_dialogs({"path": str(target)})
        self.assertEqual(self.host.call("save_mcpb"), (200, "my bundle.mcpb"))
        self.desktop.manager_received()
        self.assertEqual(sorted(p.name for p in self.downloads.iterdir()), ["my bundle.mcpb"])

    def check_server_answers(self, program, server):
        """The copy in the bundle hands over to the installed program, which reaches the
        running application: access is off, so four tools are listed and a call is refused."""
        lines = [
            {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {
                "protocolVersion": "2025-06-18", "capabilities": {},
                "clientInfo": {"name": "bundle-test", "version": "1"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
             "params": {"name": "list_tags", "arguments": {}}},
        ]
        text = "".join(json.dumps(m) + "\n" for m in lines)
        env = dict(os.environ, NORALTAC_MCP_SERVER=str(server), NORALTAC_PIPE=self.pipe)
        ran = subprocess.run([str(program)], input=text, capture_output=True, text=True,
                             timeout=60, env=env)
        answers = {a["id"]: a for a in map(json.loads, ran.stdout.splitlines()) if "id" in a}
        self.assertEqual(answers[1]["result"]["protocolVersion"], "2025-06-18")
        self.assertEqual(len(answers[2]["result"]["tools"]), 4)
        self.assertIn("Noral Tac has access for AI assistants turned off.",
                      json.dumps(answers[3]["result"], ensure_ascii=False))

    def test_4_a_failed_write_is_an_internal_error(self):
        self.put_server()
        target = self.root / "missing-folder" / "x.mcpb"
        self.host.queue_dialogs({"path": str(target)})
        status, answer = self.host.call("save_mcpb")
        self.assertEqual((status, answer["code"]), (400, "internal"), answer)
        self.assertEqual(answer["message"], "No such file or directory")
        self.assertFalse(target.parent.exists())


if __name__ == "__main__":
    HOST_PROGRAM = sys.argv.pop(1)
    NODE_MODULES = sys.argv.pop(1)
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
