#!/usr/bin/env python3
"""What the service did in a soak run, in simulated time, against the faults it met.

Usage: analyse.py RUN_DIR HOURS

Reads the run's files (written by test/soak/run and lab/lib/gateway.sh): service.log (the
log library's records, stamped with the service's simulated clock), driver.log (requests at
the driver stand-in, simulated clock too), trace.log (the console lines, stamped with the
real clock as they came), schedule.tsv, faults.tsv, samples.tsv and pressure.tsv (real
clock), and strays-sent.txt. Prints a line per simulated hour, the totals, then PASS or FAIL per check.
Exit status 0 when every check passed.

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

SPEED = 100
CALIBRATION_PAIRS = 20000
IFNAMES = ["eth2", "eth3", "eth4", "eth5"]
BURSTS_PER_WINDOW = 8
TICKS_PER_RENEWAL = 601
TICKS_PER_BURST = 11
PORT_LOWEST, PORT_HIGHEST = 3500, 3598
OUTAGE_FAULTS = ("cut", "dns-down")
# The fast clock turns each millisecond that the service waits for a CPU into 100 ms of its
# time, so other work on the machine stretches its windows: by a quarter for a simulated
# hour while builds ran beside it, with no CPU pressure the kernel could see. So the window
# is judged over quarters of the run, not hour by hour, and an hour in which some task of
# the machine waited for a CPU more than this share of the time (the kernel's pressure
# count) is too loaded to judge it by at all. The last quarter's median window may differ
# this much from the first quarter's, a single window be up to this many times that (a
# clock stopped by a stream of stray datagrams stretches one by the stream's minutes). A
# stray datagram may be refused this long (simulated) after its stream was stopped.
LOADED = 0.10
WINDOW_DRIFT = 0.25
WINDOW_LONGEST = 5
STRAY_TAIL = 1.0
RECORD = re.compile(r"^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) (\S) (.*)$")
BURST = re.compile(r"^beginning send pack line (\d)\.\.\.$")
BIND = re.compile(r"^line (\d) bind port = (\d+)-+$")
GOOD = re.compile(r"^line (\d) is good$")
TROUBLE = re.compile(r"^line (\d) is in trouble$")


def rows(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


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
        self.pressure = self.read_pressure()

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
                elif kind in "02" and (GOOD.match(text) or TROUBLE.match(text)):
                    good = GOOD.match(text)
                    line_no = int((good or TROUBLE.match(text)).group(1))
                    last_verdict = [t, bool(good), False]
                    self.verdicts[line_no].append(last_verdict)
                elif text == "Failed to set line state to tovrand!" and last_verdict:
                    last_verdict[2] = True
                elif text == "Failed to open Tovrand driver!":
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
        elif text == "recvfrom bad data!":
            self.refusals.append(t)
        elif text.startswith("Success! line = "):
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

    # --- what reached the driver, and the faults ---------------------------------------

    def read_driver(self):
        self.requests = [[] for _ in IFNAMES]
        for row in rows(self.file("driver.log")):
            stamp, ifname, state, answer = row.split()
            if ifname in IFNAMES:
                self.requests[IFNAMES.index(ifname)].append(
                    (float(stamp) - self.base, state == "1", answer == "refused"))

    def read_faults(self):
        kinds = {}
        for row in rows(self.file("schedule.tsv")):
            f = row.split("\t")
            kinds[int(f[4])] = f[5]
        faults = {}
        for row in rows(self.file("faults.tsv")):
            before, after, what, fault, line, ident = row.split("\t")
            ident = int(ident)
            entry = faults.setdefault(ident, {"id": ident, "kind": kinds[ident],
                                              "line": int(line)})
            entry.setdefault(fault, {})[what] = (self.sim(float(before) - self.base),
                                                 self.sim(float(after) - self.base))
        self.faults = sorted(faults.values(), key=lambda f: f["id"])

    def read_pressure(self):
        """Per simulated hour, the share of its real time some task waited for a CPU, where
        the kernel counts it."""
        share = {}
        marks = [row.split("\t") for row in rows(self.file("pressure.tsv"))]
        for (t0, _, total0), (t1, hour, total1) in zip(marks, marks[1:]):
            if total0 != "-" and total1 != "-" and float(t1) > float(t0):
                share[int(hour)] = (int(total1) - int(total0)) / 1e6 / (float(t1) - float(t0))
        return share

    # --- the window --------------------------------------------------------------------

    def windows(self):
        """Per simulated hour, the lengths of the windows (8 bursts) begun in it."""
        per_hour = collections.defaultdict(list)
        for bursts in self.bursts:
            for i in range(len(bursts) - BURSTS_PER_WINDOW):
                length = bursts[i + BURSTS_PER_WINDOW] - bursts[i]
                per_hour[hour_of(bursts[i])].append(length)
        return per_hour


def hour_of(t):
    return int(t // 3600) + 1


def windows_between(bursts, a, b):
    """How many of the line's windows passed between two moments, counted as the service
    counts them: 8 of its bursts a window."""
    return (bisect.bisect_right(bursts, b) - bisect.bisect_right(bursts, a)) / BURSTS_PER_WINDOW


def first_after(verdicts, t):
    for v in verdicts:
        if v[0] > t:
            return v
    return None


class Checks:
    def __init__(self):
        self.results = []

    def check(self, what, ok, detail=""):
        self.results.append((what, ok, detail))

    def report(self):
        failed = 0
        for what, ok, detail in self.results:
            print("%s: soak: %s%s" % ("PASS" if ok else "FAIL", what,
                                      " (%s)" % detail if detail else ""))
            failed += not ok
        print("%d passed, %d failed" % (len(self.results) - failed, failed))
        return failed == 0


def judge_outages(run, checks):
    """Each outage reported as trouble within two of the line's windows, and its end as good
    within two. Returns the verdicts that have a cause, and the delays, in windows, by the
    time their fault began or ended."""
    caused = set()
    late = []
    delays = {"detection": [], "recovery": []}
    refusal_faults = []
    for f in run.faults:
        fault = next((name for name in OUTAGE_FAULTS if name in f), None)
        if fault is None or "end" not in f[fault]:
            continue
        line = f["line"]
        bursts = run.bursts[line]
        (s0, s1), (e0, e1) = f[fault]["start"], f[fault]["end"]
        trouble = first_after(run.verdicts[line], s0)
        good = first_after(run.verdicts[line], e0)
        ok = (trouble is not None and not trouble[1] and trouble[0] <= e1 and
              windows_between(bursts, s1, trouble[0]) <= 2)
        if ok:
            caused.add(id(trouble))
            delays["detection"].append((s1, windows_between(bursts, s1, trouble[0])))
        ok_end = good is not None and good[1] and windows_between(bursts, e1, good[0]) <= 2
        if ok_end:
            caused.add(id(good))
            delays["recovery"].append((e1, windows_between(bursts, e1, good[0])))
        if not (ok and ok_end):
            late.append("fault %d (%s, line %d)" % (f["id"], f["kind"], line))
        if "refuse" in f and ok:
            refusal_faults.append((f, trouble, good))
    checks.check("every outage reported trouble within two windows, and its end good within "
                 "two windows", not late, ", ".join(late[:5]))
    bad = [f["id"] for f, trouble, good in refusal_faults
           if not trouble[2] or (good and good[2])]
    checks.check("a verdict the driver refused was logged as refused, the one after the "
                 "refusal was accepted (%d refused outages)" % len(refusal_faults),
                 refusal_faults and not bad, "faults %s" % bad if bad else "")
    return caused, delays


def judge_verdicts(run, caused, checks):
    first_good = all(v and v[0][1] for v in run.verdicts)
    checks.check("every line's first verdict was good", first_good)
    stray = []
    for line, verdicts in enumerate(run.verdicts):
        for v in verdicts[1:]:
            if id(v) not in caused:
                stray.append("line %d %s at %.1f s" % (line, "good" if v[1] else "trouble",
                                                        v[0]))
    checks.check("no verdict without a cause", not stray, "; ".join(stray[:5]))
    mismatched = [line for line in range(len(IFNAMES))
                  if [(r[1], r[2]) for r in run.requests[line]] !=
                  [(v[1], v[2]) for v in run.verdicts[line]]]
    checks.check("each verdict logged reached the driver, in order", not mismatched,
                 "lines %s" % mismatched if mismatched else "")
    checks.check("the driver was there all along", not run.device_lost)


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
            # 601 ticks hold 54 or 55 of a line's bursts, one every 11 ticks.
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
    checks.check("the sockets were renewed every 601 ticks (%d or %d bursts of a line between "
                 "two renewals; %d renewals per line)" % (most - 1, most, renewals),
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
    judged = [h for h in sorted(windows) if h <= run.hours and
              run.pressure.get(h, 0.0) <= LOADED]
    longest = max(max(v) for v in windows.values())
    if not judged:
        checks.check("the window length steady: no hour quiet enough to judge (some task "
                     "waited for a CPU over %d%% of every hour), no window over %d times the "
                     "first hour's median (longest %.2f s)" % (
                         LOADED * 100, WINDOW_LONGEST, longest),
                     longest <= WINDOW_LONGEST * statistics.median(windows[1]))
        return
    quarter = max(1, len(judged) // 4)
    first = statistics.median(w for h in judged[:quarter] for w in windows[h])
    last = statistics.median(w for h in judged[-quarter:] for w in windows[h])
    checks.check("the window length steady: the median window of the last quarter of the "
                 "hours judged (%d hour%s each; %d of %d judged, an hour is left out when some "
                 "task waited for a CPU over %d%% of it) %.2f s, within %d%% of the first "
                 "quarter's %.2f s; no window over %d times that (longest %.2f s)" % (
                     quarter, "" if quarter == 1 else "s", len(judged), run.hours,
                     LOADED * 100, last, WINDOW_DRIFT * 100, first, WINDOW_LONGEST, longest),
                 abs(last - first) <= WINDOW_DRIFT * first and
                 longest <= WINDOW_LONGEST * first)


def fmt_max(values):
    return "%.2f" % max(values) if values else "-"


def print_hours(run, medians, per_hour):
    print("soak: the two clocks matched over %d bursts; a burst's console line came a median "
          "%.1f ms (simulated) after the closest" % (
              min(CALIBRATION_PAIRS, len(run.burst_records)), run.clock_spread * 1000))
    print("hour  faults  trouble  good  refused  detect/W  recover/W  window s (max)  "
          "renewals  strays refused  fds  rss kB  cpu wait")
    samples = {s[1]: s for s in run.samples}
    strays_by_hour = collections.Counter(hour_of(t) for t in run.refusals)
    for h in range(1, run.hours + 1):
        began = [f for f in run.faults if any(
            hour_of(step["start"][0]) == h for key, step in f.items()
            if isinstance(step, dict) and "start" in step)]
        verdicts = [v for vs in run.verdicts for v in vs if hour_of(v[0]) == h]
        detect = [d for f, d in per_hour["detection"] if hour_of(f) == h]
        recover = [d for f, d in per_hour["recovery"] if hour_of(f) == h]
        renewals = sum(1 for b in run.binds[0][1:] if hour_of(b[0]) == h)
        strays = strays_by_hour[h]
        sample = samples.get(h, (0, h, 0, 0))
        wait = run.pressure.get(h)
        print("%4d  %6d  %7d  %4d  %7d  %8s  %9s  %7.2f (%5.2f)  %8d  %14d  %3d  %6d  %8s" % (
            h, len(began), sum(not v[1] for v in verdicts), sum(v[1] for v in verdicts),
            sum(v[2] for v in verdicts), fmt_max(detect), fmt_max(recover), medians.get(h, 0),
            per_hour["window_max"].get(h, 0), renewals, strays, sample[2], sample[3],
            "-" if wait is None else "%.1f%%" % (wait * 100)))


def main():
    run = Run(sys.argv[1], int(sys.argv[2]))
    windows = run.windows()
    medians = {h: statistics.median(v) for h, v in windows.items() if h <= run.hours}

    checks = Checks()
    caused, delays = judge_outages(run, checks)
    judge_verdicts(run, caused, checks)
    judge_strays(run, checks)
    judge_renewals(run, checks)
    judge_resources(run, checks)
    judge_windows(run, windows, checks)
    per_hour = dict(delays, window_max={h: max(v) for h, v in windows.items()})
    print_hours(run, medians, per_hour)

    all_windows = [w for v in windows.values() for w in v]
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
    if all_windows:
        print("total: window %.2f-%.2f s (median %.2f), %d renewals per line" % (
            min(all_windows), max(all_windows), statistics.median(all_windows),
            min(len(b) for b in run.binds) - 1))
    sys.exit(0 if checks.report() else 1)


if __name__ == "__main__":
    main()
