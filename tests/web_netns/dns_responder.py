#!/usr/bin/python3
"""A DNS responder for the namespace test (Debian python3-dnslib), on 127.0.0.1:53.

    rebind.test      first 203.0.113.10, then 127.0.0.1 (TTL 0): DNS rebinding
    mixed.test       10.0.0.1 and 203.0.113.10: one private and one public address
    private.test     127.0.0.1 and 10.0.0.1
    silent.test      never answered: a lookup that hangs
    *.counted.test   203.0.113.10; each A query's name is written, one a line, to the file
                     named by the first argument (when there is one)
Everything else: no such name.
"""

import socket
import sys

from dnslib import A, QTYPE, RR, DNSRecord

asked = {}
log = None


def answer(request):
    reply = request.reply()
    name = str(request.q.qname).rstrip(".").lower()
    counted = name.endswith(".counted.test")
    if request.q.qtype != QTYPE.A:
        if name not in ("rebind.test", "mixed.test", "private.test") and not counted:
            reply.header.rcode = 3
        return reply
    count = asked.get(name, 0)
    asked[name] = count + 1
    if counted:
        if log is not None:
            log.write(name + "\n")
            log.flush()
        addresses = ["203.0.113.10"]
    elif name == "rebind.test":
        addresses = ["203.0.113.10"] if count == 0 else ["127.0.0.1"]
    elif name == "mixed.test":
        addresses = ["10.0.0.1", "203.0.113.10"]
    elif name == "private.test":
        addresses = ["127.0.0.1", "10.0.0.1"]
    else:
        reply.header.rcode = 3
        return reply
    for a in addresses:
        reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A(a), ttl=0))
    return reply


def main():
    global log
    if len(sys.argv) > 1:
        log = open(sys.argv[1], "a")
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    print("ready", flush=True)
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            if b"\x06silent\x04test" in data.lower():
                continue
            sock.sendto(answer(DNSRecord.parse(data)).pack(), peer)
        except Exception as error:  # a malformed query is dropped
            print("dns:", error, file=sys.stderr)


if __name__ == "__main__":
    main()
