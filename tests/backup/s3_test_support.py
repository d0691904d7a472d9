"""What the storage-bucket tests share: a free port, s3rver started on loopback, and a test
CA with a certificate for s3.test, *.s3.test and 127.0.0.1."""

import os
import socket
import subprocess
import time


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_s3rver(node, s3rver_js, folder, bucket='books'):
    """s3rver (credentials S3RVER/S3RVER) on a free loopback port holding `bucket`, once it
    accepts connections: (process, port)."""
    port = free_port()
    os.makedirs(folder, exist_ok=True)
    # s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy
    # provider.
    process = subprocess.Popen([node, '--openssl-legacy-provider', s3rver_js, '-d', folder, '-a',
                                '127.0.0.1', '-p', str(port), '-s', '--configure-bucket', bucket],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return process, port


def make_certificates(work):
    d = os.path.join(work, 'tls')
    os.makedirs(d)
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=d)
    run('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
        '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=NT test CA',
        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign')
    with open(os.path.join(d, 'ext'), 'w') as f:
        f.write('subjectAltName=DNS:s3.test,DNS:*.s3.test,IP:127.0.0.1\n'
                'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n')
    run('openssl', 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
        '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=s3.test')
    run('openssl', 'x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key',
        '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'ext')
    return [os.path.join(d, n) for n in ('ca.pem', 'server.pem', 'server.key')]


class Radosgw:
    """A one-host Ceph cluster (one monitor, one OSD on memstore, one radosgw) on loopback,
    with cephx between its daemons and a user holding `key_id` and `secret`. Start it only
    inside a network namespace of the test's own: the monitor takes the fixed port 3300."""

    def __init__(self, folder, key_id, secret, bucket='books', wait=180.0):
        self.folder = folder
        self.port = free_port()
        self.processes = []
        os.makedirs(folder, exist_ok=True)
        self.log = open(os.path.join(folder, 'ceph-start.log'), 'w')
        try:
            self._start(key_id, secret, bucket, wait)
        except BaseException:
            self.stop()
            raise

    def _conf(self, fsid):
        f = self.folder
        return '\n'.join([
            '[global]',
            'fsid = ' + fsid,
            'mon host = v2:127.0.0.1:3300',
            'public network = 127.0.0.0/8',
            'osd pool default size = 1',
            'osd pool default min size = 1',
            'mon allow pool size one = true',
            'mon warn on pool no redundancy = false',
            'osd pool default pg num = 8',
            'osd pool default pgp num = 8',
            'osd pool default pg autoscale mode = off',
            'mon max pg per osd = 1000',
            'osd objectstore = memstore',
            'memstore device bytes = 2147483648',
            'osd crush chooseleaf type = 0',
            'run dir = %s/run' % f,
            'admin socket = %s/run/$name.asok' % f,
            'log file = %s/log/$name.log' % f,
            'keyring = %s/keyring' % f,
            'mon data = %s/mon/$id' % f,
            'osd data = %s/osd/$id' % f,
            '[client.rgw]',
            'rgw frontends = beast endpoint=127.0.0.1:%d' % self.port,
            'rgw data = %s/rgw' % f,
            # Archives are checked by their own digests; the gateway's request log is enough.
            'debug rgw = 1',
            '',
        ])

    def run(self, *args, check=True):
        done = subprocess.run(list(args), stdout=self.log, stderr=subprocess.STDOUT, timeout=120)
        if check and done.returncode != 0:
            raise AssertionError('%s failed; see %s' % (args[0], self.log.name))
        return done

    def output(self, *args):
        return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=120).stdout

    def daemon(self, *args):
        self.processes.append(subprocess.Popen([*args, '-f'], stdout=self.log, stderr=subprocess.STDOUT))

    def _start(self, key_id, secret, bucket, wait):
        f = self.folder
        for sub in ('mon/a', 'osd/0', 'run', 'log', 'rgw'):
            os.makedirs(os.path.join(f, sub), exist_ok=True)
        fsid = self.output('cat', '/proc/sys/kernel/random/uuid').strip()
        self.conf = os.path.join(f, 'ceph.conf')
        with open(self.conf, 'w') as c:
            c.write(self._conf(fsid))
        keyring = os.path.join(f, 'keyring')
        self.run('ceph-authtool', '--create-keyring', keyring, '--gen-key', '-n', 'mon.', '--cap', 'mon', 'allow *')
        for name, caps in (('client.admin', ['mon', 'allow *', 'osd', 'allow *', 'mgr', 'allow *']),
                           ('osd.0', ['mon', 'allow profile osd', 'osd', 'allow *', 'mgr', 'allow profile osd']),
                           ('client.rgw', ['mon', 'allow rw', 'osd', 'allow rwx', 'mgr', 'allow rw'])):
            cap_args = []
            for i in range(0, len(caps), 2):
                cap_args += ['--cap', caps[i], caps[i + 1]]
            self.run('ceph-authtool', keyring, '--gen-key', '-n', name, *cap_args)
        monmap = os.path.join(f, 'monmap')
        self.run('monmaptool', '--create', '--fsid', fsid, '--addv', 'a', '[v2:127.0.0.1:3300]', monmap)
        self.run('ceph-mon', '-c', self.conf, '--mkfs', '-i', 'a', '--monmap', monmap, '--keyring', keyring)
        self.daemon('ceph-mon', '-c', self.conf, '-i', 'a')
        deadline = time.monotonic() + wait
        while self.run('ceph', '-c', self.conf, '--connect-timeout', '5', 'osd', 'create',
                       check=False).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError('the Ceph monitor did not answer; see ' + self.log.name)
            time.sleep(0.5)
        self.run('ceph-osd', '-c', self.conf, '-i', '0', '--mkfs')
        self.daemon('ceph-osd', '-c', self.conf, '-i', '0')
        self.daemon('radosgw', '-c', self.conf, '-n', 'client.rgw')
        while True:
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or any(p.poll() is not None for p in self.processes):
                    raise AssertionError('radosgw did not start; see ' + self.log.name)
                time.sleep(0.5)
        self.run('radosgw-admin', '-c', self.conf, 'user', 'create', '--uid=noraltac',
                 '--display-name=Noral Tac tests', '--access-key=' + key_id, '--secret-key=' + secret)
        self.make_bucket(key_id, secret, bucket)

    def make_bucket(self, key_id, secret, bucket):
        env = aws_env(key_id, secret, self.folder)
        deadline = time.monotonic() + 120
        # The gateway makes its pools on the first requests; until they exist it answers 500s.
        while subprocess.run(['/usr/bin/aws', '--endpoint-url', 'http://127.0.0.1:%d' % self.port,
                              's3api', 'create-bucket', '--bucket', bucket],
                             stdout=self.log, stderr=subprocess.STDOUT, env=env, timeout=120).returncode != 0:
            if time.monotonic() > deadline:
                raise AssertionError('radosgw made no bucket; see ' + self.log.name)
            time.sleep(1)

    def request_log(self):
        with open(os.path.join(self.folder, 'log', 'client.rgw.log'), errors='replace') as f:
            return f.read()

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.processes):
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()


def aws_env(key_id, secret, home):
    """awscli's environment with the given keys and nothing from this machine's set-up."""
    return dict(os.environ, AWS_ACCESS_KEY_ID=key_id, AWS_SECRET_ACCESS_KEY=secret,
                AWS_DEFAULT_REGION='us-east-1', AWS_CONFIG_FILE='/dev/null',
                AWS_SHARED_CREDENTIALS_FILE='/dev/null', AWS_EC2_METADATA_DISABLED='true', HOME=home)
