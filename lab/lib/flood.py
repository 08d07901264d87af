#!/usr/bin/env python3
"""A flood: junk datagrams as fast as one sender goes, at the port where the service's
probe socket on LINE_ADDRESS is bound, until SIGTERM; from a stranger, or with SERVER from
that address and port 53, as a reflection through the line's own DNS server looks.

Usage: flood.py SERVICE_PID LINE_ADDRESS COUNT_FILE [SERVER]

Runs in the line's ISP namespace. The port is the one /proc/SERVICE_PID/net/udp shows bound
to LINE_ADDRESS (the queries' source port, as any sender on the line's path sees it on the
wire), looked up again every 20 ms since the service renews its sockets. On SIGTERM writes
"SENT SECONDS" to COUNT_FILE. The server's address and port are taken by a raw socket
(the server itself holds them), which writes the IP and UDP headers itself.
"""

import signal
import socket
import struct
import sys
import time

LOOK_UP_EVERY = 0.02
CHECK_CLOCK_EVERY = 256  # datagrams between looks at the clock
JUNK = b"stray datagram, not DNS"


def bound_port(pid, address):
    """The local port of the UDP socket bound to address, or None."""
    wanted = "%08X:" % struct.unpack("<I", socket.inet_aton(address))[0]
    try:
        with open("/proc/%d/net/udp" % pid, encoding="ascii") as f:
            next(f)
            for row in f:
                local = row.split()[1]
                if local.startswith(wanted):
                    return int(local[9:], 16)
    except OSError:
        pass
    return None


def from_server(server, address, port):
    """An IPv4 datagram from SERVER:53 to ADDRESS:PORT carrying the junk. The kernel fills
    in the IP checksum and id; a UDP checksum of 0 means none, as IPv4 allows."""
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + 8 + len(JUNK), 0, 0, 64,
                     socket.IPPROTO_UDP, 0, socket.inet_aton(server), socket.inet_aton(address))
    return ip + struct.pack(">HHHH", 53, port, 8 + len(JUNK), 0) + JUNK


def main():
    pid, address, count_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = sys.argv[4] if len(sys.argv) > 4 else None
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    if server:
        sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setblocking(False)
    datagram = JUNK
    sent = 0
    start = time.monotonic()
    looked_up = 0.0
    target = None
    while not stopping:
        now = time.monotonic()
        if now - looked_up >= LOOK_UP_EVERY:
            port = bound_port(pid, address)
            target = (address, port) if port else None
            if target and server:
                datagram, target = from_server(server, address, port), (address, 0)
            looked_up = now
        if target is None:
            time.sleep(LOOK_UP_EVERY)
            continue
        for _ in range(CHECK_CLOCK_EVERY):
            try:
                sock.sendto(datagram, target)
                sent += 1
            except OSError:
                pass  # a full send queue, or an ICMP answer to an earlier one
    with open(count_file, "w", encoding="ascii") as f:
        f.write("%d %.3f\n" % (sent, time.monotonic() - start))


if __name__ == "__main__":
    main()
