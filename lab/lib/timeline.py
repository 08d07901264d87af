#!/usr/bin/env python3
"""Timeline of one lab run: what each line went through against what the service reported.

Usage: timeline.py RUN_DIR
       timeline.py --table DIR NAME...    (one row per run DIR/NAME, after lab/run --all)

Reads the run's files (run_files.py), matches outages with verdicts and judges the scenario's
expectations (judging.py), prints the timeline and one line per expectation, and writes
beside the files:
  outages.tsv   one row per outage of a line, with its detection and recovery delays
  requests.tsv  one row per request that reached the driver
  judged.tsv    one row per expectation: what, met or not met or not judged, the figure
  plot-*.dat, plot.vars   the data that timeline.gp draws (picture.py)
Times are seconds from the service's start. Exits 0 when every expectation was met, 1 when
one was not or the run was interrupted.
"""

import os
import statistics
import sys

from judging import analyse, evaluation_offset, judge, unexpected_trouble, window_of
from line_quality import load_windows, status_text, wire_text
from picture import write_plot
from run_files import csv_rows, load, read_rows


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


def flood_text(run, line):
    """What the line's flood sent (isp<LINE>/flood.count: datagrams, seconds), if one ran."""
    rows = read_rows(os.path.join(run, "isp%d" % line.index, "flood.count"))
    if not rows:
        return ""
    sent, seconds = rows[0].split()
    rate = int(sent) / float(seconds) if float(seconds) > 0 else 0
    return "%s datagrams in %s s, %.0f a second" % (sent, seconds, rate)


def line_rows(run, line, window):
    out = ["", line.describe()]
    wire = wire_text(run, line)
    if wire:
        out.append("  path    " + wire)
    if line.windows:
        out.append("  status  " + status_text(line))
    for kind, arg, start, end in line.faults:
        out.append("  fault   %s .. %s  %s%s"
                   % (fmt(start), fmt(end), kind, " " + arg if arg else ""))
    flood = flood_text(run, line)
    if flood:
        out.append("  flood   " + flood)
    out += request_rows(line)
    for o in line.outages:
        out += outage_rows(o, window)
    for t in unexpected_trouble(line):
        if line.loss != "-":
            out.append("  trouble at %s, a window without a reply on a line that loses %s %%"
                       " each way" % (fmt(t), line.loss))
        else:
            out.append("  UNEXPECTED trouble at %s, with no outage under way" % fmt(t))
    if line.probed and not line.requests:
        out.append("  no verdict reached the driver")
    return out


def report(run, lines, window, stop):
    out = ["Timeline (seconds from the service's start; evaluation window %s)"
           % ("%.2f s" % window if window else "unknown")]
    for line in lines:
        out += line_rows(run, line, window)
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


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--table":
        print(table(sys.argv[2], sys.argv[3:]))
        return 0
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    run = sys.argv[1]
    lines, stop, horizon, starts = load(run)
    if horizon is None:
        horizon = max([t for l in lines for t, _, _ in l.requests] + [0.0])
    window = window_of(lines)
    for line in lines:
        analyse(line, horizon, evaluation_offset(line), window)
    load_windows(run, lines, window)
    print(report(run, lines, window, stop))
    rows = judge(run, lines, window, stop, starts)
    print(judged_report(rows, stop))
    write_tables(run, lines, window)
    write_plot(run, lines, horizon, stop, window)
    return 0 if all(verdict == "met" for _, verdict, _ in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
