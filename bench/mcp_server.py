"""Driver of mcp_server.sh: noraltac-mcp in front of the running test host on a library of
100,000 bookmarks. Times tools/list and search_bookmarks as an assistant sees them (one
request line in, its answer line out), each beside its bare operation: a ping round trip
through the server, and the same message sent straight to the application's socket."""

import json
import os
import socket
import statistics
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "testhost"))
from hostlib import Host  # noqa: E402
from capture_pipe_test import runtime_folder  # noqa: E402

host_program, server_program, data = sys.argv[1:4]
RUNS = 200


def report(label, times):
    print("%-52s median %8.3f ms  max %8.3f ms  (%d runs)"
          % (label, statistics.median(times), max(times), len(times)))


name = "nt-bench-" + uuid.uuid4().hex[:8]
env = dict(os.environ, NORALTAC_PIPE=name)
host = Host(host_program, data_dir=data, env=env)
try:
    host.wait_ready()
    host.ok("set_mcp_access", {"access": "read_and_add"})
    path = os.path.join(runtime_folder(), name)
    while not os.path.exists(path):
        time.sleep(0.02)

    server = subprocess.Popen([server_program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=env)
    next_id = [0]

    def ask(method, params=None):
        next_id[0] += 1
        message = {"jsonrpc": "2.0", "id": next_id[0], "method": method}
        if params is not None:
            message["params"] = params
        start = time.perf_counter()
        server.stdin.write(json.dumps(message).encode() + b"\n")
        server.stdin.flush()
        while True:
            answer = json.loads(server.stdout.readline())
            if answer.get("id") == next_id[0]:
                return (time.perf_counter() - start) * 1000, answer

    def direct(message):
        start = time.perf_counter()
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
            s.sendall(json.dumps({"caller": "mcp", "message": message}).encode() + b"\n")
            out = b""
            while not out.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                out += chunk
        return (time.perf_counter() - start) * 1000, json.loads(out)

    ask("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                       "clientInfo": {"name": "bench", "version": "1"}})
    _, listed = ask("tools/list")
    assert len(listed["result"]["tools"]) == 8, listed
    report("peer: ping round trip through noraltac-mcp", [ask("ping")[0] for _ in range(RUNS)])
    report("peer: level request straight to the socket",
           [direct({"type": "mcp", "protocol": 2, "client": "bench"})[0] for _ in range(RUNS)])
    report("tools/list through noraltac-mcp (8 tools)", [ask("tools/list")[0] for _ in range(RUNS)])
    search = {"name": "search_bookmarks", "arguments": {"query": "", "limit": 50}}
    _, first = ask("tools/call", search)
    assert first["result"]["isError"] is False, first
    report("peer: search_bookmarks straight to the socket",
           [direct({"type": "mcp", "protocol": 2, "client": "bench", "tool": "search_bookmarks",
                    "arguments": search["arguments"]})[0] for _ in range(50)])
    report("search_bookmarks through noraltac-mcp (limit 50)",
           [ask("tools/call", search)[0] for _ in range(50)])
    words = {"name": "search_bookmarks", "arguments": {"query": "recipe garden", "limit": 50}}
    report("peer: word search straight to the socket",
           [direct({"type": "mcp", "protocol": 2, "client": "bench", "tool": "search_bookmarks",
                    "arguments": words["arguments"]})[0] for _ in range(50)])
    report("word search through noraltac-mcp (limit 50)",
           [ask("tools/call", words)[0] for _ in range(50)])
    server.stdin.close()
    server.wait(timeout=30)
finally:
    host.close()
