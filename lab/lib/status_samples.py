#!/usr/bin/env python3
"""Keeps every status document the service writes during a lab run, so that the run can
be judged on all of its windows, not only the last one.

Usage: status_samples.py STATUS_FILE OUT

Reads STATUS_FILE (the service's status file, through the gateway's /proc root) every
LOOK_EVERY seconds until SIGTERM, and appends each document not seen before to OUT, one
JSON document a line, behind the wall clock at which it was read.
"""

import json
import signal
import sys
import time

LOOK_EVERY = 0.2


def main():
    path, out = sys.argv[1], sys.argv[2]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    last = None
    with open(out, "a", encoding="utf-8") as f:
        while not stopping:
            try:
                with open(path, encoding="utf-8") as status:
                    text = status.read()
                document = json.loads(text)
            except (OSError, ValueError):
                document = None  # not written yet, or the service is between starts
            if document is not None and text != last:
                last = text
                f.write("%.6f %s\n" % (time.time(), json.dumps(document, separators=(",", ":"))))
                f.flush()
            time.sleep(LOOK_EVERY)


if __name__ == "__main__":
    main()
