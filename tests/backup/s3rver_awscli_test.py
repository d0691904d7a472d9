#!/usr/bin/python3
"""The storage-bucket client against s3rver (npm) and Debian's awscli, in a network namespace
of its own whose /etc/hosts names the test hosts.

    s3rver_awscli_test.py NT_S3_TOOL NODE S3RVER_JS

In path and virtual-host style, over plain http (with consent) and https (a test CA): single
and multipart uploads that awscli's s3api reads back byte for byte, files `aws s3 cp` uploaded
(1,500 keys with spaces, "+" and non-ASCII letters) that we list over pages and download,
delete.
"""

import contextlib
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL, NODE, S3RVER = (os.path.abspath(a) for a in sys.argv[1:4])
PART = 16 * 1024 * 1024


def enter_namespace():
    work = tempfile.mkdtemp(prefix='nt-s3rver-')
    hosts = os.path.join(work, 'hosts')
    with open(hosts, 'w') as f:
        f.write('127.0.0.1 localhost\n127.0.0.1 s3.test books.s3.test\n')
    inner = f'ip link set lo up && mount --bind {hosts} /etc/hosts && exec /usr/bin/python3 "$@"'
    flags = ['-n', '-m'] if os.getuid() == 0 else ['-rn', '-m']
    env = dict(os.environ, NT_S3_IN_NAMESPACE=work)
    code = subprocess.call(['unshare', *flags, 'sh', '-c', inner, 'sh', *sys.argv], env=env)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


if not os.environ.get('NT_S3_IN_NAMESPACE'):
    enter_namespace()

WORK = os.environ['NT_S3_IN_NAMESPACE']
sys.path.insert(0, HERE)
from s3_test_support import free_port, make_certificates  # noqa: E402
# Debian's awscli, the one /usr/bin/aws starts (CTest runs this script with /usr/bin/python3).
import awscli.clidriver  # noqa: E402
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print('FAIL', message, flush=True)


class S3rver:
    def __init__(self, name, tls=None):
        self.port = free_port()
        data = os.path.join(WORK, name + '-data')
        os.makedirs(data)
        # s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy
        # provider.
        args = [NODE, '--openssl-legacy-provider', S3RVER, '-d', data, '-a', '127.0.0.1', '-p', str(self.port), '-s',
                '--service-endpoint', 'test', '--configure-bucket', 'books']
        if tls:
            args += ['--cert', tls[0], '--key', tls[1]]
        self.log = open(os.path.join(WORK, name + '.log'), 'w')
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.log.flush()
                    sys.exit(f'{name}: s3rver did not start: {open(self.log.name).read()[-2000:]}')
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def settings(endpoint, path_style, prefix, **extra):
    s = {'endpoint': endpoint, 'region': 'us-east-1', 'bucket': 'books', 'prefix': prefix,
         'path_style': path_style, 'key_id': 'S3RVER', 'plain_http_ok': True, 'secret': 'S3RVER'}
    s.update(extra)
    return s


def tool(s, *args):
    done = subprocess.run([TOOL, json.dumps(s), *args], capture_output=True, text=True, timeout=600)
    return done.stdout.strip().splitlines()


def run_awscli(arguments, env):
    """What `aws ARGUMENTS` answers with `env` added to the environment: the command line of
    Debian's awscli (the one /usr/bin/aws starts) run in this process, so that its start-up,
    seconds under load, is paid once and not for every command."""
    saved = dict(os.environ)
    os.environ.update(env)
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = awscli.clidriver.create_clidriver().main(arguments)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    return types.SimpleNamespace(returncode=code, stdout=out.getvalue().encode(),
                                 stderr=err.getvalue().encode())


def aws(endpoint, path_style, ca, *args):
    config = os.path.join(WORK, f'aws-{"path" if path_style else "virtual"}.cfg')
    with open(config, 'w') as f:
        f.write('[default]\nregion = us-east-1\ns3 =\n'
                f'  addressing_style = {"path" if path_style else "virtual"}\n'
                '  multipart_threshold = 16MB\n  multipart_chunksize = 16MB\n'
                '  max_concurrent_requests = 1\n')
    env = dict(AWS_ACCESS_KEY_ID='S3RVER', AWS_SECRET_ACCESS_KEY='S3RVER',
               AWS_CONFIG_FILE=config, AWS_SHARED_CREDENTIALS_FILE='/dev/null',
               AWS_EC2_METADATA_DISABLED='true', HOME=WORK)
    command = ['--endpoint-url', endpoint, '--no-cli-pager']
    if ca:
        command += ['--ca-bundle', ca]
    done = run_awscli(command + list(args), env)
    if done.returncode != 0:
        print('aws failed:', args, done.stderr.decode()[-500:], flush=True)
    return done


def random_file(name, size):
    path = os.path.join(WORK, name)
    with open(path, 'wb') as f:
        f.write(os.urandom(size))
    return path


def run_config(label, endpoint, path_style, ca, with_many):
    prefix = f'{label.replace(" ", "-")}/'
    s = settings(endpoint, path_style, prefix, **({'ca': ca} if ca else {}))
    small = random_file('small.bin', 200_000)
    big = random_file('big.bin', 2 * PART + 12345)
    state = os.path.join(WORK, 'big.upload.json')
    check(tool(s, 'upload', 'one small+é.bin', small, state) == ['ok'], f'{label}: single upload')
    check(tool(s, 'upload', 'big file.bin', big, state) == ['ok'], f'{label}: multipart upload')
    check(not os.path.exists(state), f'{label}: state removed')
    for name, source in (('one small+é.bin', small), ('big file.bin', big)):
        out = os.path.join(WORK, 'aws-out.bin')
        done = aws(endpoint, path_style, ca, 's3api', 'get-object', '--bucket', 'books', '--key',
                   prefix + name, out)
        check(done.returncode == 0 and open(out, 'rb').read() == open(source, 'rb').read(),
              f'{label}: awscli reads {name} back byte for byte')
    listed = aws(endpoint, path_style, ca, 's3api', 'list-objects-v2', '--bucket', 'books',
                 '--prefix', prefix)
    keys = sorted(o['Key'] for o in json.loads(listed.stdout or b'{}').get('Contents', []))
    check(keys == sorted([prefix + 'one small+é.bin', prefix + 'big file.bin']),
          f'{label}: awscli lists what we uploaded: {keys}')
    sizes = {o['Key']: o['Size'] for o in json.loads(listed.stdout or b'{}').get('Contents', [])}
    check(sizes.get(prefix + 'big file.bin') == 2 * PART + 12345, f'{label}: multipart size')

    if with_many:
        folder = os.path.join(WORK, 'many')
        os.makedirs(folder, exist_ok=True)
        names = [f'{i:04d} a b+c {"é" if i % 3 else "日本"}.txt' for i in range(1500)]
        for n in names:
            with open(os.path.join(folder, n), 'w') as f:
                f.write(n)
        done = aws(endpoint, path_style, ca, 's3', 'cp', '--recursive', '--quiet', folder,
                   f's3://books/{prefix}many/')
        check(done.returncode == 0, f'{label}: aws s3 cp of 1,500 files')
        lines = tool(s, 'list', 'many/')
        got = sorted(json.loads(line)['name'] for line in lines[:-1])
        check(lines[-1:] == ['ok'] and got == sorted('many/' + n for n in names),
              f'{label}: we list the 1,500 keys awscli uploaded ({len(got)})')
        target = os.path.join(WORK, 'ours.txt')
        for n in (names[0], names[3], names[1499]):
            check(tool(s, 'get', 'many/' + n, target) == ['ok'] and open(target).read() == n,
                  f'{label}: we download what aws s3 cp uploaded ({n})')
    cp_big = random_file('cp_big.bin', PART + 7)
    done = aws(endpoint, path_style, ca, 's3', 'cp', '--quiet', cp_big, f's3://books/{prefix}cp big.bin')
    target = os.path.join(WORK, 'ours.bin')
    check(done.returncode == 0 and tool(s, 'get', 'cp big.bin', target) == ['ok'] and
          open(target, 'rb').read() == open(cp_big, 'rb').read(),
          f'{label}: we download a multipart object aws s3 cp uploaded')
    check(tool(s, 'delete', 'big file.bin') == ['ok'], f'{label}: delete')
    listed = aws(endpoint, path_style, ca, 's3api', 'list-objects-v2', '--bucket', 'books',
                 '--prefix', prefix + 'big')
    check(not json.loads(listed.stdout or b'{}').get('Contents'), f'{label}: deleted for awscli too')
    print(f'{label}: done', flush=True)


def main():
    # With NT_CASE_PART=K/N only every N-th configuration from the K-th runs, so CTest can
    # run the script as several tests with the same checks; each starts only its servers.
    configs = [
        ('http path', 'plain', True, True),
        ('https path', 'tls', True, True),
        ('http virtual', 'plain', False, False),
        ('https virtual', 'tls', False, False),
    ]
    part = os.environ.get('NT_CASE_PART')
    if part:
        k, n = (int(v) for v in part.split('/'))
        configs = [c for i, c in enumerate(configs) if i % n == k]
    ca, cert, key = make_certificates(WORK)
    servers = {}
    try:
        for label, kind, path_style, with_many in configs:
            if kind not in servers:
                servers[kind] = S3rver(kind, [cert, key] if kind == 'tls' else None)
            port = servers[kind].port
            if kind == 'plain':
                endpoint = f'http://127.0.0.1:{port}' if path_style else f'http://s3.test:{port}'
            else:
                endpoint = f'https://s3.test:{port}'
            run_config(label, endpoint, path_style, ca if kind == 'tls' else None, with_many)
    finally:
        for server in servers.values():
            server.stop()
    if failures:
        print(f'{len(failures)} checks failed')
        sys.exit(1)
    print('all checks passed')


main()
