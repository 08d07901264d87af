#!/usr/bin/env python3
"""The soak's judge (test/soak/analyse.py) on small made-up runs of one simulated hour: the
files a run leaves, written here, with every line bursting each 1.25 s (a 10 s window) and
the clocks matched exactly. Each case is a cut of line 1: when it was scheduled, when its
commands ran, the verdicts the service gave, and how long the service waited for a CPU;
beside it, in every run, a cut of line 2 from 1500 s to 1800 s, reported in time."""

import datetime
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ANALYSE = os.path.join(HERE, "analyse.py")
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab", "lib"))
from facts import (BIND_TEXT, BURST_TEXT, LINE_STATE_GOOD, LINE_STATE_TROUBLE,  # noqa: E402
                   PORT_LOWEST,
                   TICKS_PER_BURST, TICKS_PER_RENEWAL, VERDICT_GOOD_RECORD,
                   VERDICT_TROUBLE_RECORD)

# A line's bursts between two renewals, at the most.
RENEWAL_BURSTS = TICKS_PER_RENEWAL // TICKS_PER_BURST + 1
BASE = 1700000000.0
SPEED = 100
BURST = 1.25
HOURS = 1
IFNAMES = ["eth2", "eth3", "eth4", "eth5"]
OUTAGES = "every outage that held two windows"
CAUSES = "no verdict without a cause"
WINDOWS = "the window length steady"


def stamp(t):
    when = datetime.datetime.fromtimestamp(BASE + t, datetime.timezone.utc)
    return when.strftime("%Y-%m-%d %H:%M:%S.%f")


def waiting(starved, t):
    return max([s for a, b, s in starved if a <= t < b] or [0.0])


def soak(cut, verdicts, starved=(), stretch=False):
    """Writes a run and judges it: (exit status, {check: (passed, text)}, output).
    cut: (scheduled start, scheduled end, start ran (began, returned), end ran (began,
    returned)) of a cut of line 1; verdicts: line 1's (time, good) after its first; starved:
    (from, to, share) spans of simulated time in which the service waited for a CPU that
    share of the time; stretch: the bursts come later by that wait, as the fast clock makes
    them."""
    stop = HOURS * 3600.0
    records, trace = [], []
    bursts = [BURST]
    while bursts[-1] < stop - 2 * BURST:
        share = waiting(starved, bursts[-1]) if stretch else 0.0
        bursts.append(bursts[-1] + BURST / (1 - share))
    for k, t in enumerate(bursts):
        for line in range(4):
            records.append((t, "D " + BURST_TEXT % line))
            trace.append("%.6f %s" % (BASE + t / SPEED, BURST_TEXT % line))
            if k % RENEWAL_BURSTS == 0:
                records.append((t, "D " + BIND_TEXT % (line, PORT_LOWEST + k // RENEWAL_BURSTS)))
    line_verdicts = {line: [(10.5, True)] for line in range(4)}
    line_verdicts[1] += verdicts
    line_verdicts[2] += [(1515.1, False), (1805.1, True)]
    for line, vs in line_verdicts.items():
        for t, good in vs:
            records.append((t, "0 " + (VERDICT_GOOD_RECORD if good else VERDICT_TROUBLE_RECORD)
                            % line))
    records.sort(key=lambda r: r[0])
    (s_at, e_at, s_ran, e_ran) = cut

    def real(t):
        return "%.6f" % (BASE + t / SPEED)

    files = {
        "start.time": ["%.6f" % BASE],
        "service.log": ["%s %s" % (stamp(t), text) for t, text in records],
        "trace.log": trace,
        "driver.log": ["%.6f %s %d accepted" % (BASE + t, IFNAMES[line],
                                                 LINE_STATE_GOOD if good else LINE_STATE_TROUBLE)
                       for line, vs in line_verdicts.items() for t, good in vs],
        "schedule.tsv": ["%.3f\tstart\tcut\t1\t1\tcut" % s_at,
                         "%.3f\tend\tcut\t1\t1\tcut" % e_at,
                         "1500.000\tstart\tcut\t2\t2\tcut", "1800.000\tend\tcut\t2\t2\tcut"],
        "faults.tsv": ["%s\t%s\tstart\tcut\t1\t1" % (real(s_ran[0]), real(s_ran[1])),
                       "%s\t%s\tend\tcut\t1\t1" % (real(e_ran[0]), real(e_ran[1])),
                       "%s\t%s\tstart\tcut\t2\t2" % (real(1500), real(1500.1)),
                       "%s\t%s\tend\tcut\t2\t2" % (real(1800), real(1800.1))],
        "samples.tsv": ["%s\t1\t12\t3600" % real(stop)],
        "cpuwait.tsv": [],
    }
    waited, t = 0.0, 0.0
    while t <= stop:
        step = 0.5
        share = waiting(starved, t)
        files["cpuwait.tsv"].append("%s\t%d" % (real(t), waited * 1e9))
        waited += share * step / SPEED
        t += step
    with tempfile.TemporaryDirectory() as run:
        for name, rows in files.items():
            with open(os.path.join(run, name), "w") as f:
                f.write("".join(r + "\n" for r in rows))
        done = subprocess.run([sys.executable, ANALYSE, run, str(HOURS)], capture_output=True,
                              text=True)
    results = {}
    for row in done.stdout.splitlines():
        m = re.match(r"^(PASS|FAIL): soak: (.*)$", row)
        if m:
            results[m.group(2)] = (m.group(1) == "PASS", m.group(2))
    return done.returncode, results, done.stdout + done.stderr


def result(results, name):
    found = [r for what, r in results.items() if what.startswith(name)]
    assert len(found) == 1, "no single check %r in %s" % (name, list(results))
    return found[0]


# A cut of line 1 scheduled for 600-900 s; its commands as fast as the schedule.
ON_TIME = (600.0, 900.0, (600.0, 600.1), (900.0, 900.1))
# Its start ran only at 885 s (a busy machine): the cut as injected held 15 s, under two
# windows, so no verdict was owed.
LATE_START = (600.0, 900.0, (885.0, 885.1), (900.0, 900.1))
IN_TIME = [(615.1, False), (905.1, True)]
TROUBLE_LATE = [(625.1, False), (905.1, True)]
STRAY = [(2000.1, False), (2010.1, True)]


class Judge(unittest.TestCase):
    def judge(self, check, cases):
        """cases: (name, soak()'s arguments, passes, texts its detail must hold)."""
        for name, args, passes, texts in cases:
            with self.subTest(name):
                _, results, out = soak(**args)
                ok, text = result(results, check)
                self.assertEqual(ok, passes, out)
                for t in texts:
                    self.assertIn(t, text)

    def test_outages_as_injected(self):
        def run(cut, verdicts, starved=()):
            return {"cut": cut, "verdicts": verdicts, "starved": starved}
        self.judge(OUTAGES, [
            ("in time", run(ON_TIME, IN_TIME), True, ()),
            ("trouble late", run(ON_TIME, TROUBLE_LATE), False,
             ("fault 1 (cut, line 1)", "start scheduled at 600.0 s, its command ran "
              "600.0-600.1 s", "trouble at 625.1 s, 2.50 windows after 600.1 s",
              "see service.log")),
            ("trouble late, service starved meanwhile",
             run(ON_TIME, TROUBLE_LATE, ((600, 650, 0.6),)), True, ()),
            ("trouble late, service starved elsewhere",
             run(ON_TIME, TROUBLE_LATE, ((1000, 1100, 0.6),)), False, ("fault 1",)),
            ("recovery late", run(ON_TIME, [(615.1, False), (940.1, True)]), False,
             ("trouble reported at 615.1 s, but no good within two windows of 900.1 s",
              "good at 940.1 s")),
            ("outage under two windows as injected, no verdict", run(LATE_START, []), True,
             ()),
            ("outage under two windows as injected, reported",
             run(LATE_START, [(895.1, False), (905.1, True)]), True, ()),
            ("not reported at all", run(ON_TIME, []), False,
             ("no trouble within two windows", "no verdict after it")),
            ("starved all along", run(ON_TIME, TROUBLE_LATE, ((0, 3600, 0.6),)), False,
             ("TOO STARVED TO JUDGE", "2 of 2 outages")),
        ])

    def test_verdicts_without_a_cause(self):
        def run(verdicts, starved=()):
            return {"cut": ON_TIME, "verdicts": verdicts, "starved": starved}
        self.judge(CAUSES, [
            ("none", run(IN_TIME), True, ()),
            ("a trouble and its good, unexplained", run(IN_TIME + STRAY), False,
             ("line 1 trouble at 2000.1 s", "line 1 good at 2010.1 s",
              "last: fault 1 (cut): cut end ran 900.0-900.1 s")),
            ("a trouble and its good while the service starved",
             run(IN_TIME + STRAY, ((1985, 2001, 0.6),)), True, ()),
        ])

    def test_window_length(self):
        def run(starved):
            return {"cut": ON_TIME, "verdicts": IN_TIME, "starved": starved, "stretch": True}
        self.judge(WINDOWS, [
            ("steady", run(()), True, ("10.00 s and 10.00 s",)),
            # The last quarter's windows stretched by a wait that the service's own count
            # shows: judged less that wait, they are as long as the first quarter's.
            ("stretched by a wait, not starved", run(((2700, 3600, 0.24),)), True,
             ("10.00 s and 10.00 s",)),
            ("last quarter starved", run(((2600, 3600, 0.6),)), False,
             ("TOO STARVED TO JUDGE", "windows of the first and the last quarter")),
        ])


if __name__ == "__main__":
    unittest.main()
