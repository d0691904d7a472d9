"""noraltac-mcp as a process, with no application behind it: the hand-over to another server
program, the revision it answers, the exit status and what it writes, hostile lines.

Usage: server_process_test.py NORALTAC_MCP
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

SERVER = None
NEWEST = "2025-11-25"


def initialize(version="2025-06-18", id_=1, name="process-test"):
    return {"jsonrpc": "2.0", "id": id_, "method": "initialize",
            "params": {"protocolVersion": version, "capabilities": {},
                       "clientInfo": {"name": name, "version": "1"}}}


def lines(*messages):
    return b"".join((m if isinstance(m, bytes) else json.dumps(m).encode()) + b"\n"
                    for m in messages)


def run(program, data, env=None, timeout=60):
    env = dict(env if env is not None else os.environ)
    env.setdefault("NORALTAC_PIPE", "nt-absent-" + uuid.uuid4().hex[:10])
    done = subprocess.run([program], input=data, capture_output=True, env=env, timeout=timeout)
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    return done.returncode, answers, done.stderr


class ExitAndOutputTest(unittest.TestCase):

    def test_input_closed_before_initialize(self):
        for data in (b"", b"\n\n"):
            with self.subTest(data=data):
                code, answers, stderr = run(SERVER, data)
                self.assertEqual((code, answers, stderr), (1, [], b""))

    def test_served_session_ends_with_zero(self):
        code, answers, stderr = run(SERVER, lines(initialize(), {"jsonrpc": "2.0",
                                                                 "method": "notifications/initialized"},
                                                  {"jsonrpc": "2.0", "id": 2, "method": "ping"}))
        self.assertEqual((code, stderr), (0, b""))
        self.assertEqual(answers[1], {"jsonrpc": "2.0", "id": 2, "result": {}})
        result = answers[0]["result"]
        self.assertEqual(list(result), ["protocolVersion", "capabilities", "serverInfo", "instructions"])
        self.assertEqual(result["capabilities"], {"tools": {"listChanged": True}})
        self.assertEqual(result["serverInfo"], {"name": "noral-tac", "title": "Noral Tac",
                                                "version": "2.29.0"})
        self.assertEqual(len(result["instructions"].encode()), 402)
        self.assertEqual(len(result["instructions"]), 398)

    def test_revisions_echoed_or_newest(self):
        table = [("2024-11-05", "2024-11-05"), ("2025-03-26", "2025-03-26"),
                 ("2025-06-18", "2025-06-18"), ("2025-11-25", "2025-11-25"),
                 ("2026-07-28", NEWEST), ("2099-01-01", NEWEST), ("", NEWEST),
                 ("2025-06-18 ", NEWEST)]
        for asked, answered in table:
            with self.subTest(asked=asked):
                code, answers, _ = run(SERVER, lines(initialize(asked)))
                self.assertEqual(code, 0)
                self.assertEqual(answers[0]["result"]["protocolVersion"], answered)

    def test_requests_and_errors(self):
        big = b'{"jsonrpc":"2.0","id":9,"method":"ping","params":{"x":"' + b"a" * (4 * 1024 * 1024) + b'"}}'
        at_limit = b'{"jsonrpc":"2.0","id":10,"method":"ping","params":{"x":"'
        at_limit += b"b" * (4 * 1024 * 1024 - len(at_limit) - 3) + b'"}}'
        self.assertEqual(len(at_limit), 4 * 1024 * 1024)
        code, answers, _ = run(SERVER, lines(
            {"jsonrpc": "2.0", "id": "d", "method": "server/discover", "params": {}},
            initialize(),
            {"jsonrpc": "2.0", "id": 2, "method": "resources/list"},
            {"jsonrpc": "2.0", "id": 3, "method": "prompts/list"},
            b"not json",
            b"[1,2]",
            b'{"jsonrpc":"1.0","id":4,"method":"ping"}',
            b'{"jsonrpc":"2.0","id":5}',
            b'{"jsonrpc":"2.0","id":null,"method":"ping"}',
            b'{"jsonrpc":"2.0","method":"notifications/unknown"}',
            b'{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{}}',
            b'{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"list_tags","arguments":[1]}}',
            big, at_limit,
            b'{"jsonrpc":"2.0","id":"\xff","method":"ping"}',
            b'{"jsonrpc":"2.0","id":11,"method":"ping"}\r',
        ))
        self.assertEqual(code, 0)
        errors = [(a.get("id"), a.get("error", {}).get("code")) for a in answers]
        self.assertEqual(errors, [
            ("d", -32601), (1, None), (2, -32601), (3, -32601), (None, -32700),
            (None, -32600), (4, -32600), (5, -32600), (None, -32600), (7, -32602),
            (8, -32602), (None, -32700), (10, None), (None, -32700), (11, None)])

    def test_tools_list_without_app_and_client_name(self):
        code, answers, _ = run(SERVER, lines(initialize(), {"jsonrpc": "2.0", "id": 2,
                                                            "method": "tools/list",
                                                            "params": {"cursor": "x"}}))
        self.assertEqual(code, 0)
        self.assertEqual([t["name"] for t in answers[1]["result"]["tools"]],
                         ["search_bookmarks", "get_bookmark", "list_collections", "list_tags"])
        self.assertNotIn("nextCursor", answers[1]["result"])


class OversizedCallTest(unittest.TestCase):
    """A call whose message passes the 1 MiB line limit is refused by the server itself: no
    exchange, no waiting, and no start of the application beside it."""

    def test_refused_before_sending(self):
        folder = tempfile.mkdtemp(prefix="nt-mcp-oversized-")
        try:
            server = os.path.join(folder, "noraltac-mcp")
            shutil.copy(SERVER, server)
            marker = os.path.join(folder, "started")
            with open(os.path.join(folder, "noraltac"), "w") as f:
                f.write("#!/bin/sh\necho \"$@\" >> '%s'\n" % marker)
            os.chmod(os.path.join(folder, "noraltac"), 0o755)
            query = "q" * (2 * 1000 * 1000)
            call = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                    "params": {"name": "search_bookmarks", "arguments": {"query": query}}}
            code, answers, stderr = run(server, lines(initialize("2025-11-25"), call))
            self.assertEqual((code, stderr), (0, b""))
            result = answers[1]["result"]
            self.assertTrue(result["isError"])
            self.assertIn("too large", result["content"][0]["text"])
            self.assertFalse(os.path.exists(marker))
        finally:
            shutil.rmtree(folder)


class HandOverTest(unittest.TestCase):
    """NORALTAC_MCP_SERVER names the program to hand over to."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="nt-mcp-handover-")
        cls.server = os.path.join(cls.folder, "noraltac-mcp")
        shutil.copy(SERVER, cls.server)
        cls.report = os.path.join(cls.folder, "report")
        cls.other = os.path.join(cls.folder, "other-server")
        with open(cls.other, "w") as f:
            f.write("#!/bin/sh\n"
                    "{ echo \"args:$#:$0\"; env | grep -c '^NORALTAC_MCP_SERVER=' ; "
                    "pwd; readlink /proc/$$/fd/0; } > '%s'\n"
                    "echo from-other\necho to-stderr >&2\ncat > /dev/null\nexit 37\n" % cls.report)
        os.chmod(cls.other, 0o755)
        cls.plain = os.path.join(cls.folder, "not-a-program")
        with open(cls.plain, "w") as f:
            f.write("just text\n")
        os.chmod(cls.plain, 0o644)
        cls.garbage = os.path.join(cls.folder, "garbage-program")
        with open(cls.garbage, "wb") as f:
            f.write(b"\x00\x01\x02garbage")
        os.chmod(cls.garbage, 0o755)
        os.symlink(cls.server, os.path.join(cls.folder, "self-link"))
        os.symlink(cls.other, os.path.join(cls.folder, "other-link"))
        os.symlink(cls.folder, os.path.join(cls.folder, "folder-link"))
        os.mkdir(os.path.join(cls.folder, "sub"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def serve(self, value):
        env = dict(os.environ)
        env.pop("NORALTAC_MCP_SERVER", None)
        if value is not None:
            env["NORALTAC_MCP_SERVER"] = value
        if os.path.exists(self.report):
            os.remove(self.report)
        done = subprocess.run([self.server], input=lines(initialize()), capture_output=True,
                              env=env, timeout=60, cwd=self.folder)
        return done

    def test_serves_by_itself(self):
        f = self.folder
        for value in (None, "", f, os.path.join(f, "folder-link"), os.path.join(f, "missing"),
                      self.server, os.path.join(f, "self-link"),
                      os.path.join(f, "sub", "..", "noraltac-mcp"), "./noraltac-mcp",
                      self.plain, self.garbage):
            with self.subTest(value=value):
                done = self.serve(value)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(json.loads(done.stdout)["result"]["serverInfo"]["name"], "noral-tac")
                self.assertEqual(done.stderr, b"")
                self.assertFalse(os.path.exists(self.report))

    def test_hands_over_to_another_program(self):
        for value in (self.other, os.path.join(self.folder, "other-link")):
            with self.subTest(value=value):
                done = self.serve(value)
                self.assertEqual(done.returncode, 37)
                self.assertEqual((done.stdout, done.stderr), (b"from-other\n", b"to-stderr\n"))
                with open(self.report) as r:
                    args, count, cwd, fd0 = r.read().splitlines()
                # The value itself is started, not its resolved form, with no arguments and
                # without the variable; its standard streams are this process's (its output
                # and error came back above).
                self.assertEqual(args, "args:0:" + value)
                self.assertEqual((count, cwd), ("0", self.folder))
                self.assertTrue(fd0.startswith("pipe:"), fd0)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
