#!/usr/bin/env python3
"""Stray datagrams: a stranger's stream at a line's probe port, until SIGTERM.

Usage: strays.py SERVICE_PID LINE_ADDRESS PER_SECOND READY_FILE

Runs in the line's ISP namespace and sends small junk datagrams, PER_SECOND a second of
real time, to the port on LINE_ADDRESS where the service's probe socket is bound, as
/proc/SERVICE_PID/net/udp shows it; the port is looked up again every 20 ms, since the
service renews its sockets. Makes READY_FILE once the first datagram is sent, so that the
stream's start is not counted before the interpreter is up (a short stream could otherwise
end before it began). On SIGTERM prints how many datagrams it sent.
"""

import signal
import socket
import struct
import sys
import time

LOOK_UP_EVERY = 0.02
JUNK = b"stray datagram, not DNS"


def bound_port(pid, address):
    """The local port of the UDP socket bound to address, or None."""
    wanted = struct.unpack("<I", socket.inet_aton(address))[0]
    try:
        with open("/proc/%d/net/udp" % pid, encoding="ascii") as f:
            next(f)
            for row in f:
                local = row.split()[1]
                addr, port = local.split(":")
                if int(addr, 16) == wanted:
                    return int(port, 16)
    except (OSError, StopIteration, ValueError):
        pass
    return None


def main():
    pid, address, rate, ready = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    gap = 1.0 / rate
    sent = 0
    port = None
    looked_up = 0.0
    due = time.monotonic()
    while not stopping:
        now = time.monotonic()
        if now - looked_up >= LOOK_UP_EVERY:
            port = bound_port(pid, address)
            looked_up = now
        if port is not None:
            try:
                sock.sendto(JUNK, (address, port))
                sent += 1
                if sent == 1:
                    open(ready, "w", encoding="ascii").close()
            except OSError:
                pass  # an unreachable port answered with ICMP: the next one goes on
        due += gap
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        else:
            due = time.monotonic()  # behind: no catching up in a burst
    print(sent)


if __name__ == "__main__":
    main()
