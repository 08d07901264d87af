#!/usr/bin/env python3
"""Timeline of one lab run: what each line went through against what the service reported.

Usage: timeline.py RUN_DIR

Reads the run's files (lines.tsv, start.time, faults.log, driver.log, trace.log,
link-counts.tsv), prints the timeline, and writes beside them:
  outages.tsv   one row per outage of a line, with its detection and recovery delays
  requests.tsv  one row per request that reached the driver
  plot-*.dat, plot.vars   the data that timeline.gp draws
Times are seconds from the service's start.
"""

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

    def describe(self):
        text = "line %d  %-5s %-8s" % (self.index, self.ifname, self.mode)
        if self.mode in ("static", "dhcp", "noaddr"):
            text += " address %s, dns=%s" % (self.addr, self.dns)
            if self.resolver == "public":
                text += " (public resolver)"
        if self.frames is not None:
            text += "; %s frames on its link" % self.frames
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
            stop = t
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
    horizon = t_end if t_end is not None else stop
    return lines, stop, horizon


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
        out += ["", "stopped by SIGTERM at %.2f" % stop]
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


GREEN, RED, GREY, PALE = 0x2E9E4F, 0xD7263D, 0xC8C8C8, 0xEEEEEE
ORANGE, SLATE, PURPLE = 0xF18F01, 0x8A94A6, 0x7B4FB0
NOT_PROBED = {"ppp": "PPP line: not probed", "disabled": "disabled: not probed",
              "noaddr": "no address: not probed", "static": "no DNS server: no queries",
              "dhcp": "no DNS server: no queries"}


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


def driver_rows(lines, horizon):
    for line in lines:
        for a, b, state in driver_segments(line, horizon):
            yield box(a, b, line.index, 0.035, GREEN if state else RED)


def fault_rows(lines, horizon):
    for line in lines:
        slot_ends = []  # faults that overlap go one above the other
        for kind, arg, start, end in sorted(line.faults, key=lambda f: f[2]):
            end = horizon if end is None else end
            slot = next((i for i, e in enumerate(slot_ends) if e <= start), len(slot_ends))
            slot_ends[slot:slot + 1] = [end]
            y = line.index + 0.27 + 0.17 * min(slot, 2)
            cuts = kind in LINE_OUT_FAULTS or any(kind in o["kinds"] for o in line.outages)
            colour = PURPLE if kind == "refuse" else ORANGE if cuts else SLATE
            label = kind + ("-" + arg if arg else "")
            yield '%s "%s"' % (box(start, end, y, 0.075, colour), label)


def request_points(lines):
    for line in lines:
        for t, good, accepted in line.requests:
            pt = (9 if good else 11) if accepted else 2
            yield "%.3f %.2f %d %d" % (t, line.index - 0.28, pt, GREEN if good else RED)


def note_rows(lines, horizon):
    for line in lines:
        if not line.probed:
            yield '%.3f %.2f "%s"' % (horizon * 0.01, line.index, NOT_PROBED[line.mode])


def write_data(run, name, head, rows):
    with open(os.path.join(run, name), "w") as f:
        f.write("# %s\n" % head)
        for row in rows:
            f.write(row + "\n")


def gnuplot_string(text):
    """A gnuplot string literal: single-quoted, where only a quote needs escaping."""
    return "'%s'" % text.replace("'", "''")


def write_plot(run, lines, horizon, stop):
    write_data(run, "plot-states.dat",
               "x y xlow xhigh ylow yhigh colour  (what the service last reported)",
               state_rows(lines, horizon))
    write_data(run, "plot-driver.dat",
               "x y xlow xhigh ylow yhigh colour  (the driver holds an older verdict)",
               driver_rows(lines, horizon))
    write_data(run, "plot-faults.dat", "x y xlow xhigh ylow yhigh colour label",
               fault_rows(lines, horizon))
    write_data(run, "plot-requests.dat", "x y pointtype colour  (each request at the driver)",
               request_points(lines))
    write_data(run, "plot-notes.dat", "x y text  (lines that the service does not probe)",
               note_rows(lines, horizon))
    tics = ", ".join('"line %d %s %s" %d' % (l.index, l.ifname, l.mode, l.index) for l in lines)
    with open(os.path.join(run, "plot.vars"), "w") as f:
        f.write("xmax = %.3f\n" % horizon)
        f.write("stop = %s\n" % ("%.3f" % stop if stop is not None else "-1"))
        f.write("set ytics (%s)\n" % tics)
        f.write("scenario = %s\n" % gnuplot_string(scenario_name(run)))


def scenario_name(run):
    path = os.path.join(run, "scenario.name")
    if os.path.exists(path):
        return open(path).read().strip()
    return os.path.basename(os.path.normpath(run))


def main():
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
    write_tables(run, lines, window)
    write_plot(run, lines, horizon, stop)


if __name__ == "__main__":
    main()
