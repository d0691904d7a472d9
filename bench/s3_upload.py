#!/usr/bin/python3
"""A 1 GiB multipart upload to s3rver against `aws s3 cp` to the same server (one request at a
time, 16 MiB parts), with our upload's peak memory, and the rate of presigned addresses.

    s3_upload.py NT_S3_TOOL NODE S3RVER_JS [SIZE_MIB]
"""

import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'backup'))
from s3_test_support import free_port  # noqa: E402

TOOL, NODE, S3RVER = sys.argv[1:4]
SIZE = int(sys.argv[4]) if len(sys.argv) > 4 else 1024
PART = 16 * 1024 * 1024


def main():
    work = tempfile.mkdtemp(prefix='nt-s3-bench-')
    try:
        port = free_port()
        data = os.path.join(work, 'data')
        os.makedirs(data)
        server = subprocess.Popen([NODE, '--openssl-legacy-provider', S3RVER, '-d', data, '-a',
                                   '127.0.0.1', '-p', str(port), '-s', '--configure-bucket', 'books'],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            try:
                socket.create_connection(('127.0.0.1', port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        source = os.path.join(work, 'source.bin')
        with open(source, 'wb') as f:
            for _ in range(SIZE // 16):
                f.write(os.urandom(PART))
        config = os.path.join(work, 'aws.cfg')
        with open(config, 'w') as f:
            f.write('[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n'
                    '  multipart_threshold = 16MB\n  multipart_chunksize = 16MB\n'
                    '  max_concurrent_requests = 1\n')
        env = dict(os.environ, AWS_ACCESS_KEY_ID='S3RVER', AWS_SECRET_ACCESS_KEY='S3RVER',
                   AWS_CONFIG_FILE=config, AWS_SHARED_CREDENTIALS_FILE='/dev/null', HOME=work)
        settings = json.dumps({'endpoint': f'http://127.0.0.1:{port}', 'region': 'us-east-1',
                               'bucket': 'books', 'prefix': 'bench/', 'path_style': True,
                               'key_id': 'S3RVER', 'plain_http_ok': True, 'secret': 'S3RVER'})
        ours, theirs = [], []
        peak = 0
        for round_ in range(3):
            started = time.monotonic()
            subprocess.run(['/usr/bin/aws', '--endpoint-url', f'http://127.0.0.1:{port}', 's3', 'cp',
                            '--quiet', source, f's3://books/aws/{round_}.bin'], env=env, check=True)
            theirs.append(time.monotonic() - started)
            started = time.monotonic()
            before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            done = subprocess.run([TOOL, settings, 'upload', f'{round_}.bin', source,
                                   os.path.join(work, 'state.upload.json')],
                                  capture_output=True, text=True)
            ours.append(time.monotonic() - started)
            peak = max(peak, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, before)
            if done.stdout.strip() != 'ok':
                raise SystemExit('upload failed: ' + done.stdout)
        # The children's peak covers awscli too: measure ours alone.
        done = subprocess.run(['/usr/bin/time', '-f', '%M', TOOL, settings, 'upload', 'mem.bin',
                               source, os.path.join(work, 'state.upload.json')],
                              capture_output=True, text=True)
        our_peak_kib = int(done.stderr.strip().splitlines()[-1])
        server.terminate()
        server.wait()
        best_ours, best_theirs = min(ours), min(theirs)
        print(f'{SIZE} MiB multipart upload to s3rver: ours {best_ours:.2f} s, '
              f'aws s3 cp {best_theirs:.2f} s (best of 3), ratio {best_ours / best_theirs:.2f}')
        print(f'our upload peak RSS {our_peak_kib / 1024:.1f} MiB (two parts are 32 MiB)')
        del peak
        rate = subprocess.run([TOOL, 'presign-rate', '300000'], capture_output=True, text=True,
                              check=True).stdout.strip()
        print('presigned UploadPart addresses:', rate)
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
