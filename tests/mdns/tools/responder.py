#!/usr/bin/env python3
"""A scripted mDNS peer for the browser tests; runs inside the responder namespace.

It listens on port 5353 (IPv4 and IPv6) on one interface, appends every query it receives to a
log ("v4|v6 <source port> <hex bytes>" per line), and after the first query plays one scenario:
crafted datagrams sent to 224.0.0.251 or ff02::fb, port 5353, with a pause between them so that
the browser takes them in order. With --flood it also sends junk and foreign answers at a fixed
rate until it is stopped.

    responder.py --interface cbv1 --scenario complete --log queries.txt --ready ready.txt
"""
import argparse
import os
import select
import signal
import socket
import struct
import sys
import time

PTR, A, TXT, AAAA, SRV, MX = 12, 1, 16, 28, 33, 15
IN, FLUSH = 1, 0x8001
GC = "_googlecast._tcp.local"
FC = "_fcast._tcp.local"


def name(text):
    """Wire form of a dotted name; a label given as bytes inside a tuple is taken verbatim."""
    if isinstance(text, tuple):
        labels = list(text)
    else:
        labels = [l.encode() for l in text.strip(".").split(".")] if text.strip(".") else []
    out = b""
    for l in labels:
        if isinstance(l, str):
            l = l.encode()
        out += bytes([len(l)]) + l
    return out + b"\x00"


def rr(owner, rtype, rdata, ttl=120, klass=IN):
    return name(owner) + struct.pack(">HHIH", rtype, klass, ttl, len(rdata)) + rdata


def ptr(owner, target, ttl=120):
    return rr(owner, PTR, name(target), ttl)


def srv(owner, target, port, ttl=120):
    return rr(owner, SRV, struct.pack(">HHH", 0, 0, port) + name(target), ttl, FLUSH)


def txt(owner, strings, ttl=120):
    data = b"".join(bytes([len(s.encode())]) + s.encode() for s in strings)
    return rr(owner, TXT, data, ttl, FLUSH)


def a(owner, address, ttl=120):
    return rr(owner, A, socket.inet_pton(socket.AF_INET, address), ttl, FLUSH)


def aaaa(owner, address, ttl=120):
    return rr(owner, AAAA, socket.inet_pton(socket.AF_INET6, address), ttl, FLUSH)


def message(answers, additionals=()):
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additionals))
    return header + b"".join(answers) + b"".join(additionals)


def cast(label, host, port, strings, v4=(), v6=(), ttl=120, service=GC):
    """Answer and additional records of one instance, as a responder sends them."""
    inst = f"{label}.{service}"
    answers = [ptr(service, inst, ttl)]
    extra = [srv(inst, host, port, ttl), txt(inst, strings, ttl)]
    extra += [a(host, x) for x in v4] + [aaaa(host, x) for x in v6]
    return answers, extra


def complete(label="TV", host="tv.local", port=8009, fn="TV", ident="abc", v4=("10.77.0.2",),
             v6=(), ttl=120, service=GC):
    ans, extra = cast(label, host, port, [f"id={ident}", f"fn={fn}", "ca=4101"], v4, v6, ttl,
                      service)
    return message(ans, extra)


def crowded(instances=1200, addresses=1900, service=FC):
    """One large answer: many instances on one host that has many A records, names compressed
    as a real responder would (the service name and the host written once, then pointers)."""
    header = struct.pack(">HHHHHH", 0, 0x8400, 0, instances + addresses, 0, 0)
    body = b""
    service_at = host_at = None
    for i in range(instances):
        label = f"i{i}".encode()
        owner_at = len(header) + len(body)
        if service_at is None:
            owner = bytes([len(label)]) + label + name(service)
            service_at = owner_at + 1 + len(label)
        else:
            owner = bytes([len(label)]) + label + struct.pack(">H", 0xC000 | service_at)
        rdata_at = owner_at + len(owner) + 10
        if host_at is None:
            target = name("crowd.local")
            host_at = rdata_at + 6
        else:
            target = struct.pack(">H", 0xC000 | host_at)
        rdata = struct.pack(">HHH", 0, 0, 8000 + i % 1000) + target
        body += owner + struct.pack(">HHIH", SRV, FLUSH, 120, len(rdata)) + rdata
    for i in range(addresses):
        body += struct.pack(">HHHIH", 0xC000 | host_at, A, FLUSH, 120, 4)
        body += bytes([10, 78, i // 250, 1 + i % 250])
    return header + body


CONTROL = complete(label="Control", host="control.local", ident="ctl", fn="Control",
                   v4=("10.77.0.9",))


def fcast_label(label, address):
    """A complete FCast answer for an instance label given as raw bytes."""
    inst = (label, b"_fcast", b"_tcp", b"local")
    host = label.hex() + ".local"
    return message(
        [rr(FC, PTR, name(inst))],
        [rr(inst, SRV, struct.pack(">HHH", 0, 0, 46899) + name(host), 120, FLUSH),
         a(host, address)])


def scenarios():
    """Each scenario: (family, datagram) in the order sent."""
    tv = cast("TV", "tv.local", 8009, ["id=abc", "fn=TV", "ca=5"], ["10.77.0.2"])
    other = cast("Other", "other.local", 8009, ["id=oth", "fn=Other", "ca=5"], ["10.77.0.3"])
    # An A record with five bytes of data, an MX record too short for its fields.
    bad_a = name("tv.local") + struct.pack(">HHIH", A, IN, 120, 5) + b"\x0a\x4d\x00\x02\x00"
    bad_mx = name("mx.local") + struct.pack(">HHIH", MX, IN, 120, 1) + b"\x00"
    host = cast("Host", "host.local", 8009, ["id=host", "fn=Host", "ca=5"])
    # The FCast label holds a space, so the browser sees it as "Living\ Room".
    fc_inst = (b"Living Room", b"_fcast", b"_tcp", b"local")
    fcast = message(
        [rr(FC, PTR, name(fc_inst))],
        [rr(fc_inst, SRV, struct.pack(">HHH", 0, 0, 46899) + name("fcast.local"), 120, FLUSH),
         rr(fc_inst, TXT, b"\x03x=y", 120, FLUSH), a("fcast.local", "10.77.0.2")])
    return {
        "silent": [],
        "complete": [("v4", complete())],
        "repeat": [
            ("v4", complete(fn="First")),
            ("v6", complete(fn="Second", v4=("10.77.0.3",))),
            ("v4", complete(fn="Third", v4=("10.77.0.4",))),
        ],
        "split": [
            ("v4", message(*cast("TV", "tv.local", 8009, ["id=abc", "fn=TV", "ca=5"]))),
            ("v4", message([a("tv.local", "10.77.0.2")])),
            ("v4", CONTROL),
        ],
        "aaaa-only": [
            ("v6", complete(v4=(), v6=("fd77::2",))),
            ("v4", CONTROL),
        ],
        # AAAA only over IPv6 first, as avahi answers by default; the IPv4 answer then lists it.
        "aaaa-first": [
            ("v6", complete(v4=(), v6=("fd77::2",))),
            ("v4", complete()),
            ("v4", CONTROL),
        ],
        "malformed": [
            ("v4", message(tv[0], tv[1] + [bad_a])),
            ("v6", message(other[0], [bad_mx] + other[1])),
            ("v4", CONTROL),
        ],
        "goodbye": [
            ("v4", complete(fn="TV")),
            ("v4", complete(fn="TV", ttl=0)),
        ],
        "reannounce": [
            ("v4", complete(fn="Old")),
            ("v4", complete(fn="Old", ttl=0)),
            ("v4", complete(fn="New", v4=("10.77.0.5",))),
        ],
        "letter-case": [
            ("v4", complete(label="Upper", service="_GoogleCast._tcp.local", ident="up")),
            ("v4", message(host[0], host[1] + [a("HOST.local", "10.77.0.6")])),
            ("v4", CONTROL),
        ],
        "same-id": [
            ("v4", complete(label="One", host="one.local", fn="First", ident="same",
                            v4=("10.77.0.11",))),
            ("v4", complete(label="Two", host="two.local", fn="Second", ident="same",
                            v4=("10.77.0.12",))),
        ],
        "fcast": [("v4", complete(label="Other", ident="gc")), ("v4", fcast)],
        # Labels ending in a full stop and in a backslash: "Room\." and "Desk\\" as presented.
        "fcast-dot": [("v4", fcast_label(b"Room.", "10.77.0.2")),
                      ("v4", fcast_label(b"Desk\\", "10.77.0.3"))],
        # The same large answer again and again (the benchmark sends it every --gap seconds).
        "crowded": [("v4", crowded())] * 250,
        # A small household: three receivers, each answering once per family.
        "few": [(fam, complete(label=f"R{i}", host=f"r{i}.local", ident=f"r{i}", fn=f"R{i}",
                               v4=(f"10.77.0.{20 + i}",), v6=(f"fd77::{20 + i}",)))
                for i in range(3) for fam in ("v4", "v6")],
    }


SCENARIOS = scenarios()


def flood_datagrams():
    """Junk and foreign answers: truncated headers, bad labels, other services, big packets."""
    out = [b"\x00" * 5, b"\xff" * 40, message([ptr("_other._tcp.local", "x._other._tcp.local")])]
    bad_label = bytearray(complete(label="Junk", ident="junk"))
    bad_label[12] = 0x80
    out.append(bytes(bad_label))
    big = [a(f"h{i}.local", "10.1.0.1") for i in range(60)]
    out.append(message(big))
    return out


def open_sockets(ifname):
    index = socket.if_nametoindex(ifname)
    s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s4.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s4.bind(("0.0.0.0", 5353))
    mreqn = socket.inet_aton("224.0.0.251") + socket.inet_aton("0.0.0.0") + struct.pack("@i", index)
    s4.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    s4.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, mreqn)
    s4.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s6.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s6.bind(("::", 5353))
    mreq6 = socket.inet_pton(socket.AF_INET6, "ff02::fb") + struct.pack("@I", index)
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq6)
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
    s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
    return s4, s6, index


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--interface", required=True)
    p.add_argument("--scenario", required=True, choices=sorted(SCENARIOS))
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--gap", type=float, default=0.25, help="seconds between scripted datagrams")
    p.add_argument("--flood", type=int, default=0, help="junk datagrams per second")
    p.add_argument("--lifetime", type=float, default=30.0)
    args = p.parse_args()

    s4, s6, index = open_sockets(args.interface)
    to = {"v4": (s4, ("224.0.0.251", 5353)), "v6": (s6, ("ff02::fb", 5353, 0, index))}
    log = open(args.log, "a", buffering=1)
    with open(args.ready, "w") as f:
        f.write("ready\n")

    script = list(SCENARIOS[args.scenario])
    junk = flood_datagrams()
    end = time.monotonic() + args.lifetime
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        loop(args, s4, s6, to, log, script, junk, end)
    finally:
        if args.flood:
            print(f"flood: sent {loop.sent} datagrams", flush=True)


def loop(args, s4, s6, to, log, script, junk, end):
    next_at = None
    sent_junk = 0
    loop.sent = 0
    flood_start = time.monotonic()
    while time.monotonic() < end:
        timeout = 0.05
        now = time.monotonic()
        if next_at is not None and script:
            timeout = max(0.0, min(timeout, next_at - now))
        if args.flood:
            timeout = 0.0005
        ready, _, _ = select.select([s4, s6], [], [], timeout)
        for s in ready:
            data, peer = s.recvfrom(65536)
            if len(data) >= 4 and (data[2] & 0x80) == 0:
                family = "v4" if s is s4 else "v6"
                log.write(f"{family} {peer[1]} {data.hex()}\n")
                if next_at is None:
                    next_at = time.monotonic() + 0.05
        now = time.monotonic()
        if next_at is not None and script and now >= next_at:
            family, datagram = script.pop(0)
            sock, dest = to[family]
            sock.sendto(datagram, dest)
            next_at = now + args.gap
        if args.flood:
            due = int((now - flood_start) * args.flood)
            while sent_junk < due:
                family = "v4" if sent_junk % 2 == 0 else "v6"
                sock, dest = to[family]
                try:
                    sock.sendto(junk[sent_junk % len(junk)], dest)
                except OSError:
                    pass
                sent_junk += 1
                loop.sent = sent_junk


if __name__ == "__main__":
    sys.exit(main())
