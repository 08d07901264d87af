#!/usr/bin/env python3
"""What an impaired line's path does, as the lab measures it before the service starts:
DNS queries with an id each, from the line's address to its DNS server, and the round trip
of every reply that comes back.

Usage: wire_probe.py COUNT SPACING WAIT LINE:ADDRESS:SERVER...

Runs in the gateway's namespace. Sends COUNT queries per line, SPACING seconds apart (the
lines side by side), then waits WAIT seconds for the last replies. Prints one row per line:
LINE SENT ANSWERED MIN MEDIAN MAX (round trips in ms, "-" without replies).
"""

import select
import socket
import statistics
import struct
import sys
import time

NAME = b"\x04wire\x03lab\x07example\x00"  # the lab's own name, not the service's


def query(qid):
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + NAME + struct.pack(">HH", 1, 1)


def main():
    count, spacing, wait = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    lines = []
    for arg in sys.argv[4:]:
        line, address, server = arg.split(":")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, 0))
        lines.append({"line": line, "sock": sock, "server": (server, 53), "sent": {}, "rtt": []})
    by_fd = {l["sock"].fileno(): l for l in lines}
    next_send, sent = time.monotonic(), 0
    deadline = None
    while True:
        now = time.monotonic()
        if sent < count and now >= next_send:
            for l in lines:
                qid = 0x1000 + sent
                l["sent"][qid] = now
                l["sock"].sendto(query(qid), l["server"])
            sent += 1
            next_send += spacing
            if sent == count:
                deadline = now + wait
        if deadline is not None and now >= deadline:
            break
        until = next_send if sent < count else deadline
        ready, _, _ = select.select(list(by_fd), [], [], max(0.0, until - now))
        for fd in ready:
            l = by_fd[fd]
            data, peer = l["sock"].recvfrom(512)
            if peer != l["server"] or len(data) < 12:
                continue
            qid = struct.unpack(">H", data[:2])[0]
            asked = l["sent"].pop(qid, None)
            if asked is not None:
                l["rtt"].append((time.monotonic() - asked) * 1000)
    for l in lines:
        r = sorted(l["rtt"])
        figures = ["%.0f" % x for x in (r[0], statistics.median(r), r[-1])] if r else ["-"] * 3
        print(l["line"], count, len(r), *figures)


if __name__ == "__main__":
    main()
