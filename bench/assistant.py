"""Driver of assistant.sh: Python's zipfile at level 6 writing the same three entries as the
bundle (the bundle's peer), and search_bookmarks through the running test host."""

import os
import statistics
import subprocess
import sys
import time
import uuid
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "testhost"))
from hostlib import Host  # noqa: E402

host_program, bench, data, server, out = sys.argv[1:6]

with zipfile.ZipFile(out) as z:
    entries = [(i.filename, z.read(i.filename)) for i in z.infolist()]
times = []
for _ in range(10):
    start = time.perf_counter()
    with zipfile.ZipFile(out + ".peer", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for name, content in entries:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), content,
                       compress_type=zipfile.ZIP_DEFLATED, compresslevel=6)
    times.append((time.perf_counter() - start) * 1000)
print("%-44s median %8.3f ms  max %8.3f ms  (%d runs)"
      % ("peer: Python zipfile level 6", statistics.median(times), max(times), len(times)))

name = "nt-bench-" + uuid.uuid4().hex[:8]
host = Host(host_program, data_dir=data, env=dict(os.environ, NORALTAC_PIPE=name))
try:
    host.wait_ready()
    uid = os.geteuid()
    folder = ("/run/user/%d/noraltac" % uid if os.path.isdir("/run/user/%d" % uid)
              else "/tmp/noraltac-%d" % uid)
    path = os.path.join(folder, name)
    while not os.path.exists(path):
        time.sleep(0.02)
    subprocess.run([bench, "through", path], check=True)
finally:
    host.close()
