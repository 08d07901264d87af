"""The data that timeline.gp draws a run's picture from: plot-*.dat and plot.vars."""

import json
import os

from judging import held_good_spans, state_segments, unexpected_trouble
from run_files import read_number, scenario_name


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
          "renumber": (0x8D99AE, "fault: moved to another address by its DHCP server"),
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
        for t in unexpected_trouble(line):
            text = "trouble, no fault on it "
            if t * px_per_s >= CHAR_PX * len(text):
                yield '%.3f %.2f "%s" 1' % (t, line.index - 0.37, text)
            else:
                yield '%.3f %.2f " %s" 0' % (t, line.index - 0.5, text)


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
