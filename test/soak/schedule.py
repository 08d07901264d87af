#!/usr/bin/env python3
"""The soak's faults: a schedule drawn from a seed, the same for the same seed and length.

Usage: schedule.py SEED HOURS [--kinds KIND,...]

Prints one step a line, in order of time: "SECONDS<TAB>start|end<TAB>STEP<TAB>LINE<TAB>ID<TAB>
KIND", SECONDS of simulated time from the service's start, ID the fault's number, KIND the
fault's kind below, STEP one of its steps. A fault of the soak is made of the lab's faults
(lab/lib/faults.sh) and the soak's stray datagrams:

  cut             the line's link is cut
  dns-down        every DNS server of the line stops
  refused-cut     the driver refuses the line's requests while its link is cut
  stray           a stream of stray datagrams at the line's probe port, nothing else
  stray-dns-down  a stream of stray datagrams while the line's DNS servers stop and come back

Each line has its own faults, one at a time, with quiet time between them; faults of
different lines overlap freely, since the lines share the service's one clock.
"""

import argparse
import random

KINDS = ["cut", "dns-down", "refused-cut", "stray", "stray-dns-down"]
LINES = 4
# Long enough for the first verdicts, and for every fault to be seen and its end too: an
# evaluation window is about 10.5 s, a fault is reported within two of them.
WARM_UP = 120.0
SHORTEST = {"stray": 30.0, "stray-dns-down": 180.0}
SHORTEST_FAULT = 45.0
LONGEST_FAULT = 600.0
SHORTEST_GAP = 45.0
LONGEST_GAP = 900.0


def steps_of(kind, line, ident, start, length):
    """The lab steps of one soak fault, as (seconds, start|end, lab fault)."""
    end = start + length
    if kind == "refused-cut":
        # Refusal first and last, so that the trouble verdict meets it and the good one not.
        return [(start, "start", "refuse"), (start, "start", "cut"),
                (end, "end", "refuse"), (end, "end", "cut")]
    if kind == "stray-dns-down":
        quarter = length / 4
        return [(start, "start", "stray"), (start + quarter, "start", "dns-down"),
                (end - quarter, "end", "dns-down"), (end, "end", "stray")]
    return [(start, "start", kind), (end, "end", kind)]


def schedule(seed, hours, kinds):
    rng = random.Random(seed)
    steps = []
    ident = 0
    stop = hours * 3600.0
    for line in range(LINES):
        at = WARM_UP + rng.uniform(0, SHORTEST_GAP)
        while True:
            kind = rng.choice(kinds)
            length = rng.uniform(SHORTEST.get(kind, SHORTEST_FAULT), LONGEST_FAULT)
            # The end must be seen before the run stops.
            if at + length + SHORTEST_GAP > stop:
                break
            ident += 1
            for when, what, fault in steps_of(kind, line, ident, at, length):
                steps.append((when, what, fault, line, ident, kind))
            at += length + rng.uniform(SHORTEST_GAP, LONGEST_GAP)
    steps.sort(key=lambda s: (s[0], s[4]))
    return steps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("seed", type=int)
    parser.add_argument("hours", type=float)
    parser.add_argument("--kinds", default=",".join(KINDS))
    args = parser.parse_args()
    kinds = args.kinds.split(",")
    for kind in kinds:
        if kind not in KINDS:
            parser.error("unknown fault kind %s" % kind)
    for when, what, fault, line, ident, kind in schedule(args.seed, args.hours, kinds):
        print("%.3f\t%s\t%s\t%d\t%d\t%s" % (when, what, fault, line, ident, kind))


if __name__ == "__main__":
    main()
