#!/usr/bin/env python3
"""The lab's judge of expectations and its picture's data (lab/lib/timeline.py) on small
made-up runs: the files a run leaves, written here, with a window of exactly 10 s (a burst
every 1.25 s)."""

import math
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

TIMELINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../lab/lib/timeline.py")
T0 = 1000.0
LINES = ["0\tstatic\teth2\tboth\town\t198.51.100.2",
         "1\tstatic\teth3\tboth\town\t198.51.100.18",
         "2\tppp\tppp0\tboth\town\t198.51.100.34",
         "3\tdisabled\teth5\tboth\town\t198.51.100.50"]


def run_lab(faults, requests, expect, stop="scheduled", frames=("90", "90", "0", "0"),
            check=None, starts=(0.0,), trace=(), dns_log=()):
    """Writes a run's files and judges it: (exit status, {expectation: (verdict, figure)},
    the picture's delay labels as {(line, x, text)}).
    check: the preflight's check.json as text, or None for a run without one. starts: when
    the service was started; trace: (time, text) lines beside the bursts; dns_log: the lines
    of line 1's DNS server 1's log."""
    with tempfile.TemporaryDirectory() as run:
        def write(name, rows):
            with open(os.path.join(run, name), "w") as f:
                f.write("".join(r + "\n" for r in rows))
        write("start.time", ["%.6f" % T0])
        write("end.time", ["%.6f" % (T0 + 100)])
        write("lines.tsv", LINES)
        write("link-counts.tsv", ["%d\t%s" % (i, n) for i, n in enumerate(frames)])
        write("faults.log", ["%.6f %s" % (T0 + t, what) for t, what in faults] +
              ["%.6f stop %s" % (T0 + 100, stop)])
        write("driver.log", ["%.6f %s %d %s" % (T0 + t, ifname, good, result)
                             for t, ifname, good, result in requests])
        bursts = [(1.25 * k, "beginning send pack line %d..." % line)
                  for k in range(80) for line in (0, 1)]
        write("trace.log", ["%.6f %s" % (T0 + t, text) for t, text in sorted(bursts + list(trace))])
        write("starts.log", ["%.6f" % (T0 + t) for t in starts])
        os.makedirs(os.path.join(run, "isp1"))
        write(os.path.join("isp1", "dns1.log"), dns_log)
        write("expect.tsv", expect)
        if check is not None:
            write("check.json", [check])
        done = subprocess.run([sys.executable, TIMELINE, run], capture_output=True, text=True)
        # A judge that fails on the way to the picture would still leave its verdicts.
        assert "Traceback" not in done.stderr, done.stderr
        with open(os.path.join(run, "judged.tsv")) as f:
            judged = {r.split("\t")[0]: tuple(r.rstrip("\n").split("\t")[1:]) for r in f}
        return done.returncode, judged, delay_labels(os.path.join(run, "plot-delays.dat"))


def delay_labels(path):
    """The rows "x y text right" that the picture writes its delays from; a label sits just
    under its line's row."""
    with open(path) as f:
        rows = [shlex.split(r) for r in f if not r.startswith("#")]
    return {(math.ceil(float(y)), float(x), text.strip()) for x, y, text, _ in rows}


GOOD0 = (10.1, "eth2", 1, "accepted")
GOOD1 = (10.1, "eth3", 1, "accepted")
CUT_20_TO_50 = [(20, "start cut 1"), (50, "end cut 1")]


class Judge(unittest.TestCase):
    def verdicts(self, faults, requests, expect, **kw):
        _, judged, _ = run_lab(faults, requests, expect, **kw)
        return {name: verdict for name, (verdict, _) in judged.items()}

    def test_detection_and_recovery(self):
        detected = "line 1 (WAN_INTERFACE_2, eth3) detected within 2 windows"
        recovered = "line 1 (WAN_INTERFACE_2, eth3) recovered within 2 windows"
        cases = [
            ("in time", [(30.1, "eth3", 0, "accepted"), (60.1, "eth3", 1, "accepted")],
             "met", "met"),
            ("trouble too late", [(45.1, "eth3", 0, "accepted"), (60.1, "eth3", 1, "accepted")],
             "not met", "met"),
            ("never good again", [(30.1, "eth3", 0, "accepted")], "met", "not met"),
            ("never reported", [], "not met", "not met"),
        ]
        for name, requests, want_detected, want_recovered in cases:
            got = self.verdicts(CUT_20_TO_50, [GOOD0, GOOD1] + requests,
                                ["detected 1 2", "recovered 1 2"])
            self.assertEqual((got[detected], got[recovered]), (want_detected, want_recovered),
                             name)

    def test_outage_shorter_than_a_window_must_go_unseen(self):
        faults = CUT_20_TO_50 + [(70, "start cut 1"), (74, "end cut 1")]
        seen = [(30.1, "eth3", 0, "accepted"), (60.1, "eth3", 1, "accepted")]
        name = "line 1 (WAN_INTERFACE_2, eth3) detected within 2 windows"
        got = self.verdicts(faults, [GOOD0, GOOD1] + seen, ["detected 1 2"])
        self.assertEqual(got[name], "met")
        also_short = seen + [(75.1, "eth3", 0, "accepted"), (85.1, "eth3", 1, "accepted")]
        got = self.verdicts(faults, [GOOD0, GOOD1] + also_short, ["detected 1 2"])
        self.assertEqual(got[name], "not met")

    def test_driver_holding_good(self):
        name = "line 1 (WAN_INTERFACE_2, eth3) held"
        faults = [(10.5, "start refuse 1")] + CUT_20_TO_50
        cases = [
            ("trouble refused", [(30.1, "eth3", 0, "refused")], "met"),
            ("trouble accepted", [(30.1, "eth3", 0, "accepted")], "not met"),
        ]
        for case, requests, want in cases:
            got = self.verdicts(faults, [GOOD0, GOOD1] + requests, ["held 1"])
            self.assertEqual(got[name], want, case)

    def test_untouched_and_silent_lines(self):
        untouched = "line 0 (WAN_INTERFACE_1, eth2) untouched"
        silent = "line 2 (WAN_INTERFACE_3, ppp0) silent"
        cases = [
            ("as expected", [GOOD0], ("0", "90", "0", "0"), "met", "met"),
            ("line 0 went trouble", [GOOD0, (40.1, "eth2", 0, "accepted")],
             ("90", "90", "0", "0"), "not met", "met"),
            ("line 0 went trouble beside another line's outage",
             [GOOD0, GOOD1, (30.1, "eth3", 0, "accepted"), (40.1, "eth2", 0, "accepted")],
             ("90", "90", "0", "0"), "not met", "met"),
            ("no verdict for line 0", [], ("90", "90", "0", "0"), "not met", "met"),
            ("the PPP line sent frames", [GOOD0], ("90", "90", "3", "0"), "met", "not met"),
            ("the PPP line got a verdict", [GOOD0, (10.1, "ppp0", 1, "accepted")],
             ("90", "90", "0", "0"), "met", "not met"),
        ]
        for case, requests, frames, want_untouched, want_silent in cases:
            faults = CUT_20_TO_50 if "outage" in case else []
            got = self.verdicts(faults, requests, ["untouched 0", "silent 2"], frames=frames)
            self.assertEqual((got[untouched], got[silent]), (want_untouched, want_silent), case)

    def test_a_line_whose_probes_leave_by_another_link(self):
        """Line 1 reported trouble at its first window though sound, and nothing more; its
        own link carried no frame."""
        names = {w: "line 1 (WAN_INTERFACE_2, eth3) %s" % w
                 for w in ("unreported", "bypassed", "misreported")}
        early_trouble = (10.1, "eth3", 0, "accepted")
        cases = [
            ("trouble before the cut, nothing during it", [early_trouble],
             ("90", "0", "0", "0"), ("met", "met", "met")),
            ("the cut was reported", [GOOD1, (30.1, "eth3", 0, "accepted")],
             ("90", "90", "0", "0"), ("not met", "not met", "not met")),
            ("no verdict at all", [], ("90", "0", "0", "0"), ("met", "not met", "not met")),
            ("good, then nothing", [GOOD1], ("90", "0", "0", "0"), ("met", "met", "not met")),
        ]
        for case, requests, frames, want in cases:
            got = self.verdicts(CUT_20_TO_50, [GOOD0] + requests,
                                ["unreported 1", "bypassed 1", "misreported 1"], frames=frames)
            self.assertEqual(tuple(got[names[w]] for w in ("unreported", "bypassed",
                                                           "misreported")), want, case)

    def test_preflight_findings(self):
        egress = ('{"severity":"act","code":"route-egress","line":1,"key":"DNS1",'
                  '"text":"queries leave by eth2"}')
        ppp = '{"severity":"info","code":"ppp","line":2,"key":"Wan","text":"PPP"}'
        expect = ["preflight 1 route-egress", "preflight 0 clean", "preflight 1 clean",
                  "preflight 2 clean"]
        cases = [
            ("line 1 misrouted", '{"findings":[%s,%s]}' % (egress, ppp),
             ["met", "met", "not met", "met"]),
            ("no findings", '{"findings":[]}', ["not met", "met", "met", "met"]),
            ("no check.json", None, ["not met"] * 4),
            ("unreadable check.json", "{", ["not met"] * 4),
        ]
        for case, check, want in cases:
            _, judged, _ = run_lab([], [GOOD0, GOOD1], expect, check=check)
            got = [v for v, _ in judged.values()]
            self.assertEqual(got, want, case)

    def test_picture_labels_the_delays_at_the_verdicts(self):
        reported = [(30.1, "eth3", 0, "accepted"), (60.1, "eth3", 1, "accepted")]
        delays = {(1, 30.1, "trouble after 10.1 s"), (1, 60.1, "good 10.1 s after its end")}
        cases = [
            ("the cut reported and over", reported, delays),
            ("and trouble on a line without a fault", reported + [(40.1, "eth2", 0, "accepted")],
             delays | {(0, 40.1, "trouble, no fault on it")}),
            ("the cut never reported", [], {(1, 20.0, "no verdict at the driver for this outage")}),
        ]
        for case, requests, want in cases:
            _, _, labels = run_lab(CUT_20_TO_50, [GOOD0, GOOD1] + requests, [])
            self.assertEqual(labels, want, case)

    def test_exit_status_and_interruption(self):
        requests = [GOOD0, GOOD1, (30.1, "eth3", 0, "accepted"), (60.1, "eth3", 1, "accepted")]
        status, _, _ = run_lab(CUT_20_TO_50, requests, ["detected 1 2", "untouched 0"])
        self.assertEqual(status, 0)
        status, _, _ = run_lab(CUT_20_TO_50, requests, ["detected 1 2", "untouched 1"])
        self.assertEqual(status, 1)
        status, judged, _ = run_lab(CUT_20_TO_50, requests, ["detected 1 2"],
                                 stop="interrupted SIGINT")
        self.assertEqual(status, 1)
        self.assertEqual([v for v, _ in judged.values()], ["not judged"])

    def test_renumbered_line(self):
        name = "line 1 (WAN_INTERFACE_2, eth3) renumbered within 2 windows"

        def loaded(t, address):
            return [(t, "line 1 config..."), (t + 0.001, "in dhcp file, ip = %s" % address)]
        old, new = "198.51.100.18", "198.51.100.19"
        queried = ["Dec 19 06:00:00 dnsmasq[9]: query[A] www.example.com from %s" % new]
        moved = [(30, "start renumber 1")]
        # name | service starts | trace | requests of line 1 | DNS log | verdict
        cases = [
            ("restarted, read, probed, judged", (0.0, 32.0), loaded(0, old) + loaded(32, new),
             [(41.5, "eth3", 1, "accepted")], queried, "met"),
            ("judged too late", (0.0, 32.0), loaded(0, old) + loaded(32, new),
             [(55.0, "eth3", 1, "accepted")], queried, "not met"),
            ("never restarted", (0.0,), loaded(0, old), [], queried, "not met"),
            ("restarted on the old address", (0.0, 32.0), loaded(0, old) + loaded(32, old),
             [(41.5, "eth3", 1, "accepted")], queried, "not met"),
            ("no query from the new address", (0.0, 32.0), loaded(0, old) + loaded(32, new),
             [(41.5, "eth3", 1, "accepted")], [], "not met"),
            ("a verdict of the old address after the change", (0.0, 32.0),
             loaded(0, old) + loaded(32, new),
             [(31.0, "eth3", 1, "accepted"), (41.5, "eth3", 1, "accepted")], queried, "not met"),
            ("restarted once more than moved", (0.0, 32.0, 50.0),
             loaded(0, old) + loaded(32, new) + loaded(50, new),
             [(41.5, "eth3", 1, "accepted")], queried, "not met"),
        ]
        for case, starts, trace, requests, dns_log, want in cases:
            got = self.verdicts(moved, [GOOD0, (10.1, "eth3", 1, "accepted")] + requests,
                                ["renumbered 1 2"], starts=starts, trace=trace, dns_log=dns_log)
            self.assertEqual(got[name], want, case)


if __name__ == "__main__":
    unittest.main()
