"""Driver of capture.sh: the figures through the running test host and noraltac-host."""

import json
import os
import statistics
import struct
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "testhost"))
from hostlib import Host  # noqa: E402

host_program, native_host, bench, data = sys.argv[1:5]
KEYSTROKES = ["g", "gu", "gui", "guid", "guide", "n", "ne", "new", "news"]
name = "nt-bench-" + uuid.uuid4().hex[:8]
env = dict(os.environ, NORALTAC_PIPE=name)
host = Host(host_program, data_dir=data, env=env)
try:
    host.wait_ready()
    uid = os.geteuid()
    folder = ("/run/user/%d/noraltac" % uid if os.path.isdir("/run/user/%d" % uid)
              else "/tmp/noraltac-%d" % uid)
    socket_path = os.path.join(folder, name)
    while not os.path.exists(socket_path):
        time.sleep(0.02)
    relay = subprocess.Popen([native_host, "chrome-extension://bench/"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)
    times = []
    for _ in range(5):
        for q in KEYSTROKES:
            body = json.dumps({"type": "search", "protocol": 2, "query": q}).encode()
            start = time.perf_counter()
            relay.stdin.write(struct.pack("<I", len(body)) + body)
            relay.stdin.flush()
            (n,) = struct.unpack("<I", relay.stdout.read(4))
            answer = json.loads(relay.stdout.read(n))
            times.append((time.perf_counter() - start) * 1000)
            assert answer["ok"], answer
    relay.stdin.close()
    relay.wait()
    relay.stdout.close()
    print("%-34s median %8.3f ms  max %8.3f ms  (%d runs)"
          % ("quick-search keystroke via host", statistics.median(times), max(times), len(times)))
    # Each keystroke on its own: words of one or two letters scan the whole library.
    for i, q in enumerate(KEYSTROKES):
        mine = times[i::len(KEYSTROKES)]
        print("  %-8s median %8.3f ms  max %8.3f ms" % (repr(q), statistics.median(mine), max(mine)))
    subprocess.run([bench, "through", socket_path], check=True)
finally:
    host.close()
