#!/usr/bin/env python3
"""The lab's judge of expectations and its picture's data (lab/lib/timeline.py) on small
made-up runs: the files a run leaves, written here, with a window of exactly 10 s (a burst
every 1.25 s)."""

import json
import math
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

TIMELINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../lab/lib/timeline.py")
sys.path.insert(0, os.path.dirname(TIMELINE))
from facts import BURST_TEXT, LINE_STATE_GOOD, LINE_STATE_TROUBLE  # noqa: E402  the service's
T0 = 1000.0
LINES = ["0\tstatic\teth2\tboth\town\t198.51.100.2",
         "1\tstatic\teth3\tboth\town\t198.51.100.18",
         "2\tppp\tppp0\tboth\town\t198.51.100.34",
         "3\tdisabled\teth5\tboth\town\t198.51.100.50"]


def run_lab(faults, requests, expect, stop="scheduled", frames=("90", "90", "0", "0"),
            check=None, starts=(0.0,), trace=(), dns_log=(), status=(), probes=(),
            wire_probe=("1 40 40 2950 3000 3050",)):
    """Writes a run's files and judges it (a request's state 1 good, 0 trouble): (exit status, {expectation: (verdict, figure)},
    the picture's delay labels as {(line, x, text)}).
    check: the preflight's check.json as text, or None for a run without one. starts: when
    the service was started; trace: (time, text) lines beside the bursts; dns_log: the lines
    of line 1's DNS server 1's log. status: (time, verdict, queries, replies, rtt_mean_ms)
    of line 1 in each status document the run kept; probes: (start, end, verdict of line 1)
    for each linedetect-check --probe; wire_probe: the lab's own queries' rows (line, asked,
    answered, round trip min, median, max in ms), by default line 1's path at 3 s."""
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
        write("driver.log", ["%.6f %s %d %s" % (T0 + t, ifname,
                                                LINE_STATE_GOOD if good else LINE_STATE_TROUBLE,
                                                result)
                             for t, ifname, good, result in requests])
        bursts = [(1.25 * k, BURST_TEXT % line)
                  for k in range(80) for line in (0, 1)]
        write("trace.log", ["%.6f %s" % (T0 + t, text) for t, text in sorted(bursts + list(trace))])
        write("starts.log", ["%.6f" % (T0 + t) for t in starts])
        os.makedirs(os.path.join(run, "isp1"))
        write(os.path.join("isp1", "dns1.log"), dns_log)
        write("expect.tsv", expect)
        if check is not None:
            write("check.json", [check])
        write("status-samples.jsonl", ["%.6f %s" % (T0 + row[0], json.dumps(status_document(*row)))
                                       for row in status])
        write("wire-probe.tsv", list(wire_probe))
        write("probes.log", ["%.6f %s %d" % (T0 + t, what, n + 1)
                             for n, (start, end, _) in enumerate(probes)
                             for t, what in ((start, "start"), (end, "end"))])
        for n, (_, _, verdict) in enumerate(probes):
            write("probe-%d.json" % (n + 1),
                  [json.dumps({"lines": [{"line": 1, "probe_verdict": verdict}]})])
        done = subprocess.run([sys.executable, TIMELINE, run], capture_output=True, text=True)
        # A judge that fails on the way to the picture would still leave its verdicts.
        assert "Traceback" not in done.stderr, done.stderr
        with open(os.path.join(run, "judged.tsv")) as f:
            judged = {r.split("\t")[0]: tuple(r.rstrip("\n").split("\t")[1:]) for r in f}
        return done.returncode, judged, delay_labels(os.path.join(run, "plot-delays.dat"))


def status_document(t, verdict, queries, replies, rtt):
    """A status document whose line 1 closed a window of QUERIES with REPLIES, one server."""
    server = {"server": "203.0.113.17", "queries": queries, "replies": replies,
              "rtt_min_ms": rtt, "rtt_mean_ms": rtt, "rtt_max_ms": rtt}
    return {"version": 1, "written_ms": int(t * 1000), "lines": [
        {"line": 1, "verdict": verdict,
         "window": {"queries": queries, "replies": replies, "strays": 0, "per_server": [server]}}]}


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

    def test_quality_from_the_status(self):
        """Loss, round trip and verdicts judged on every window the status showed, each
        window once however often it was written."""
        def windows(*replies, verdict=None, rtt=3000.0):
            return [(10.2 + 10 * k, verdict or ("good" if r else "trouble"), 32, r,
                     rtt if r else None) for k, r in enumerate(replies)]
        loss = "line 1 (WAN_INTERFACE_2, eth3) loss 60 to 90 %"
        rtt = "line 1 (WAN_INTERFACE_2, eth3) round-trip 2500 to 3500 ms"
        consistent = "line 1 (WAN_INTERFACE_2, eth3) consistent"
        expect = ["loss 1 60 90", "round-trip 1 2500 3500", "consistent 1"]
        # name | status documents | loss, round trip, consistent
        cases = [
            ("a quarter answered", windows(8, 8, 8, 8), ("met", "met", "met")),
            ("each window written twice, 2 s apart",
             sorted(windows(8, 8, 8, 8) + [(t + 2, *rest) for t, *rest in windows(8, 8, 8, 8)]),
             ("met", "met", "met")),
            ("hardly a reply", windows(1, 0, 1, 1), ("not met", "met", "met")),
            ("replies too quick", windows(8, 8, 8, 8, rtt=700.0), ("met", "not met", "met")),
            ("a window without a reply held good", windows(8, 0, 8, 8, verdict="good"),
             ("met", "met", "not met")),
            ("no status at all", [], ("not met", "not met", "not met")),
        ]
        for case, status, want in cases:
            got = self.verdicts([], [GOOD0, GOOD1], expect, status=status)
            self.assertEqual((got[loss], got[rtt], got[consistent]), want, case)
        twice = sorted(windows(8, 8, 8, 8) + [(t + 2, *rest) for t, *rest in windows(8, 8, 8, 8)])
        _, judged, _ = run_lab([], [GOOD0, GOOD1], expect, status=twice)
        self.assertIn("showed 4 windows: 128 queries, 32 replies", judged[loss][1])

    def test_probe_against_the_service(self):
        name = "line 1 (WAN_INTERFACE_2, eth3) probe-agrees"
        flapped = [GOOD0, GOOD1, (30.1, "eth3", 0, "accepted"), (40.1, "eth3", 1, "accepted")]
        # name | requests | probes (start, end, verdict) | verdict
        cases = [
            ("both good", [GOOD0, GOOD1], [(15, 25, "good")], "met"),
            ("probe says trouble, service good", [GOOD0, GOOD1], [(15, 25, "trouble")], "not met"),
            ("the service changed while the probe ran", flapped, [(25, 35, "trouble")], "met"),
            ("no probe ran", [GOOD0, GOOD1], [], "not met"),
        ]
        for case, requests, probes, want in cases:
            got = self.verdicts([], requests, ["probe-agrees 1"], probes=probes)
            self.assertEqual(got[name], want, case)


if __name__ == "__main__":
    unittest.main()
