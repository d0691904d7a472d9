#!/usr/bin/python3
"""A 1 GiB multipart upload to s3rver against `aws s3 cp` to the same server (one request at a
time, 16 MiB parts), with our upload's peak memory, and the rate of presigned addresses;
then both again through a loopback relay that holds every piece for half of LATENCY_MS each
way (a link with that much added round-trip time; this kernel has no netem).

    s3_upload.py NT_S3_TOOL NODE S3RVER_JS [SIZE_MIB [LATENCY_MS]]
"""

import asyncio
import threading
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
LATENCY_MS = int(sys.argv[5]) if len(sys.argv) > 5 else 50
PART = 16 * 1024 * 1024


def start_delaying_relay(target_port, delay):
    """A TCP relay on a free loopback port to target_port that forwards each piece `delay`
    seconds after it arrived, in both directions, with at most 16 MiB held per direction."""
    port = free_port()
    ready = threading.Event()

    async def pipe(reader, writer):
        pending = asyncio.Queue(maxsize=256)

        async def forward():
            while True:
                due, data = await pending.get()
                wait = due - asyncio.get_running_loop().time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    writer.write_eof() if writer.can_write_eof() else writer.close()
                    return
                writer.write(data)
                await writer.drain()

        task = asyncio.ensure_future(forward())
        try:
            while True:
                data = await reader.read(65536)
                await pending.put((asyncio.get_running_loop().time() + delay, data))
                if not data:
                    break
            await task
        except (ConnectionError, OSError):
            task.cancel()

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection('127.0.0.1', target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer), pipe(server_reader, client_writer),
                             return_exceptions=True)
        client_writer.close()
        server_writer.close()

    def run():
        loop = asyncio.new_event_loop()
        loop.run_until_complete(asyncio.start_server(serve, '127.0.0.1', port))
        ready.set()
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    ready.wait(30)
    return port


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

        def race(via_port, label):
            urls = f'http://127.0.0.1:{via_port}'
            settings_via = json.dumps(dict(json.loads(settings), endpoint=urls))
            ours, theirs = [], []
            for round_ in range(3):
                started = time.monotonic()
                subprocess.run(['/usr/bin/aws', '--endpoint-url', urls, 's3', 'cp',
                                '--quiet', source, f's3://books/aws/{round_}.bin'], env=env, check=True)
                theirs.append(time.monotonic() - started)
                started = time.monotonic()
                done = subprocess.run([TOOL, settings_via, 'upload', f'{round_}.bin', source,
                                       os.path.join(work, 'state.upload.json')],
                                      capture_output=True, text=True)
                ours.append(time.monotonic() - started)
                if done.stdout.strip() != 'ok':
                    raise SystemExit('upload failed: ' + done.stdout)
            best_ours, best_theirs = min(ours), min(theirs)
            print(f'{SIZE} MiB multipart upload to s3rver{label}: ours {best_ours:.2f} s, '
                  f'aws s3 cp {best_theirs:.2f} s (best of 3), ratio {best_ours / best_theirs:.2f}',
                  flush=True)

        race(port, ' on loopback')
        if LATENCY_MS > 0:
            race(start_delaying_relay(port, LATENCY_MS / 2000.0), f' with {LATENCY_MS} ms added round trip')
        # The children's peak covers awscli too: measure ours alone.
        done = subprocess.run(['/usr/bin/time', '-f', '%M', TOOL, settings, 'upload', 'mem.bin',
                               source, os.path.join(work, 'state.upload.json')],
                              capture_output=True, text=True)
        our_peak_kib = int(done.stderr.strip().splitlines()[-1])
        server.terminate()
        server.wait()
        print(f'our upload peak RSS {our_peak_kib / 1024:.1f} MiB (two parts are 32 MiB)')
        rate = subprocess.run([TOOL, 'presign-rate', '300000'], capture_output=True, text=True,
                              check=True).stdout.strip()
        print('presigned UploadPart addresses:', rate)
    finally:
        shutil.rmtree(work, ignore_errors=True)


main()
