#!/usr/bin/env python3
"""What the service did in a soak run, in simulated time, against the faults it met.

Usage: analyse.py RUN_DIR HOURS

Reads the run's files (written by test/soak/run and lab/lib/gateway.sh): service.log (the
log library's records, stamped with the service's simulated clock), driver.log (requests at
the driver stand-in, simulated clock too), trace.log (the console lines, stamped with the
real clock as they came), schedule.tsv, faults.tsv, samples.tsv and cpuwait.tsv (real
clock), and strays-sent.txt. Prints a line per simulated hour, the totals, then PASS or FAIL
per check. Exit status 0 when every check passed.

What is judged is what was injected: a fault's step counts from the moment its command
began to the moment it returned (faults.tsv), not from the moment the schedule named,
which a loaded machine can let pass long before the command runs. An outage is owed a
trouble verdict only when it surely held for two of the line's windows, from the return of
its start to the beginning of its end.

Starvation: the service's own scheduling delay (cpuwait.tsv, from the kernel's per-process
count) gives any span the share of its real time in which the service was ready to run but
had no CPU. Under the fast clock each millisecond of it is 100 ms in which the service can
neither tick nor read. A case whose span was starved past STARVED is shown and left out of
the timing checks: an outage, over the windows from its start (or end) until its verdict
was due; a verdict with no fault behind it, over the two windows before it; a window, over
itself, for the window's length. A timing check with fewer than MIN_JUDGED of its cases left
to judge fails as too starved to judge, rather than pass on what is left.

Real and simulated clocks: libfaketime starts the service's clock at the real time of its
start and runs it SPEED times as fast, so fake = start + SPEED * (real - start). The start
is found from the burst lines, each seen on both clocks: the real stamp comes a little
after the line was written, so the pair that gives the earliest start is the closest.
"""

import bisect
import calendar
import collections
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab", "lib"))
from run_files import read_rows as rows  # noqa: E402  the lab's reader of a run's files
from facts import (BIND_TEXT, BURST_TEXT, BURSTS_PER_WINDOW, DRIVER_MISSING_TEXT,  # noqa: E402
                   DRIVER_REFUSED_TEXT, LINE_STATE_GOOD, PORT_HIGHEST, PORT_LOWEST, REPLY_TEXT,
                   STRAY_TEXT, TICKS_PER_BURST, TICKS_PER_RENEWAL, VERDICT_GOOD_RECORD,
                   VERDICT_TROUBLE_RECORD, pattern)

SPEED = 100
CALIBRATION_PAIRS = 20000
IFNAMES = ["eth2", "eth3", "eth4", "eth5"]
OUTAGE_FAULTS = ("cut", "dns-down")
DUE_WINDOWS = 2
# A span is starved when the service waited for a CPU over this share of its real time (a
# quarter of a window is two and a half seconds of a ten-second one); a timing check needs
# at least this share of its cases unstarved to judge the run at all.
STARVED = 0.25
MIN_JUDGED = 0.5
# Other work on the machine stretches the windows beyond the service's own waits too (by a
# quarter for a simulated hour while builds ran beside it), so the window is judged over
# quarters of the run, each window's length less the time the service waited for a CPU in
# it. The last quarter's median window may differ this much from the first quarter's, a
# single window be up to this many times that (a clock stopped by a stream of stray
# datagrams stretches one by the stream's minutes). A stray datagram may be refused this
# long (simulated) after its stream was stopped.
WINDOW_DRIFT = 0.25
WINDOW_LONGEST = 5
STRAY_TAIL = 1.0
RECORD = re.compile(r"^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) (\S) (.*)$")
BURST = pattern(BURST_TEXT)
BIND = pattern(BIND_TEXT)
REPLY = pattern(REPLY_TEXT)
# The verdicts' records in the service's own words: the soak's resource file gives them no
# text of its own (test/soak/run).
GOOD = pattern(VERDICT_GOOD_RECORD)
TROUBLE = pattern(VERDICT_TROUBLE_RECORD)


def record_time(m):
    whole = calendar.timegm(tuple(int(m.group(i)) for i in range(1, 7)))
    return whole + int(m.group(7)) / 1e6


class Run:
    def __init__(self, path, hours):
        self.path = path
        self.hours = hours
        self.base = float(rows(os.path.join(path, "start.time"))[0])
        self.bursts = [[] for _ in IFNAMES]  # simulated times, per line
        self.binds = [[] for _ in IFNAMES]  # (time, port, bursts so far)
        self.verdicts = [[] for _ in IFNAMES]  # [time, good, refused]
        self.refusals = []  # stray datagrams refused
        self.replies = 0
        self.device_lost = []
        self.read_records()
        self.calibrate()
        self.read_driver()
        self.read_faults()
        self.samples = [(self.sim(float(r[0]) - self.base), int(r[1]), int(r[2]), int(r[3]))
                        for r in (row.split("\t") for row in rows(self.file("samples.tsv")))]
        self.strays_sent = sum(int(n) for n in rows(self.file("strays-sent.txt")))
        self.read_cpuwait()
        self.read_windows()

    def file(self, name):
        return os.path.join(self.path, name)

    # --- the clocks ----------------------------------------------------------------------

    def read_records(self):
        """The log records, times as simulated seconds after the real start of the run."""
        self.burst_records = []
        last_verdict = None
        with open(self.file("service.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = RECORD.match(line.rstrip("\n"))
                if not m:
                    continue
                t = record_time(m) - self.base
                kind, text = m.group(8), m.group(9)
                if kind == "D":
                    self.debug_record(t, text)
                elif GOOD.match(text) or TROUBLE.match(text):
                    good = GOOD.match(text)
                    line_no = int((good or TROUBLE.match(text)).group(1))
                    last_verdict = [t, bool(good), False]
                    self.verdicts[line_no].append(last_verdict)
                elif text == DRIVER_REFUSED_TEXT and last_verdict:
                    last_verdict[2] = True
                elif text == DRIVER_MISSING_TEXT:
                    self.device_lost.append(t)

    def debug_record(self, t, text):
        m = BURST.match(text)
        if m:
            line = int(m.group(1))
            self.bursts[line].append(t)
            self.burst_records.append(t)
            return
        m = BIND.match(text)
        if m:
            line = int(m.group(1))
            self.binds[line].append((t, int(m.group(2)), len(self.bursts[line])))
        elif text == STRAY_TEXT:
            self.refusals.append(t)
        elif REPLY.match(text):
            self.replies += 1

    def calibrate(self):
        seen = []
        with open(self.file("trace.log"), encoding="utf-8", errors="replace") as f:
            for row in f:
                stamp, _, text = row.rstrip("\n").partition(" ")
                if BURST.match(text):
                    seen.append(float(stamp) - self.base)
                    if len(seen) == CALIBRATION_PAIRS:
                        break
        pairs = list(zip(seen, self.burst_records))
        if not pairs:
            raise SystemExit("soak: no burst seen on both clocks: the service did not probe")
        # fake = start + SPEED (real - start), so start = (SPEED real - fake) / (SPEED - 1).
        starts = [(SPEED * real - fake) / (SPEED - 1) for real, fake in pairs]
        self.start = min(starts)
        self.clock_spread = SPEED * (statistics.median(starts) - self.start)

    def sim(self, real):
        """A real time (seconds after the run's start) on the service's clock."""
        return self.start + SPEED * (real - self.start)

    def real(self, sim):
        return self.start + (sim - self.start) / SPEED

    # --- what reached the driver, and the faults ---------------------------------------

    def read_driver(self):
        self.requests = [[] for _ in IFNAMES]
        for row in rows(self.file("driver.log")):
            stamp, ifname, state, answer = row.split()
            if ifname in IFNAMES:
                self.requests[IFNAMES.index(ifname)].append(
                    (float(stamp) - self.base, int(state) == LINE_STATE_GOOD, answer == "refused"))

    def read_faults(self):
        """Each fault's steps: {lab fault: {start|end: (began, returned)}}, simulated, and
        when the schedule named them, in "scheduled"."""
        kinds, scheduled = {}, {}
        for row in rows(self.file("schedule.tsv")):
            f = row.split("\t")
            kinds[int(f[4])] = f[5]
            scheduled[(int(f[4]), f[2], f[1])] = float(f[0])
        faults = {}
        for row in rows(self.file("faults.tsv")):
            before, after, what, fault, line, ident = row.split("\t")
            ident = int(ident)
            entry = faults.setdefault(ident, {"id": ident, "kind": kinds[ident],
                                              "line": int(line), "scheduled": {}})
            entry.setdefault(fault, {})[what] = (self.sim(float(before) - self.base),
                                                 self.sim(float(after) - self.base))
            entry["scheduled"][(fault, what)] = scheduled[(ident, fault, what)]
        self.faults = sorted(faults.values(), key=lambda f: f["id"])

    # --- the service's own wait for a CPU ------------------------------------------------

    def read_cpuwait(self):
        """The samples of the service's scheduling delay: real times after the run's start,
        and the seconds it had waited by then."""
        self.wait_at, self.waited = [], []
        for row in rows(self.file("cpuwait.tsv")):
            t, ns = row.split("\t")
            self.wait_at.append(float(t) - self.base)
            self.waited.append(int(ns) / 1e9)

    def waited_by(self, real):
        i = bisect.bisect_left(self.wait_at, real)
        if i == 0:
            return self.waited[0] if real == self.wait_at[0] else None
        if i == len(self.wait_at):
            return None
        t0, t1 = self.wait_at[i - 1], self.wait_at[i]
        w0, w1 = self.waited[i - 1], self.waited[i]
        return w0 + (w1 - w0) * (real - t0) / (t1 - t0) if t1 > t0 else w1

    def waited_between(self, a, b):
        """Real seconds the service waited for a CPU between two simulated moments (as far
        as the samples cover them), and the real seconds between them; None where the
        samples do not cover them."""
        if not self.wait_at:
            return None
        ra = max(self.real(a), self.wait_at[0])
        rb = min(self.real(b), self.wait_at[-1])
        wa, wb = self.waited_by(ra), self.waited_by(rb)
        if wa is None or wb is None or rb <= ra:
            return None
        return wb - wa, rb - ra

    def wait_share(self, a, b):
        w = self.waited_between(a, b)
        return None if w is None else w[0] / w[1]

    def read_windows(self):
        """Per line, its windows, each begun at a burst, a window's bursts long: (start, end,
        share of it the service waited for a CPU, or None where unknown)."""
        self.line_windows = [[(bursts[i], bursts[i + BURSTS_PER_WINDOW],
                               self.wait_share(bursts[i], bursts[i + BURSTS_PER_WINDOW]))
                              for i in range(len(bursts) - BURSTS_PER_WINDOW)]
                             for bursts in self.bursts]

    def windows(self):
        """Every line's windows: (start, length, length less the service's own wait for a
        CPU in it (as simulated time), share of it waited or None)."""
        out = []
        for ws in self.line_windows:
            for a, b, share in ws:
                own = b - a if share is None else (b - a) * (1 - share)
                out.append((a, b - a, own, share))
        return out


def hour_of(t):
    return int(t // 3600) + 1


def windows_between(bursts, a, b):
    """How many of the line's windows passed between two moments, counted as the service
    counts them: BURSTS_PER_WINDOW of its bursts a window."""
    return (bisect.bisect_right(bursts, b) - bisect.bisect_right(bursts, a)) / BURSTS_PER_WINDOW


def first_after(verdicts, t):
    for v in verdicts:
        if v[0] > t:
            return v
    return None


def burst_after(bursts, t, windows):
    """The moment by which a verdict is owed that many windows after t: the burst after the
    last one those windows hold (the run's last burst if the run ended first)."""
    i = bisect.bisect_right(bursts, t) + windows * BURSTS_PER_WINDOW
    return bursts[min(i, len(bursts) - 1)] if bursts else t


def pct(share):
    return "-" if share is None else "%.0f%%" % (share * 100)


def is_starved(share):
    return share is not None and share > STARVED


def too_starved(cases, starved):
    """A timing check cannot judge the run when too few of its cases were unstarved."""
    return cases > 0 and (cases - starved) < MIN_JUDGED * cases


def starved_text(cases, starved, what):
    """WHAT: the cases, plural, each of which was or met a window in which the service
    waited too long for a CPU."""
    return ("TOO STARVED TO JUDGE: %d of %d %s the service waiting for a CPU over %d%% of a "
            "window; at least %d%% must be unstarved to judge the run (see cpuwait.tsv)" %
            (starved, cases, what, STARVED * 100, MIN_JUDGED * 100))


def step_text(f, fault, what):
    began, returned = f[fault][what]
    return "%s scheduled at %.1f s, its command ran %.1f-%.1f s" % (
        what, f["scheduled"][(fault, what)], began, returned)


def fault_text(f, fault, bursts):
    s1, e0 = f[fault]["start"][1], f[fault]["end"][0]
    return "fault %d (%s, line %d): %s; %s; in force for sure %.1f-%.1f s, %.2f windows" % (
        f["id"], f["kind"], f["line"], step_text(f, fault, "start"), step_text(f, fault, "end"),
        s1, e0, windows_between(bursts, s1, e0))


def verdict_text(v, since, bursts):
    if v is None:
        return "no verdict after it to the run's end"
    return "%s at %.1f s, %.2f windows after %.1f s" % (
        "good" if v[1] else "trouble", v[0], windows_between(bursts, since, v[0]), since)


class Checks:
    def __init__(self):
        self.results = []

    def check(self, what, ok, detail=""):
        self.results.append((what, ok, detail))

    def report(self, path):
        failed = 0
        for what, ok, detail in self.results:
            print("%s: soak: %s%s" % ("PASS" if ok else "FAIL", what,
                                      " (%s)" % detail if detail and not ok else ""))
            failed += not ok
        print("%d passed, %d failed" % (len(self.results) - failed, failed))
        if failed:
            print("the files named are in %s (times are simulated seconds after the "
                  "service's start)" % path)
        return failed == 0


def judge_outage(run, f, fault, caused, delays):
    """One outage: what went wrong (None when it passed or was left out); whether it was
    left out, the service starved in a window where a verdict was due; whether it was
    judged at all (a verdict owed, or one came)."""
    line = f["line"]
    bursts, verdicts = run.bursts[line], run.verdicts[line]
    (s0, s1), (e0, e1) = f[fault]["start"], f[fault]["end"]
    owed = windows_between(bursts, s1, e0) >= DUE_WINDOWS
    trouble = first_after(verdicts, s0)
    # A trouble verdict is this outage's when it came while the outage held or within the
    # two windows after its end.
    if trouble is None or trouble[1] or trouble[0] > burst_after(bursts, e1, DUE_WINDOWS):
        trouble = None
    if trouble is None and not owed:
        return None, False, False
    good = first_after(verdicts, max(e0, trouble[0])) if trouble else None
    if good is not None and not good[1]:
        good = None
    due = burst_after(bursts, s1, DUE_WINDOWS)
    wait = run.wait_share(s0, max(due, trouble[0]) if trouble else due)
    due_end = burst_after(bursts, e1, DUE_WINDOWS)
    wait_end = run.wait_share(e0, max(due_end, good[0]) if good else due_end)
    starved = is_starved(wait) or (trouble is not None and is_starved(wait_end))
    for v in (trouble, good):
        if v is not None:
            caused.add(id(v))
    late = trouble is None or windows_between(bursts, s1, trouble[0]) > DUE_WINDOWS
    if late and owed:
        if starved:
            return None, True, True
        return ("%s; no trouble within two windows of %.1f s: %s (the service waited for a "
                "CPU %s of the time meanwhile)" % (
                    fault_text(f, fault, bursts), s1,
                    verdict_text(trouble or first_after(verdicts, s0), s1, bursts),
                    pct(wait)), False, True)
    if trouble is None:
        return None, False, True
    if not late and not starved:
        delays["detection"].append((s1, max(0.0, windows_between(bursts, s1, trouble[0]))))
    if good is not None and windows_between(bursts, e1, good[0]) <= DUE_WINDOWS:
        if not starved:
            delays["recovery"].append((e1, max(0.0, windows_between(bursts, e1, good[0]))))
        return None, starved, True
    if starved:
        return None, True, True
    return ("%s; trouble reported at %.1f s, but no good within two windows of %.1f s: %s "
            "(the service waited for a CPU %s of the time meanwhile)" % (
                fault_text(f, fault, bursts), trouble[0], e1,
                verdict_text(first_after(verdicts, e0), e1, bursts), pct(wait_end)),
            False, True)


def judge_outages(run, checks):
    """Each outage that surely held two windows reported as trouble within two of the line's
    windows, and its end as good within two. Returns the verdicts that have a cause, and
    the delays, in windows, by the time their fault took effect or ended."""
    caused = set()
    late = []
    delays = {"detection": [], "recovery": []}
    refusal_faults = []
    owed = starved = 0
    for f in run.faults:
        fault = next((name for name in OUTAGE_FAULTS if name in f), None)
        if fault is None or "end" not in f[fault]:
            continue
        wrong, left_out, due = judge_outage(run, f, fault, caused, delays)
        owed += due
        starved += left_out
        if wrong:
            late.append(wrong)
        if "refuse" in f and due and not wrong and not left_out:
            trouble = first_after(run.verdicts[f["line"]], f[fault]["start"][0])
            good = first_after(run.verdicts[f["line"]], f[fault]["end"][0])
            refusal_faults.append((f, trouble, good))
    what = ("every outage that held two windows reported trouble within two windows, and its "
            "end good within two windows (%d outages owed a verdict or given one, %d of them left out "
            "as starved)" %
            (owed, starved))
    if too_starved(owed, starved):
        checks.check(what, False, starved_text(owed, starved, "outages met"))
    else:
        checks.check(what, not late, "; ".join(late[:5]) + ("; see service.log and faults.tsv"
                                                              if late else ""))
    bad = [f["id"] for f, trouble, good in refusal_faults
           if not trouble[2] or (good and good[2])]
    checks.check("a verdict the driver refused was logged as refused, the one after the "
                 "refusal was accepted (%d refused outages)" % len(refusal_faults),
                 refusal_faults and not bad,
                 "faults %s; see service.log and driver.log" % bad if bad else "")
    return caused, delays


def last_fault_before(run, line, t):
    """What was last done to the line before t, as text."""
    last = None
    for f in run.faults:
        if f["line"] != line:
            continue
        for key, step in f.items():
            if not isinstance(step, dict) or key == "scheduled":
                continue
            for what, (began, returned) in step.items():
                if began <= t and (last is None or began > last[0]):
                    last = (began, "fault %d (%s): %s %s ran %.1f-%.1f s" % (
                        f["id"], f["kind"], key, what, began, returned))
    return last[1] if last else "no fault before it"


def first_mismatch(run, line):
    """Where the line's logged verdicts and the driver's requests part, as text; None if
    they agree."""
    logged, asked = run.verdicts[line], run.requests[line]

    def text(x):
        return "none" if x is None else "%s%s at %.1f s" % (
            "good" if x[1] else "trouble", " (refused)" if x[2] else "", x[0])

    for i in range(max(len(logged), len(asked))):
        v = logged[i] if i < len(logged) else None
        r = asked[i] if i < len(asked) else None
        if v is None or r is None or (v[1], v[2]) != (r[1], r[2]):
            return "line %d, verdict %d: logged %s, the driver had %s" % (line, i + 1, text(v),
                                                                         text(r))
    return None


def judge_verdicts(run, caused, checks):
    first_good = all(v and v[0][1] for v in run.verdicts)
    checks.check("every line's first verdict was good", first_good,
                 "" if first_good else "first verdicts: %s; see service.log" % "; ".join(
                     "line %d %s at %.1f s" % (line, "good" if vs[0][1] else "trouble",
                                               vs[0][0]) if vs else "line %d none" % line
                     for line, vs in enumerate(run.verdicts)))
    stray = []
    cases = excused = 0
    for line, verdicts in enumerate(run.verdicts):
        bursts = run.bursts[line]
        forgiven = False
        for v in verdicts[1:]:
            cases += 1
            # The window that the verdict closed, and the one before it.
            i = bisect.bisect_left(bursts, v[0])
            since = bursts[max(0, i - 2 * BURSTS_PER_WINDOW)] if bursts else v[0]
            wait = run.wait_share(since, v[0])
            # A good verdict after a trouble that starvation explains ends that trouble.
            if is_starved(wait) or (v[1] and forgiven):
                excused += 1
                forgiven = not v[1] and id(v) not in caused
                continue
            forgiven = False
            if id(v) in caused:
                continue
            stray.append("line %d %s at %.1f s, with no fault of the line behind it (last: %s; "
                         "the service waited for a CPU %s of the time in the two windows "
                         "before)" % (line, "good" if v[1] else "trouble", v[0],
                                      last_fault_before(run, line, v[0]), pct(wait)))
    what = "no verdict without a cause (%d later verdicts, %d of them left out as starved)" % (
        cases, excused)
    if too_starved(cases, excused):
        checks.check(what, False, starved_text(cases, excused, "verdicts came after"))
    else:
        checks.check(what, not stray, "; ".join(stray[:5]) + ("; see service.log and faults.tsv"
                                                                if stray else ""))
    mismatched = [m for m in (first_mismatch(run, line) for line in range(len(IFNAMES))) if m]
    checks.check("each verdict logged reached the driver, in order", not mismatched,
                 "; ".join(mismatched) + "; see service.log and driver.log"
                 if mismatched else "")
    checks.check("the driver was there all along", not run.device_lost,
                 "it could not be opened at %s s; see service.log" % ", ".join(
                     "%.1f" % t for t in run.device_lost[:5]) if run.device_lost else "")


def judge_strays(run, checks):
    streams = []
    for f in run.faults:
        if "stray" in f and "end" in f["stray"]:
            streams.append((f["stray"]["start"][0], f["stray"]["end"][1] + STRAY_TAIL, f))
    streams.sort(key=lambda s: s[0])
    refusals = sorted(run.refusals)
    # Millions of refusals against a thousand streams: found by bisection, not by scanning.
    merged = []
    for a, b, _ in streams:
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    starts = [a for a, _ in merged]

    def in_a_stream(t):
        i = bisect.bisect_right(starts, t) - 1
        return i >= 0 and t <= merged[i][1]

    def seen(a, b):
        i = bisect.bisect_left(refusals, a)
        return i < len(refusals) and refusals[i] <= b

    outside = [t for t in refusals if not in_a_stream(t)]
    checks.check("stray datagrams refused only while a stream ran", not outside,
                 "%d outside, first at %.1f s" % (len(outside), outside[0]) if outside else "")
    unseen = ["fault %d at line %d, %.1f s" % (f["id"], f["line"], a) for a, b, f in streams
              if not seen(a, b)]
    if streams:
        checks.check("every stream of stray datagrams was refused, one line each "
                     "(%d streams, %d sent, %d refused)" % (len(streams), run.strays_sent,
                                                            len(run.refusals)),
                     not unseen and len(run.refusals) <= run.strays_sent,
                     "not seen: %s" % "; ".join(unseen[:5]) if unseen else "")


def judge_renewals(run, checks):
    wrong_ports, wrong_ticks = [], []
    for line, binds in enumerate(run.binds):
        for (t0, port0, bursts0), (t1, port1, bursts1) in zip(binds, binds[1:]):
            expected = port0 + 1 if port0 < PORT_HIGHEST else PORT_LOWEST
            if port1 != expected:
                wrong_ports.append("line %d %d after %d at %.1f s" % (line, port1, port0, t1))
            # A renewal's ticks hold as many of a line's bursts as fit, or one more.
            if bursts1 - bursts0 not in (TICKS_PER_RENEWAL // TICKS_PER_BURST,
                                         TICKS_PER_RENEWAL // TICKS_PER_BURST + 1):
                wrong_ticks.append("line %d: %d bursts before %.1f s" % (line, bursts1 - bursts0,
                                                                         t1))
    # Renewals all along: none missing at the start or the end either.
    most = TICKS_PER_RENEWAL // TICKS_PER_BURST + 1
    for line, binds in enumerate(run.binds):
        first, last = binds[1][2] if len(binds) > 1 else None, binds[-1][2]
        if first is None or first > most or len(run.bursts[line]) - last > most:
            wrong_ticks.append("line %d: renewals missing at the start or the end" % line)
    renewals = min(len(b) for b in run.binds) - 1
    checks.check("the sockets were renewed every %d ticks (%d or %d bursts of a line between "
                 "two renewals; %d renewals per line)" % (TICKS_PER_RENEWAL, most - 1, most,
                                                          renewals),
                 not wrong_ticks, "; ".join(wrong_ticks[:5]))
    checks.check("each renewal bound the next source port", not wrong_ports,
                 "; ".join(wrong_ports[:5]))


def judge_resources(run, checks):
    if not run.samples:
        checks.check("descriptors and resident memory sampled", False)
        return
    first = run.samples[0]
    fds = [s for s in run.samples if s[2] != first[2]]
    rss = [s for s in run.samples if s[3] != first[3]]
    checks.check("open descriptors the same as after the first hour (%d)" % first[2], not fds,
                 "hour %d: %d" % (fds[0][1], fds[0][2]) if fds else "")
    checks.check("resident memory the same as after the first hour (%d kB)" % first[3], not rss,
                 "hour %d: %d kB" % (rss[0][1], rss[0][3]) if rss else "")


def judge_windows(run, windows, checks):
    """The window's own length (less the service's wait for a CPU) steady from the first
    quarter of the run to the last, over the windows that were not starved."""
    quarter = run.hours * 3600 / 4
    first = [w for w in windows if w[0] < quarter]
    last = [w for w in windows if w[0] >= 3 * quarter]
    cases = len(first) + len(last)
    starved = sum(is_starved(w[3]) for w in first + last)
    what = ("the window length steady: the median window of the last quarter of the run "
            "within %d%% of the first quarter's, none over %d times that (each window less the "
            "time the service waited for a CPU in it, starved windows left out)" % (
                WINDOW_DRIFT * 100, WINDOW_LONGEST))
    if not first or not last or too_starved(len(first), sum(is_starved(w[3]) for w in first)) \
            or too_starved(len(last), sum(is_starved(w[3]) for w in last)):
        checks.check(what, False, starved_text(cases, starved, "windows of the first and the "
                                               "last quarter saw") if first and last else
                     "no windows in the first or the last quarter")
        return
    judged = [w for w in windows if not is_starved(w[3])]
    median_first = statistics.median(w[2] for w in first if not is_starved(w[3]))
    median_last = statistics.median(w[2] for w in last if not is_starved(w[3]))
    longest = max(judged, key=lambda w: w[2])
    checks.check("%s: %.2f s and %.2f s, longest %.2f s at %.1f s (line windows judged %d of %d)"
                 % (what, median_first, median_last, longest[2], longest[0], len(judged),
                    len(windows)),
                 abs(median_last - median_first) <= WINDOW_DRIFT * median_first and
                 longest[2] <= WINDOW_LONGEST * median_first,
                 "the last quarter's median is %+.0f%% of the first's, the longest %.1f times "
                 "it; see service.log (the bursts) and cpuwait.tsv" % (
                     (median_last / median_first - 1) * 100, longest[2] / median_first))


def fmt_max(values):
    return "%.2f" % max(values) if values else "-"


def print_hours(run, windows, delays):
    print("soak: the two clocks matched over %d bursts; a burst's console line came a median "
          "%.1f ms (simulated) after the closest" % (
              min(CALIBRATION_PAIRS, len(run.burst_records)), run.clock_spread * 1000))
    print("hour  faults  trouble  good  refused  detect/W  recover/W  window s (max)  "
          "renewals  strays refused  fds  rss kB  cpu wait  starved")
    samples = {s[1]: s for s in run.samples}
    strays_by_hour = collections.Counter(hour_of(t) for t in run.refusals)
    by_hour = collections.defaultdict(list)
    for w in windows:
        by_hour[hour_of(w[0])].append(w)
    for h in range(1, run.hours + 1):
        began = [f for f in run.faults if any(
            hour_of(step["start"][0]) == h for key, step in f.items()
            if isinstance(step, dict) and "start" in step)]
        verdicts = [v for vs in run.verdicts for v in vs if hour_of(v[0]) == h]
        detect = [d for f, d in delays["detection"] if hour_of(f) == h]
        recover = [d for f, d in delays["recovery"] if hour_of(f) == h]
        renewals = sum(1 for b in run.binds[0][1:] if hour_of(b[0]) == h)
        sample = samples.get(h, (0, h, 0, 0))
        lengths = [w[1] for w in by_hour[h]] or [0]
        wait = run.wait_share((h - 1) * 3600, h * 3600)
        starved = sum(is_starved(w[3]) for w in by_hour[h])
        print("%4d  %6d  %7d  %4d  %7d  %8s  %9s  %7.2f (%5.2f)  %8d  %14d  %3d  %6d  %8s  %6s" % (
            h, len(began), sum(not v[1] for v in verdicts), sum(v[1] for v in verdicts),
            sum(v[2] for v in verdicts), fmt_max(detect), fmt_max(recover),
            statistics.median(lengths), max(lengths), renewals, strays_by_hour[h], sample[2],
            sample[3], pct(wait), pct(starved / len(by_hour[h]) if by_hour[h] else None)))


def main():
    run = Run(sys.argv[1], int(sys.argv[2]))
    windows = [w for w in run.windows() if hour_of(w[0]) <= run.hours]

    checks = Checks()
    caused, delays = judge_outages(run, checks)
    judge_verdicts(run, caused, checks)
    judge_strays(run, checks)
    judge_renewals(run, checks)
    judge_resources(run, checks)
    judge_windows(run, windows, checks)
    print_hours(run, windows, delays)

    verdicts = [v for vs in run.verdicts for v in vs]
    print("total: %d hours, %d faults, %d verdicts (%d trouble, %d good, %d refused by the "
          "driver), %d replies accepted, %d stray datagrams refused of %d sent" % (
              run.hours, len(run.faults), len(verdicts), sum(not v[1] for v in verdicts),
              sum(v[1] for v in verdicts), sum(v[2] for v in verdicts), run.replies,
              len(run.refusals), run.strays_sent))
    for name in ("detection", "recovery"):
        d = [w for _, w in delays[name]]
        if d:
            print("total: %s %.2f-%.2f windows (median %.2f) over %d outages" % (
                name, min(d), max(d), statistics.median(d), len(d)))
    if windows:
        lengths = [w[1] for w in windows]
        print("total: window %.2f-%.2f s (median %.2f), %d renewals per line" % (
            min(lengths), max(lengths), statistics.median(lengths),
            min(len(b) for b in run.binds) - 1))
    wait = run.wait_share(0, run.hours * 3600)
    print("total: the service waited for a CPU %s of the run; %d of %d windows starved (over "
          "%d%% of one)" % (pct(wait) if wait is not None else "- (no samples)",
                             sum(is_starved(w[3]) for w in windows), len(windows),
                             STARVED * 100))
    sys.exit(0 if checks.report(run.path) else 1)


if __name__ == "__main__":
    main()
