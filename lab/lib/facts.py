"""The facts of the design as the service's own code defines them (its schedule, port cycle,
query name and ids, driver states and verdict texts), for the scripts beside it: what the
built query_facts (test/support/query_facts.cpp) prints, one KEY=VALUE a line.

The program is named by QUERY_FACTS; lab/run, test/soak/run and bench/run build it with the
service and set it, ctest sets it for the tests. Numbers come as ints, the rest as text.
"""

import os
import re
import subprocess


def parse(text):
    facts = {}
    for row in text.splitlines():
        key, sep, value = row.partition("=")
        if sep:
            facts[key] = int(value) if re.fullmatch(r"-?\d+", value) else value
    return facts


def load():
    program = os.environ.get("QUERY_FACTS", "")
    if not os.access(program, os.X_OK):
        raise SystemExit("facts: QUERY_FACTS names no built query_facts (%r); lab/run, "
                         "test/soak/run, bench/run and ctest set it" % program)
    return parse(subprocess.run([program], check=True, capture_output=True, text=True).stdout)


def pattern(text):
    """A regular expression for a text of the service with "%d" standing for a number (its
    group), the whole line."""
    return re.compile("^%s$" % re.escape(text).replace("%d", r"(\d+)"))


FACTS = load()
LINE_COUNT = FACTS["LINE_COUNT"]
TICK_S = FACTS["TICK_US"] / 1e6
TICKS_PER_BURST = FACTS["TICKS_PER_BURST"]
BURSTS_PER_WINDOW = FACTS["BURSTS_PER_WINDOW"]
TICKS_PER_RENEWAL = FACTS["TICKS_PER_RENEWAL"]
WINDOW_TICKS = FACTS["WINDOW_TICKS"]
PORT_LOWEST = FACTS["PORT_LOWEST"]
PORT_HIGHEST = FACTS["PORT_HIGHEST"]
BURST_GAP_S = FACTS["BURST_GAP_US"] / 1e6
PROBE_HOST_NAME = FACTS["PROBE_HOST_NAME"]
QUERY_IDS = [int(i, 16) for i in FACTS["QUERY_IDS"].split()]
LINE_STATE_GOOD = FACTS["LINE_STATE_GOOD"]
LINE_STATE_TROUBLE = FACTS["LINE_STATE_TROUBLE"]
VERDICT_GOOD_TEXT = FACTS["VERDICT_GOOD_TEXT"]
VERDICT_TROUBLE_TEXT = FACTS["VERDICT_TROUBLE_TEXT"]
VERDICT_GOOD_RECORD = FACTS["VERDICT_GOOD_RECORD"]
VERDICT_TROUBLE_RECORD = FACTS["VERDICT_TROUBLE_RECORD"]
DRIVER_MISSING_TEXT = FACTS["DRIVER_MISSING_TEXT"]
DRIVER_REFUSED_TEXT = FACTS["DRIVER_REFUSED_TEXT"]
QUERIES_PER_BURST_TWO_SERVERS = FACTS["QUERIES_PER_BURST_TWO_SERVERS"]
QUERIES_PER_BURST_ONE_SERVER = FACTS["QUERIES_PER_BURST_ONE_SERVER"]
BURST_TEXT = FACTS["BURST_TEXT"]
STRAY_TEXT = FACTS["STRAY_TEXT"]
REPLY_TEXT = FACTS["REPLY_TEXT"]
BIND_TEXT = FACTS["BIND_TEXT"]
