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
