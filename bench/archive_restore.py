#!/usr/bin/python3
"""Restoring a plain bucket archive through the test host (download, unpack with its checks,
library replacement, offline swap) against its bare peer in the same run: `aws s3 cp` of the
same object from the same s3rver, then `unzip` of it.

    archive_restore.py NORALTAC_TESTHOST NT_ARCHIVE_TOOL NT_S3_TOOL NODE S3RVER_JS [SIZE_MB] [ROUNDS]

SIZE_MB is the size of the offline copies in the archive (random bytes, so the archive is as
large); the library itself is small.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "testhost"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "backup"))
from hostlib import Host  # noqa: E402
from s3_test_support import start_s3rver  # noqa: E402

HOST, ARCHIVE_TOOL, S3_TOOL, NODE, S3RVER = sys.argv[1:6]
SIZE_MB = int(sys.argv[6]) if len(sys.argv) > 6 else 500
ROUNDS = int(sys.argv[7]) if len(sys.argv) > 7 else 3
FILE_MB = 10


def host_memory(host, field):
    """The host's resident memory in MiB: VmRSS now, or VmHWM, its peak so far."""
    with open("/proc/%d/status" % host.process.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise SystemExit("no %s for the host" % field)


def main():
    work = tempfile.mkdtemp(prefix="nt-restore-bench-")
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["XDG_RUNTIME_DIR"] = work
    server = None
    try:
        server, port = start_s3rver(NODE, S3RVER, os.path.join(work, "s3"))

        # The source: a library of the host's own making and offline copies of SIZE_MB.
        source = os.path.join(work, "source")
        host = Host(HOST, data_dir=source, env=env)
        try:
            host.wait_ready()
            ids = [host.ok("add_bookmark", {"url": "https://bench%d.example/" % i, "title": "B%d" % i,
                                            "collectionId": None, "tags": []})["bookmark"]["id"]
                   for i in range(max(1, SIZE_MB // FILE_MB))]
        finally:
            host.close()
        left = SIZE_MB
        for n, bookmark in enumerate(ids):
            folder = os.path.join(source, "offline", str(bookmark))
            os.makedirs(folder)
            with open(os.path.join(folder, "article.html"), "w") as f:
                f.write("<p>%d</p>" % n)
            with open(os.path.join(folder, "picture.bin"), "wb") as f:
                f.write(os.urandom(min(left, FILE_MB) * 1000 * 1000))
            left -= FILE_MB
        archive = os.path.join(work, "noraltac-bench-20261201T100000Z.zip")
        subprocess.run([ARCHIVE_TOOL, "build", os.path.join(source, "noraltac.db"), archive], check=True,
                       capture_output=True)
        size = os.path.getsize(archive)
        settings = {"endpoint": "http://127.0.0.1:%d" % port, "region": "us-east-1", "bucket": "books",
                    "prefix": "", "path_style": True, "key_id": "S3RVER", "plain_http_ok": True}
        key = "c-1/" + os.path.basename(archive)
        done = subprocess.run([S3_TOOL, json.dumps(dict(settings, secret="S3RVER")), "upload", key, archive,
                               os.path.join(work, "state.upload.json")], capture_output=True, text=True)
        assert done.stdout.strip() == "ok", done.stdout
        os.remove(archive)

        config = os.path.join(work, "aws.cfg")
        with open(config, "w") as f:
            f.write("[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n")
        aws_env = dict(os.environ, AWS_ACCESS_KEY_ID="S3RVER", AWS_SECRET_ACCESS_KEY="S3RVER",
                       AWS_CONFIG_FILE=config, AWS_SHARED_CREDENTIALS_FILE="/dev/null", HOME=work)

        target = os.path.join(work, "target")
        host = Host(HOST, data_dir=target, env=env)
        ours, theirs = [], []
        try:
            host.wait_ready()
            host_start = host_memory(host, "VmRSS")
            for round_ in range(ROUNDS):
                peer = os.path.join(work, "peer")
                os.makedirs(peer)
                started = time.monotonic()
                subprocess.run(["/usr/bin/aws", "--endpoint-url", settings["endpoint"], "s3", "cp", "--quiet",
                                "s3://books/" + key, os.path.join(peer, "a.zip")], env=aws_env, check=True)
                subprocess.run(["unzip", "-q", "-o", os.path.join(peer, "a.zip"), "-d", os.path.join(peer, "out")],
                               check=True)
                theirs.append(time.monotonic() - started)
                shutil.rmtree(peer)

                started = time.monotonic()
                status, answer = host.call("restore_archive", {"bucket": {"given": settings, "secret": "S3RVER"},
                                                               "key": key})
                ours.append(time.monotonic() - started)
                assert status == 200 and answer["outcome"] == "restored" and "offline_left_out" not in answer, answer
                # Each round replaces copies the last one put in; the replaced ones wait aside.
                for name in os.listdir(os.path.join(target, "offline")):
                    if name.startswith(".old-"):
                        shutil.rmtree(os.path.join(target, "offline", name))
            host_peak = host_memory(host, "VmHWM")
        finally:
            host.close()
        best_ours, best_theirs = min(ours), min(theirs)
        print("restore of a %.0f MB plain archive from s3rver: restore_archive %.2f s, "
              "aws s3 cp + unzip %.2f s (best of %d), ratio %.2f"
              % (size / 1e6, best_ours, best_theirs, ROUNDS, best_ours / best_theirs))
        print("all rounds: ours %s, peer %s" % (", ".join("%.2f" % t for t in ours),
                                                 ", ".join("%.2f" % t for t in theirs)))
        print("host peak RSS %.0f MiB, %.0f MiB above its start" % (host_peak, host_peak - host_start))
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
