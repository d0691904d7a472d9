#!/usr/bin/python3
"""One archive run to three buckets through the test host, each bucket on an s3rver of its
own: the run builds one archive and uploads it to the three at once. Printed beside it: the
same archive uploaded alone to each server by the bare upload (nt-s3-tool), the archive's
build alone (nt-archive-tool), and a run to one bucket.

    bucket_runs.py NORALTAC_TESTHOST NT_S3_TOOL NT_ARCHIVE_TOOL NODE S3RVER_JS [SIZE_MIB]
"""

import datetime
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'backup'))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'testhost'))
from s3_test_support import start_s3rver  # noqa: E402
from hostlib import Host  # noqa: E402

HOST, TOOL, ARCHIVE_TOOL, NODE, S3RVER = sys.argv[1:6]
SIZE = int(sys.argv[6]) if len(sys.argv) > 6 else 256
ROUNDS = 3


def settings(port):
    return {'endpoint': 'http://127.0.0.1:%d' % port, 'region': 'us-east-1', 'bucket': 'books',
            'prefix': 'bench/', 'path_style': True, 'key_id': 'S3RVER', 'plain_http_ok': True}


def prepare_data(work, ports):
    data = tempfile.mkdtemp(prefix='data-', dir=work)
    os.makedirs(os.path.join(data, 'offline'))
    with open(os.path.join(data, 'offline', 'big.jpg'), 'wb') as f:
        for _ in range(SIZE):
            f.write(os.urandom(1 << 20))
    places = [{'id': 'b-%d' % i, 'kind': 'bucket', 'bucket': settings(port), 'computer': 'c-1'}
              for i, port in enumerate(ports)]
    with open(os.path.join(data, 'backup-folder.json'), 'w') as f:
        json.dump({'destinations': places, 'removed': [], 'computer': 'c-1'}, f)
    with open(os.path.join(data, 'backup-bucket-keys.json'), 'w') as f:
        json.dump({p['id']: 'S3RVER' for p in places}, f)
    backups = os.path.join(data, 'backups')
    os.makedirs(backups)
    stamp = (datetime.datetime.now() - datetime.timedelta(minutes=1)).strftime('%Y%m%d-%H%M%S')
    open(os.path.join(backups, 'noraltac.auto-%s.db' % stamp), 'w').close()
    return data


def places(data):
    with open(os.path.join(data, 'backup-folder.json')) as f:
        return {d['id']: d for d in json.load(f)['destinations']}


def timed_run(host, data, ids):
    """Seconds from back_up_now until every place in `ids` recorded a new archive."""
    before = {i: places(data)[i].get('last_copy') for i in ids}
    started = time.monotonic()
    host.ok('back_up_now')
    while True:
        now = places(data)
        if all(now[i].get('last_copy') != before[i] for i in ids):
            elapsed = time.monotonic() - started
            failed = [i for i in ids if now[i]['failed']]
            if failed:
                raise SystemExit('failed: %r' % failed)
            return elapsed
        time.sleep(0.02)


def host_memory(host, field):
    """The host's resident memory in MiB: VmRSS now, or VmHWM, its peak so far."""
    with open('/proc/%d/status' % host.process.pid) as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1]) / 1024
    raise SystemExit('no %s for the host' % field)


def main():
    work = tempfile.mkdtemp(prefix='nt-bucket-bench-')
    servers = []
    try:
        for n in range(3):
            servers.append(start_s3rver(NODE, S3RVER, os.path.join(work, 's3-%d' % n)))
        ports = [p for _, p in servers]
        data = prepare_data(work, ports)
        env = dict(os.environ)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        env['XDG_RUNTIME_DIR'] = work

        host = Host(HOST, data_dir=data, env=env)
        host.wait_ready()
        time.sleep(1)
        host_start = host_memory(host, 'VmRSS')
        # The bare operations on the same data: the build, then one upload per server.
        archive = os.path.join(work, 'alone.zip')
        builds, uploads = [], []
        for _ in range(ROUNDS):
            started = time.monotonic()
            subprocess.run([ARCHIVE_TOOL, 'build', os.path.join(data, 'noraltac.db'), archive],
                           check=True, capture_output=True)
            builds.append(time.monotonic() - started)
        size = os.path.getsize(archive)
        # Only the build tool's runs have been waited for so far.
        build_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        for round_ in range(ROUNDS):
            slowest = 0.0
            for port in ports:
                s = dict(settings(port), secret='S3RVER')
                started = time.monotonic()
                done = subprocess.run([TOOL, json.dumps(s), 'upload', 'alone-%d.zip' % round_, archive,
                                       os.path.join(work, 'alone.upload.json')],
                                      capture_output=True, text=True)
                slowest = max(slowest, time.monotonic() - started)
                if done.stdout.strip() != 'ok':
                    raise SystemExit('upload failed: ' + done.stdout)
            uploads.append(slowest)

        three, one = [], []
        for _ in range(ROUNDS):
            time.sleep(1.1)  # archive names are per second
            # Each run must upload: a changed library, so no place only checks.
            host.ok('create_collection', {'name': 'c %d' % time.monotonic_ns()})
            three.append(timed_run(host, data, ['b-0', 'b-1', 'b-2']))
        # A run for one bucket alone: the other two places leave the list.
        for place in ('b-1', 'b-2'):
            host.ok('remove_backup_folder', {'id': place})
        for _ in range(ROUNDS):
            time.sleep(1.1)
            host.ok('create_collection', {'name': 'c %d' % time.monotonic_ns()})
            one.append(timed_run(host, data, ['b-0']))
        host_peak = host_memory(host, 'VmHWM')
        host.close()

        build, upload, run3, run1 = min(builds), min(uploads), min(three), min(one)
        print('archive of %.1f MiB, best of %d' % (size / 1048576, ROUNDS))
        print('run to 3 buckets: %.2f s; run to 1 bucket: %.2f s; 3 against 1: %.2fx' % (run3, run1, run3 / run1))
        print('bare build %.2f s, slowest single bare upload %.2f s' % (build, upload))
        print('run to 3 buckets against build + slowest single upload: %.2fx' % (run3 / (build + upload)))
        print('upload share of the 3-bucket run (run - build) against the slowest single upload: %.2fx'
              % ((run3 - build) / upload))
        print('host peak RSS %.0f MiB, %.0f MiB above its start; bare build peak RSS %.0f MiB'
              % (host_peak, host_peak - host_start, build_peak))
    finally:
        for server, _ in servers:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


main()
