#!/usr/bin/env python3
"""Timeline of one lab run: what each line went through against what the service reported.

Usage: timeline.py RUN_DIR
       timeline.py --table DIR NAME...    (one row per run DIR/NAME, after lab/run --all)

Reads the run's files (lines.tsv, start.time, faults.log, driver.log, trace.log,
link-counts.tsv, expect.tsv, check.json), prints the timeline and one line per expectation, and writes
beside them:
  outages.tsv   one row per outage of a line, with its detection and recovery delays
  requests.tsv  one row per request that reached the driver
  judged.tsv    one row per expectation: what, met or not met or not judged, the figure
  plot-*.dat, plot.vars   the data that timeline.gp draws
Times are seconds from the service's start. Exits 0 when every expectation was met, 1 when
one was not or the run was interrupted.
"""

import json
import os
import statistics
import sys

# Faults that cut a line off from its DNS servers as far as the service can tell: no
# acceptable reply can come back while one of them lasts. dns-down does so only when every
# server the line uses is down; refuse touches the driver, not the line.
LINE_OUT_FAULTS = {"cut", "drop", "wrong-source", "wrong-id"}
TICK = 0.1  # an evaluation falls on the quiet tick after the window's last burst


def read_rows(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


class Line:
    def __init__(self, fields):
        self.index = int(fields[0])
        self.mode, self.ifname, self.dns, self.resolver, self.addr = fields[1:6]
        self.frames = None
        self.faults = []  # [kind, arg, start, end]
        self.requests = []  # (t, good, accepted)
        self.bursts = []
        self.outages = []

    @property
    def probed(self):
        return self.mode in ("static", "dhcp") and self.dns != "none"

    def servers(self):
        return {"both": {"dns1", "dns2"}, "dns1": {"dns1"}, "dns2": {"dns2"}}.get(self.dns, set())

    @property
    def name(self):
        """As the service counts lines, with the gateway file's section and the interface."""
        return "line %d (WAN_INTERFACE_%d, %s)" % (self.index, self.index + 1, self.ifname)

    def describe(self):
        text = "%s %-8s" % (self.name, self.mode)
        if self.mode in ("static", "dhcp", "noaddr"):
            text += " address %s, dns=%s" % (self.addr, self.dns)
            if self.resolver == "public":
                text += " (public resolver)"
        if self.frames is not None:
            text += "%s%s frames on its link" % ("; " if "address" in text else " ", self.frames)
        return text


def load(run):
    t0 = float(open(os.path.join(run, "start.time")).read())
    end_path = os.path.join(run, "end.time")
    t_end = float(open(end_path).read()) - t0 if os.path.exists(end_path) else None
    lines = [Line(r.split("\t")) for r in read_rows(os.path.join(run, "lines.tsv"))]
    by_if = {l.ifname: l for l in lines}
    for row in read_rows(os.path.join(run, "link-counts.tsv")):
        index, count = row.split("\t")
        lines[int(index)].frames = count
    stop = None
    for row in read_rows(os.path.join(run, "faults.log")):
        words = row.split()
        t = float(words[0]) - t0
        if words[1] == "stop":
            # "stop scheduled", or "stop interrupted SIGINT" when the run was cut short
            stop = Stop(t, words[3] if len(words) > 3 and words[2] == "interrupted" else None)
            continue
        what, kind, index = words[1], words[2], int(words[3])
        arg = words[4] if len(words) > 4 else ""
        faults = lines[index].faults
        if what == "start":
            faults.append([kind, arg, t, None])
        else:
            for f in faults:
                if f[0] == kind and f[1] == arg and f[3] is None:
                    f[3] = t
                    break
    for row in read_rows(os.path.join(run, "driver.log")):
        words = row.split()
        if len(words) < 4 or words[1] not in by_if:
            continue
        good = words[2] in ("1", "good")
        by_if[words[1]].requests.append((float(words[0]) - t0, good, words[3] == "accepted"))
    for row in read_rows(os.path.join(run, "trace.log")):
        stamp, _, text = row.partition(" ")
        if text.startswith("beginning send pack line "):
            index = int(text.split()[4].rstrip("."))
            lines[index].bursts.append(float(stamp) - t0)
    horizon = t_end if t_end is not None else stop.t if stop else None
    return lines, stop, horizon


class Stop:
    """The SIGTERM to the service: at the scenario's end, or early by a signal to the run."""

    def __init__(self, t, signal):
        self.t = t
        self.signal = signal  # None for the scenario's own stop

    def describe(self):
        if self.signal:
            return "INTERRUPTED by %s: the service was stopped at %.2f s" % (self.signal, self.t)
        return "stopped by SIGTERM at %.2f, as the scenario says" % self.t


def window_of(lines):
    """Wall time of an evaluation window, 8 bursts, as the trace shows it."""
    periods = []
    for line in lines:
        periods += [b - a for a, b in zip(line.bursts, line.bursts[1:])]
    return 8 * statistics.median(periods) if periods else None


def evaluations(line, offset=TICK):
    """Estimated moments of the line's evaluations: the tick after every 8th burst, which
    comes after the bursts of that tick and a quiet 100 ms."""
    return [line.bursts[k] + offset for k in range(7, len(line.bursts), 8)]


def evaluation_offset(line):
    """How long after the line's 8th burst its evaluation came, as the requests that reached
    the driver show it (the bursts of the lines after it in the same tick add to the tick)."""
    gaps = []
    for t, _, _ in line.requests:
        gaps += [t - e for e in evaluations(line, 0.0) if 0 <= t - e < 1.0][:1]
    return statistics.median(gaps) if gaps else TICK


def phase(t, evals):
    before = [e for e in evals if e <= t]
    return t - before[-1] if before else t


def out_intervals(line, horizon):
    """Stretches in which the line can get no acceptable reply, with the faults behind them."""
    moments = sorted({f[2] for f in line.faults} | {f[3] for f in line.faults if f[3] is not None})

    def out_at(t):
        active = [f for f in line.faults if f[2] <= t and (f[3] is None or t < f[3])]
        kinds = {f[0] for f in active if f[0] in LINE_OUT_FAULTS}
        down = set()
        for f in active:
            if f[0] == "dns-down":
                down |= {f[1]} if f[1] else {"dns1", "dns2"}
        if line.servers() and line.servers() <= down:
            kinds.add("dns-down")
        return kinds

    spans = []
    for i, t in enumerate(moments):
        kinds = out_at(t)
        until = moments[i + 1] if i + 1 < len(moments) else None
        if spans and spans[-1][1] == t and kinds:
            spans[-1][1] = until
            spans[-1][2] |= kinds
        elif kinds:
            spans.append([t, until, set(kinds)])
    return [(s, e if e is not None else horizon, k, e is None) for s, e, k in spans]


def analyse(line, horizon, offset, window):
    """Matches each outage with the verdicts that it caused. A trouble verdict says that a
    whole window went without an acceptable reply, so it belongs to an outage that began
    before it and ended no earlier than one window (and a burst) before it; a good verdict
    after a reported outage is its recovery."""
    evals = evaluations(line, offset)
    spans = out_intervals(line, horizon)
    reach = (window * 9 / 8 if window else float("inf"))
    for n, (start, end, kinds, open_end) in enumerate(spans):
        next_start = spans[n + 1][0] if n + 1 < len(spans) else float("inf")
        o = {"start": start, "end": end, "open": open_end, "kinds": sorted(kinds),
             "detected": None, "recovered": None, "refused": False,
             "start_phase": phase(start, evals), "end_phase": phase(end, evals)}
        for t, good, accepted in line.requests:
            if not good and start < t <= min(end + reach, next_start):
                o["detected"], o["refused"] = t, not accepted
                break
        if o["detected"] is not None and not open_end:
            o["recovered"] = next((t for t, good, _ in line.requests if good and t > end), None)
        line.outages.append(o)


def state_segments(line, horizon):
    """(from, to, state) of what the service last reported; state None before its first."""
    segments, t_prev, state = [], 0.0, None
    for t, good, _ in line.requests:
        segments.append((t_prev, t, state))
        t_prev, state = t, good
    segments.append((t_prev, horizon, state))
    return [s for s in segments if s[1] > s[0]]


def driver_segments(line, horizon):
    """(from, to, state) of what the driver holds, where it differs from what the service
    last reported: after a refused request the driver keeps the older verdict."""
    held, reported, t_prev, out = None, None, 0.0, []
    for t, good, accepted in line.requests + [(horizon, None, False)]:
        if held is not None and held != reported:
            out.append((t_prev, t, held))
        t_prev, reported = t, good
        if accepted:
            held = good
    return [s for s in out if s[1] > s[0]]


def unexpected_trouble(line):
    """Trouble reported while no outage was under way or pending detection."""
    found = []
    for t, good, _ in line.requests:
        if good:
            continue
        explained = any(o["detected"] is not None and o["detected"] <= t and
                        (o["recovered"] is None or t < o["recovered"]) for o in line.outages)
        if not explained and line.probed:
            found.append(t)
    return found


def fmt(t):
    return "%7.2f" % t if t is not None else "      -"


def request_rows(line):
    """The line's requests at the driver, with what the driver still held after a refusal."""
    out, held = [], None
    for t, good, accepted in line.requests:
        note = ""
        if not accepted:
            note = "REFUSED by the driver"
            if held is not None:
                note += ", which still holds %s" % ("good" if held else "trouble")
        out.append("  driver  %s          %-8s %s" % (fmt(t), "good" if good else "trouble", note))
        if accepted:
            held = good
    return out


def outage_rows(o, window):
    """One outage: its span and faults, when it was reported, and when it was over."""
    out = ["  outage  %s .. %s  (%s)" % (fmt(o["start"]), fmt(o["end"]), ", ".join(o["kinds"]))]
    if o["detected"] is None and o["open"]:
        out.append("          not reported trouble before the stop")
    elif o["detected"] is None:
        short = " (shorter than a window)" if window and o["end"] - o["start"] < window else ""
        out.append("          never reported trouble" + short)
    else:
        delay = o["detected"] - o["start"]
        out.append("          trouble after %.2f s%s%s" % (
            delay, " (%.2f windows)" % (delay / window) if window else "",
            ", but the driver refused it" if o["refused"] else ""))
    if not o["open"]:
        if o["recovered"] is not None:
            out.append("          good again %.2f s after it ended" % (o["recovered"] - o["end"]))
        elif o["detected"] is not None:
            out.append("          not reported good again before the stop")
    return out


def line_rows(line, window):
    out = ["", line.describe()]
    for kind, arg, start, end in line.faults:
        out.append("  fault   %s .. %s  %s%s"
                   % (fmt(start), fmt(end), kind, " " + arg if arg else ""))
    out += request_rows(line)
    for o in line.outages:
        out += outage_rows(o, window)
    for t in unexpected_trouble(line):
        out.append("  UNEXPECTED trouble at %s, with no outage under way" % fmt(t))
    if line.probed and not line.requests:
        out.append("  no verdict reached the driver")
    return out


def report(lines, window, stop):
    out = ["Timeline (seconds from the service's start; evaluation window %s)"
           % ("%.2f s" % window if window else "unknown")]
    for line in lines:
        out += line_rows(line, window)
    if stop is not None:
        out += ["", stop.describe()]
    outages = [o for l in lines for o in l.outages]
    seen = [o["detected"] - o["start"] for o in outages if o["detected"] is not None]
    back = [o["recovered"] - o["end"] for o in outages if o["recovered"] is not None]
    out.append("")
    out.append("outages %d, reported %d; detection delay %s; recovery delay %s"
               % (len(outages), len(seen), spread(seen), spread(back)))
    return "\n".join(out)


def spread(values):
    if not values:
        return "-"
    if len(values) == 1:
        return "%.2f s" % values[0]
    return "%.2f .. %.2f s (median %.2f)" % (min(values), max(values), statistics.median(values))


def write_tables(run, lines, window):
    with open(os.path.join(run, "outages.tsv"), "w") as f:
        f.write("line\tkinds\tstart\tend\tdetected\tdetection_delay\trecovered\trecovery_delay"
                "\tstart_phase\tend_phase\twindow\n")
        for line in lines:
            for o in line.outages:
                cols = [line.index, ",".join(o["kinds"]), o["start"], o["end"], o["detected"],
                        o["detected"] - o["start"] if o["detected"] is not None else None,
                        o["recovered"],
                        o["recovered"] - o["end"] if o["recovered"] is not None else None,
                        o["start_phase"], o["end_phase"], window]
                f.write("\t".join(num(c) for c in cols) + "\n")
    with open(os.path.join(run, "requests.tsv"), "w") as f:
        f.write("line\ttime\tstate\tdriver\n")
        for line in lines:
            for t, good, accepted in line.requests:
                f.write("%d\t%.3f\t%s\t%s\n" % (line.index, t, "good" if good else "trouble",
                                                 "accepted" if accepted else "refused"))


def num(v):
    if v is None:
        return "-"
    return "%.3f" % v if isinstance(v, float) else str(v)


# ---- expectations: what the scenario says the run must show (lab/scenarios/README.md)


def in_windows(delay, window):
    return "%.2f s (%.2f windows)" % (delay, delay / window)


def judge_detected(line, window, most):
    """Every outage of two windows or more reported trouble within `most` windows of its
    start; none shorter than one window reported at all."""
    long_ = [o for o in line.outages if o["end"] - o["start"] >= 2 * window]
    short = [o for o in line.outages if o["end"] - o["start"] < window]
    if not long_:
        return False, "no outage of two windows or more on the line"
    late = [o for o in long_ if o["detected"] is None or o["detected"] - o["start"] > most * window]
    seen_short = [o for o in short if o["detected"] is not None]
    delays = [o["detected"] - o["start"] for o in long_ if o["detected"] is not None]
    figure = "%d of %d outages of 2+ windows reported" % (len(long_) - len(late), len(long_))
    if delays:
        figure += ", the slowest after " + in_windows(max(delays), window)
    if short:
        figure += "; %d of %d shorter than a window went unseen" % (
            len(short) - len(seen_short), len(short))
    return not late and not seen_short, figure


def judge_recovered(line, window, most):
    """Every outage that was reported trouble reported good within `most` windows of its end."""
    reported = [o for o in line.outages if o["detected"] is not None]
    if not reported:
        return False, "no outage was reported, so none could be reported over"
    ended = [o for o in reported if not o["open"]]
    if not ended:
        return False, "no reported outage ended before the stop"
    late = [o for o in ended
            if o["recovered"] is None or o["recovered"] - o["end"] > most * window]
    delays = [o["recovered"] - o["end"] for o in ended if o["recovered"] is not None]
    figure = "%d of %d reported good again" % (len(ended) - len(late), len(ended))
    if delays:
        figure += ", the slowest after " + in_windows(max(delays), window)
    return not late, figure


def judge_untouched(line, window, _):
    states = " ".join("good" if good else "trouble" for _, good, _ in line.requests)
    return states == "good", "requests at the driver: %s" % (states or "none")


def judge_silent(line, window, _):
    return (not line.requests and line.frames == "0",
            "%d requests at the driver, %s frames on its link" % (len(line.requests), line.frames))


def judge_held(line, window, _):
    """The driver refused a trouble verdict and kept "good" while the line was out."""
    refused = [o for o in line.outages if o["refused"]]
    if not refused:
        return False, "no trouble verdict of the line was refused"
    o = refused[0]
    held = held_good_spans(line, o)
    if not held:
        return False, "the driver refused trouble at %.2f s but held no \"good\"" % o["detected"]
    return True, ("trouble refused at %.2f s; the driver held \"good\" for %.2f s"
                  " while the line was out" % (o["detected"], sum(b - a for a, b in held)))


def held_good_spans(line, outage):
    """Where the driver held "good" while the service said trouble, within the outage."""
    spans = []
    for a, b, state in driver_segments(line, outage["end"]):
        a, b = max(a, outage["start"]), min(b, outage["end"])
        if state and b > a:
            spans.append((a, b))
    return spans


def judge_unreported(line, window, _):
    """An outage of two windows or more brought no verdict of the line to the driver: from
    its start to a window after its end, what the driver held stayed as it was."""
    long_ = [o for o in line.outages if o["end"] - o["start"] >= 2 * window]
    if not long_:
        return False, "no outage of two windows or more on the line"
    o = long_[0]
    during = [t for t, _, _ in line.requests if o["start"] < t <= o["end"] + window]
    if during:
        return False, "%d verdicts reached the driver during the %.2f s outage, the first at %.2f s" % (
            len(during), o["end"] - o["start"], during[0])
    before = [good for t, good, _ in line.requests if t <= o["start"]]
    held = "nothing" if not before else "good" if before[-1] else "trouble"
    return True, "no verdict during the %.2f s outage: the driver held %s throughout" % (
        o["end"] - o["start"], held if before else held + " (no verdict yet)")


def judge_bypassed(line, window, _):
    """The line was probed (verdicts reached the driver) but put no frame on its own link:
    its probes left by another."""
    return (bool(line.requests) and line.frames == "0",
            "%d requests at the driver, %s frames on its own link" % (len(line.requests),
                                                                       line.frames))


def judge_misreported(line, window, _):
    """Trouble reached the driver while the line had no outage under way."""
    found = unexpected_trouble(line)
    if not found:
        return False, "no trouble verdict without an outage"
    return True, "trouble at %s s with the line's link and servers sound" % ", ".join(
        "%.2f" % t for t in found)


def judge_preflight(line, findings, code):
    """linedetect-check, before the service started, gave the finding for the line (or,
    with clean, none to act on)."""
    if findings is None:
        return False, "no output of linedetect-check (check.json)"
    mine = [f for f in findings if f.get("line") == line.index]
    act = sorted({f["code"] for f in mine if f.get("severity") == "act"})
    if code == "clean":
        return not act, "findings to act on: %s" % (", ".join(act) or "none")
    hits = [f for f in mine if f.get("code") == code]
    if hits:
        return True, hits[0]["text"]
    return False, "its findings for the line: %s" % (
        ", ".join(sorted({f["code"] for f in mine})) or "none")


def read_findings(run):
    """The findings of the run's preflight check, or None without its output."""
    try:
        with open(os.path.join(run, "check.json"), encoding="utf-8") as f:
            return json.load(f).get("findings", [])
    except (OSError, ValueError):
        return None


JUDGES = {"detected": judge_detected, "recovered": judge_recovered,
          "untouched": judge_untouched, "silent": judge_silent, "held": judge_held,
          "unreported": judge_unreported, "bypassed": judge_bypassed,
          "misreported": judge_misreported}


def expectation_text(words, line):
    if words[0] == "preflight":
        return "%s preflight %s" % (line.name, words[2])
    if len(words) > 2:
        return "%s %s within %s windows" % (line.name, words[0], words[2])
    return "%s %s" % (line.name, words[0])


def judge(run, lines, window, stop):
    """One row per expectation: (text, verdict, figure)."""
    rows = []
    findings = read_findings(run)
    for row in read_rows(os.path.join(run, "expect.tsv")):
        words = row.split()
        line = lines[int(words[1])]
        text = expectation_text(words, line)
        if stop is not None and stop.signal:
            rows.append((text, "not judged", "the run was interrupted"))
            continue
        if words[0] == "preflight":
            met, figure = judge_preflight(line, findings, words[2])
            rows.append((text, "met" if met else "NOT MET", figure))
            continue
        if window is None and words[0] in ("detected", "recovered", "unreported", "misreported"):
            rows.append((text, "not met", "no evaluation window could be measured"))
            continue
        most = float(words[2]) if len(words) > 2 else None
        met, figure = JUDGES[words[0]](line, window, most)
        rows.append((text, "met" if met else "NOT MET", figure))
    with open(os.path.join(run, "judged.tsv"), "w") as f:
        for text, verdict, figure in rows:
            f.write("%s\t%s\t%s\n" % (text, verdict.lower(), figure))
    return rows


def judged_report(rows, stop):
    out = ["", "Expectations"]
    for text, verdict, figure in rows:
        out.append("  %-10s %s: %s" % (verdict, text, figure))
    met = sum(1 for _, verdict, _ in rows if verdict == "met")
    if not rows:
        out.append("  (the scenario states none)")
    elif stop is not None and stop.signal:
        out.append("not judged: the run was INTERRUPTED by %s at %.2f s" % (stop.signal, stop.t))
    else:
        out.append("%d of %d expectations met" % (met, len(rows)))
    return "\n".join(out)


# ---- the table after lab/run --all


def table(parent, names):
    out = ["%-18s %-14s %-34s %s" % ("scenario", "expectations", "detection delay",
                                     "recovery delay")]
    for name in names:
        run = os.path.join(parent, name)
        judged = [r.split("\t") for r in read_rows(os.path.join(run, "judged.tsv"))]
        rows = [r for r in csv_rows(os.path.join(run, "outages.tsv"))]
        det = [float(r["detection_delay"]) for r in rows if r["detection_delay"] != "-"]
        rec = [float(r["recovery_delay"]) for r in rows if r["recovery_delay"] != "-"]
        if not os.path.exists(os.path.join(run, "judged.tsv")):
            met = "no result"
        elif any(r[1] == "not judged" for r in judged):
            met = "interrupted"
        else:
            met = "%d/%d met" % (sum(1 for r in judged if r[1] == "met"), len(judged))
        out.append("%-18s %-14s %-34s %s" % (name, met, spread(det), spread(rec)))
    return "\n".join(out)


def csv_rows(path):
    rows = read_rows(path)
    if not rows:
        return []
    head = rows[0].split("\t")
    return [dict(zip(head, r.split("\t"))) for r in rows[1:]]


GREEN, RED, GREY, PALE, HELD = 0x2E9E4F, 0xD7263D, 0xC8C8C8, 0xEEEEEE, 0xC2185B
NOT_PROBED = {"ppp": "PPP line: not probed", "disabled": "disabled: not probed",
              "noaddr": "no address: not probed", "static": "no DNS server: no queries",
              "dhcp": "no DNS server: no queries"}
# Each kind of fault its own colour and its name in the legend.
FAULTS = {"cut": (0xF18F01, "fault: link cut"),
          "dns-down": (0x9C6B30, "fault: DNS server stopped"),
          "drop": (0x3F88C5, "fault: DNS traffic dropped"),
          "wrong-source": (0x2A9D8F, "fault: replies from a wrong source"),
          "wrong-id": (0x264653, "fault: replies with a wrong id"),
          "refuse": (0x7B4FB0, "fault: driver refuses requests"),
          "flood": (0x4A4E69, "fault: junk flood at the probe port")}
# Request marks: (point type, colour, legend) by (good, accepted).
MARKS = {(True, True): (9, GREEN, "request: good, accepted"),
         (False, True): (11, RED, "request: trouble, accepted"),
         (True, False): (8, GREEN, "request: good, REFUSED"),
         (False, False): (10, RED, "request: trouble, REFUSED")}


BOX = "%.3f %.2f %.3f %.3f %.2f %.2f %d"  # x y xlow xhigh ylow yhigh colour


def box(a, b, y, half, colour):
    return BOX % ((a + b) / 2, y, a, b, y - half, y + half, colour)


def state_rows(lines, horizon):
    for line in lines:
        for a, b, state in state_segments(line, horizon):
            colour = GREY if state is None else GREEN if state else RED
            if state is None and not line.probed and not line.requests:
                colour = PALE
            yield box(a, b, line.index, 0.1, colour)


def held_rows(lines):
    """Where the driver holds "good" while the line is out: the thing to see at once."""
    for line in lines:
        for o in line.outages:
            spans = held_good_spans(line, o) if o["refused"] else []
            for a, b in spans:
                yield '%s "driver holds GOOD, line out %.1f s"' % (
                    box(a, b, line.index, 0.16, HELD), b - a)


PLOT_WIDTH_PX, CHAR_PX = 960, 6.5  # the plot area of timeline.gp, a character of its labels


def fault_rows(lines, horizon):
    """Each fault as a box with its name: inside the box in white where it fits, else in
    black just after the box."""
    px_per_s = PLOT_WIDTH_PX / horizon if horizon > 0 else 1.0
    for line in lines:
        slot_ends = []  # faults that overlap go one above the other
        for kind, arg, start, end in sorted(line.faults, key=lambda f: f[2]):
            end = horizon if end is None else end
            slot = next((i for i, e in enumerate(slot_ends) if e <= start), len(slot_ends))
            slot_ends[slot:slot + 1] = [end]
            y = line.index + 0.26 + 0.15 * min(slot, 2)
            label = kind + (" " + arg if arg else "")
            fits = (end - start) * px_per_s >= CHAR_PX * (len(label) + 1)
            at, colour = (start, 0xFFFFFF) if fits else (end, 0x1A1A1A)
            yield '%s "%s" %.3f %d' % (box(start, end, y, 0.065, FAULTS[kind][0]), label, at,
                                       colour)


def request_points(lines):
    for line in lines:
        for t, good, accepted in line.requests:
            pt, colour, _ = MARKS[(good, accepted)]
            yield "%.3f %.2f %d %d" % (t, line.index - 0.22, pt, colour)


def delay_rows(lines, horizon, window):
    """The detection and recovery delays, written at the verdict marks that end them; at the
    start of an outage of two windows or more that brought no verdict, that it did not; at a
    trouble verdict without an outage, that no fault was on the line."""
    px_per_s = PLOT_WIDTH_PX / horizon if horizon > 0 else 1.0
    for line in lines:
        for t in unexpected_trouble(line):
            text = "trouble, no fault on it "
            if t * px_per_s >= CHAR_PX * len(text):
                yield '%.3f %.2f "%s" 1' % (t, line.index - 0.37, text)
            else:
                yield '%.3f %.2f " %s" 0' % (t, line.index - 0.5, text)
        for o in line.outages:
            if o["detected"] is None and window and o["end"] - o["start"] >= 2 * window:
                yield '%.3f %.2f " no verdict at the driver for this outage" 0' % (
                    o["start"], line.index - 0.37)
            # Trouble's delay ends at its mark, good's starts at its own: they never meet.
            if o["detected"] is not None:
                yield '%.3f %.2f "trouble after %.1f s " 1' % (
                    o["detected"], line.index - 0.37, o["detected"] - o["start"])
            if o["recovered"] is not None:
                text = " good %.1f s after its end " % (o["recovered"] - o["end"])
                room = (horizon - o["recovered"]) * px_per_s >= CHAR_PX * len(text)
                # Without room on the right it ends at its mark, one row lower, clear of
                # the trouble delay that may end there too.
                yield '%.3f %.2f "%s" %d' % (o["recovered"], line.index - (0.37 if room else 0.5),
                                             text, 0 if room else 1)


def note_rows(lines, horizon):
    for line in lines:
        if not line.probed:
            yield '%.3f %.2f "%s"' % (horizon * 0.01, line.index, NOT_PROBED[line.mode])


def preflight_rows(lines, run, horizon):
    """Under a line that the preflight check had findings to act on: their codes, where its
    queries leave, and how many frames its own link carried."""
    try:
        with open(os.path.join(run, "check.json"), encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError):
        return
    for line in lines:
        codes = sorted({f["code"] for f in doc.get("findings", [])
                        if f.get("line") == line.index and f.get("severity") == "act"})
        if not codes or not line.probed:
            continue
        egress = sorted({q.get("egress") or "-" for l in doc.get("lines", [])
                         if l.get("line") == line.index for q in l.get("queries", [])})
        text = "preflight: %s: its queries leave by %s" % (", ".join(codes), ", ".join(egress))
        if line.frames is not None:
            text += "; %s frames on its own link %s" % (line.frames, line.ifname)
        yield '%.3f %.2f "%s"' % (horizon * 0.01, line.index - 0.5, text)


def legend(lines, horizon):
    """Key entries for what the picture shows, and nothing else."""
    states = {s for l in lines for _, _, s in state_segments(l, horizon) if l.probed}
    keys = []
    for state, colour, title in ((True, GREEN, "reported good"), (False, RED, "reported trouble"),
                                 (None, GREY, "no verdict yet")):
        if state in states:
            keys.append("keyentry with boxes fc rgb '#%06X' title '%s'" % (colour, title))
    kinds = {f[0] for l in lines for f in l.faults}
    for kind in FAULTS:
        if kind in kinds:
            keys.append("keyentry with boxes fc rgb '#%06X' title '%s'" % FAULTS[kind])
    marks = {(good, accepted) for l in lines for _, good, accepted in l.requests}
    for mark, (pt, colour, title) in MARKS.items():
        if mark in marks:
            keys.append("keyentry with points pt %d ps 1.4 lc rgb '#%06X' title '%s'"
                        % (pt, colour, title))
    if any(held_rows(lines)):
        keys.append("keyentry with boxes fs pattern 4 border lc rgb '#%06X' fc rgb '#%06X'"
                    " title 'driver holds good while the line is out'" % (HELD, HELD))
    return ", ".join(keys) or "NaN notitle"


def write_data(run, name, head, rows):
    with open(os.path.join(run, name), "w") as f:
        f.write("# %s\n" % head)
        for row in rows:
            f.write(row + "\n")


def gnuplot_string(text):
    """A gnuplot string literal: single-quoted, where only a quote needs escaping."""
    return "'%s'" % text.replace("'", "''")


def write_plot(run, lines, horizon, stop, window):
    write_data(run, "plot-states.dat",
               "x y xlow xhigh ylow yhigh colour  (what the service last reported)",
               state_rows(lines, horizon))
    write_data(run, "plot-held.dat",
               "x y xlow xhigh ylow yhigh colour label  (the driver holds good, the line is out)",
               held_rows(lines))
    write_data(run, "plot-faults.dat",
               "x y xlow xhigh ylow yhigh colour label label_x label_colour",
               fault_rows(lines, horizon))
    write_data(run, "plot-requests.dat", "x y pointtype colour  (each request at the driver)",
               request_points(lines))
    write_data(run, "plot-delays.dat",
               "x y text right  (detection and recovery delays; right: text ends at x)",
               delay_rows(lines, horizon, window))
    write_data(run, "plot-notes.dat", "x y text  (lines that the service does not probe)",
               note_rows(lines, horizon))
    write_data(run, "plot-preflight.dat", "x y text  (what the preflight check found)",
               preflight_rows(lines, run, horizon))
    tics = ", ".join('"line %d  %s  %s\\nWAN_INTERFACE_%d" %d'
                     % (l.index, l.ifname, l.mode, l.index + 1, l.index) for l in lines)
    duration = read_number(os.path.join(run, "scenario.duration"))
    interrupted = stop is not None and stop.signal is not None
    with open(os.path.join(run, "plot.vars"), "w") as f:
        f.write("xmax = %.3f\n" % max(horizon, duration if interrupted and duration else 0))
        f.write("stop = %s\n" % ("%.3f" % stop.t if stop is not None else "-1"))
        f.write("interrupted = %s\n" % gnuplot_string(
            "INTERRUPTED by %s at %.1f s: the run was cut short, nothing was judged"
            % (stop.signal, stop.t) if interrupted else ""))
        f.write("stoplabel = %s\n" % gnuplot_string(
            ("interrupted (%s)" % stop.signal) if interrupted else "SIGTERM (scenario end)"))
        f.write("set ytics (%s)\n" % tics)
        f.write("scenario = %s\n" % gnuplot_string(scenario_name(run)))
        f.write("window = %s\n" % gnuplot_string("window %.2f s" % window if window else ""))
        f.write("keys = %s\n" % gnuplot_string(legend(lines, horizon)))


def read_number(path):
    try:
        return float(open(path).read())
    except (OSError, ValueError):
        return None


def scenario_name(run):
    path = os.path.join(run, "scenario.name")
    if os.path.exists(path):
        return open(path).read().strip()
    return os.path.basename(os.path.normpath(run))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--table":
        print(table(sys.argv[2], sys.argv[3:]))
        return 0
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    run = sys.argv[1]
    lines, stop, horizon = load(run)
    if horizon is None:
        horizon = max([t for l in lines for t, _, _ in l.requests] + [0.0])
    window = window_of(lines)
    for line in lines:
        analyse(line, horizon, evaluation_offset(line), window)
    print(report(lines, window, stop))
    rows = judge(run, lines, window, stop)
    print(judged_report(rows, stop))
    write_tables(run, lines, window)
    write_plot(run, lines, horizon, stop, window)
    return 0 if all(verdict == "met" for _, verdict, _ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
