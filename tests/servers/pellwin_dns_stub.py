#!/usr/bin/env python3
"""A DNS server on 127.0.0.1 (UDP) answering from a small zone file, for the discovery tests.

  pellwin_dns_stub.py ZONE_FILE PORT_FILE

Each line of ZONE_FILE is "NAME TYPE DATA": "SRV priority weight port target" or
"A 1.2.3.4". Names are matched without regard to case or a final dot. Another name gets
NXDOMAIN, another type of a known name an empty answer. The port goes to PORT_FILE once the
socket is bound; every question is appended to ZONE_FILE.queries.
"""
import os
import socket
import struct
import sys

zone_file, port_file = sys.argv[1], sys.argv[2]
TYPES = {"A": 1, "SRV": 33}
records = {}
with open(zone_file) as f:
    for line in f:
        fields = line.split()
        if len(fields) >= 3:
            records.setdefault(fields[0].lower().rstrip("."), []).append((fields[1].upper(), fields[2:]))


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def rdata(kind, data):
    if kind == "A":
        return socket.inet_aton(data[0])
    if kind == "SRV":
        return struct.pack("!HHH", int(data[0]), int(data[1]), int(data[2])) + encode_name(data[3])
    raise ValueError(kind)


def answer(query):
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    pos, labels = 12, []
    while query[pos]:
        length = query[pos]
        labels.append(query[pos + 1:pos + 1 + length].decode())
        pos += 1 + length
    qtype, qclass = struct.unpack("!HH", query[pos + 1:pos + 5])
    question = query[12:pos + 5]
    name = ".".join(labels).lower()
    with open(zone_file + ".queries", "a") as log:
        log.write("%s %d\n" % (name, qtype))
    found = records.get(name)
    rcode = 0 if found is not None else 3
    answers = b""
    count = 0
    for kind, data in found or []:
        if TYPES.get(kind) == qtype:
            body = rdata(kind, data)
            answers += b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(body)) + body
            count += 1
    header = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, count, 0, 0)
    return header + question + answers


sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
with open(port_file + ".tmp", "w") as f:
    f.write(str(sock.getsockname()[1]))
os.rename(port_file + ".tmp", port_file)
while True:
    data, peer = sock.recvfrom(4096)
    try:
        sock.sendto(answer(data), peer)
    except Exception as e:  # a malformed question gets no answer
        sys.stderr.write("bad query: %r\n" % e)
