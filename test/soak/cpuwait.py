#!/usr/bin/env python3
"""How long the service has waited for a CPU: its scheduling delay as the kernel counts it.

Usage: cpuwait.py SERVICE_PID OUT_FILE

Until the service ends (or SIGTERM), every 10 ms of real time appends to OUT_FILE
"REAL_TIME<TAB>WAIT_NS": the wall clock when read, and the second field of
/proc/SERVICE_PID/schedstat, the nanoseconds the process has spent runnable on a run queue
but not running. Under the soak's fast clock each millisecond of that wait is a tenth of a
second of the service's time in which it could neither tick nor read; analyse.py turns the
samples into a share per window. Samples go out in blocks, so that this reader costs the
machine little; a sample taken late only widens the span it covers.
"""

import signal
import sys
import time

EVERY = 0.01
FLUSH_EVERY = 100


def main():
    pid, out = int(sys.argv[1]), sys.argv[2]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    path = "/proc/%d/schedstat" % pid
    pending = []
    with open(out, "a", encoding="ascii") as f:
        while not stopping:
            try:
                with open(path, encoding="ascii") as stat:
                    wait = stat.read().split()[1]
            except (OSError, IndexError):
                break  # the service has ended
            pending.append("%.6f\t%s\n" % (time.time(), wait))
            if len(pending) >= FLUSH_EVERY:
                f.writelines(pending)
                f.flush()
                pending = []
            time.sleep(EVERY)
        f.writelines(pending)


if __name__ == "__main__":
    main()
