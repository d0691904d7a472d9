"""What every namespace test of this folder sets up: the namespace itself (the script starts
again inside a fresh network and mount namespace), the loopback addresses that look public
to the guard, the bind-mounted /etc/hosts and /etc/resolv.conf, nginx with a configuration
of the test's own, python peers, and the DNS responder.

    import netns

    if __name__ == "__main__":
        HOST_PROGRAM, = netns.run_inside_namespace()
        unittest.main()

    # in setUpClass:
    netns.set_up_namespace(folder, [(netns.PUBLIC, "public.test")])
    server = netns.start_server(Handler)
    nginx = netns.start_nginx(folder, NGINX_HTTP)
"""

import http.server
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The address on the loopback device that the guard takes for a public one.
PUBLIC = "203.0.113.10"
PRIVATE = "10.0.0.1"
PUBLIC6 = "2001:db8::10"


def run(*args):
    """Runs a program, quietly; a failure raises."""
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_inside_namespace():
    """Starts the calling script again inside a fresh network and mount namespace (as root
    there when not root here), unless it runs there already; gives the script's arguments
    when it does."""
    if len(sys.argv) >= 2 and sys.argv[1] != "--inside":
        script = os.path.abspath(sys.modules["__main__"].__file__)
        args = ["unshare", "-n", "-m"] if os.getuid() == 0 else ["unshare", "-rn", "-m"]
        sys.exit(subprocess.call(args + [sys.executable, script, "--inside"] + sys.argv[1:]))
    if len(sys.argv) >= 2:
        sys.argv.pop(1)
    arguments = sys.argv[1:]
    del sys.argv[1:]
    return arguments


def set_up_namespace(folder, hosts, resolver_options="timeout:5 attempts:2", ipv6=False):
    """Brings the loopback up with PUBLIC and PRIVATE (and PUBLIC6 when asked), and
    bind-mounts /etc/hosts (localhost, then the (address, name) pairs in order) and an
    /etc/resolv.conf that asks the DNS responder on 127.0.0.1."""
    run("ip", "link", "set", "lo", "up")
    run("ip", "addr", "add", PUBLIC + "/24", "dev", "lo")
    run("ip", "addr", "add", PRIVATE + "/8", "dev", "lo")
    if ipv6:
        run("ip", "-6", "addr", "add", PUBLIC6 + "/64", "dev", "lo", "nodad")
    path = os.path.join(folder, "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1 localhost\n")
        for address, name in hosts:
            f.write("%s %s\n" % (address, name))
    run("mount", "--bind", path, "/etc/hosts")
    resolv = os.path.join(folder, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions %s\n" % resolver_options)
    run("mount", "--bind", resolv, "/etc/resolv.conf")


def wait_for_port(address, port, attempts=100):
    """Waits until something accepts connections on the port (at most about 5 s)."""
    for _ in range(attempts):
        try:
            socket.create_connection((address, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)


NGINX_FRAME = """
user root;
worker_processes 1;
error_log %(dir)s/error.log;
pid %(dir)s/nginx.pid;
events {}
http {
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    scgi_temp_path %(dir)s/scgi;
%(http)s
}
"""


def start_nginx(folder, http, port=8080, address=PUBLIC):
    """Writes folder/nginx.conf with the test's own `http` block content (%(dir)s in it is
    the folder), starts nginx in the foreground and waits for address:port."""
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_FRAME % {"dir": folder, "http": http % {"dir": folder}})
    process = subprocess.Popen(["nginx", "-c", conf, "-g", "daemon off;"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(address, port)
    return process


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """A python peer: one thread a request."""
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Clients that stop reading on purpose (caps, time-outs) reset the connection.
        pass


class Server6(Server):
    address_family = socket.AF_INET6


def start_server(handler, address=PUBLIC, port=80):
    """Serves the handler on the address (IPv6 when it holds a colon) on a thread."""
    server = (Server6 if ":" in address else Server)((address, port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_dns(log=None):
    """The DNS responder of this folder on 127.0.0.1, once it is ready; with `log`, the
    names of the *.counted.test lookups it answers go there, one a line."""
    process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "dns_responder.py")] +
                               ([log] if log else []), stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "ready\n"
    return process


def stop(process):
    """Ends a peer started here and waits for it."""
    if process.stdout is not None:
        process.kill()
    else:
        process.terminate()
    process.wait()
    if process.stdout is not None:
        process.stdout.close()
