"""A line's quality over a lab run: the windows that the service's status file showed
(status-samples.jsonl), what the lab measured of an impaired line's path (wire-probe.tsv,
wire.tsv), and the expectations judged on them: loss, round-trip, consistent.

Every query of a line is the same datagram, so the status gives a reply's round trip as two
bounds: from the latest query (rtt_*_ms) and from the oldest query not yet answered by count
(rtt_upper_*_ms). The path's own round trip, as the lab measures it with an id per query,
must lie between them."""

import json
import os

from facts import TICK_S, WINDOW_TICKS
from run_files import read_rows

# A window is its quiet ticks at the least: without the time it closed (a service before
# closed_ms), a window that a later document repeats unchanged within most of that is taken
# for the same window written again.
SHORTEST_WINDOW = WINDOW_TICKS * TICK_S

# How far the path's round trip may lie outside the status's bounds, in ms: the path's
# jitter and the time the service takes to read a reply on a loaded machine.
ROUND_TRIP_SLACK_MS = 100.0


def load_windows(run, lines, window):
    """Each line's windows as the status showed them, each once: line.windows, a list of
    (t, verdict, window object) in seconds from the service's start."""
    t0 = float(open(os.path.join(run, "start.time")).read())
    apart = 0.9 * (window or SHORTEST_WINDOW)
    for line in lines:
        line.windows = []
    for row in read_rows(os.path.join(run, "status-samples.jsonl")):
        stamp, _, text = row.partition(" ")
        try:
            document = json.loads(text)
        except ValueError:
            continue
        t = float(stamp) - t0
        for entry in document.get("lines", []):
            w = entry.get("window")
            index = entry.get("line")
            if not isinstance(w, dict) or index not in range(len(lines)):
                continue
            seen = lines[index].windows
            if seen and same_window(seen[-1], t, w, apart):
                continue
            seen.append((t, entry.get("verdict"), w))


def same_window(last, t, w, apart):
    """Whether w, seen at t, is the window last already holds, written again."""
    if "closed_ms" in w and "closed_ms" in last[2]:
        return w["closed_ms"] == last[2]["closed_ms"]
    return last[2] == w and t - last[0] < apart


def totals(line):
    """(windows, queries, replies, rtt min, mean, max, upper mean, upper max) over the line's
    windows: min, mean and max of the round trip's lower bound, mean and max of its upper
    bound (the lower one's where a window has none)."""
    queries = sum(w.get("queries") or 0 for _, _, w in line.windows)
    replies = sum(w.get("replies") or 0 for _, _, w in line.windows)
    mins, maxes, upper_maxes, weighted, upper_weighted, counted = [], [], [], 0.0, 0.0, 0
    for _, _, w in line.windows:
        for s in w.get("per_server") or []:
            if s.get("replies") and s.get("rtt_mean_ms") is not None:
                mins.append(s["rtt_min_ms"])
                maxes.append(s["rtt_max_ms"])
                upper_maxes.append(s.get("rtt_upper_max_ms", s["rtt_max_ms"]))
                weighted += s["rtt_mean_ms"] * s["replies"]
                upper_weighted += s.get("rtt_upper_mean_ms", s["rtt_mean_ms"]) * s["replies"]
                counted += s["replies"]
    mean = weighted / counted if counted else None
    upper = upper_weighted / counted if counted else None
    return (len(line.windows), queries, replies, min(mins) if mins else None, mean,
            max(maxes) if maxes else None, upper, max(upper_maxes) if upper_maxes else None)


def ms(v):
    return "-" if v is None else "%.1f" % v if v < 10 else "%.0f" % v


def status_text(line):
    n, queries, replies, lo, mean, hi, upper, upper_hi = totals(line)
    if not n:
        return "the status showed no window of the line"
    lost = 100.0 * (queries - replies) / queries if queries else 0.0
    silent = sum(1 for _, _, w in line.windows if not w.get("replies"))
    return ("the status showed %d windows: %d queries, %d replies (%.1f %% unanswered), "
            "%d windows without a reply, round trip %s/%s/%s ms (min/mean/max) from the "
            "latest query, %s/%s ms (mean/max) from the oldest unanswered"
            % (n, queries, replies, lost, silent, ms(lo), ms(mean), ms(hi), ms(upper),
               ms(upper_hi)))


def wire_text(run, line):
    """What the lab measured of the line's path, or nothing for an untouched line."""
    parts = []
    for row in read_rows(os.path.join(run, "wire-probe.tsv")):
        index, sent, answered, lo, median, hi = row.split()
        if int(index) == line.index:
            parts.append("the lab's %s queries before the start: %s answered, round trip "
                         "%s/%s/%s ms (min/median/max)" % (sent, answered, lo, median, hi))
    for row in read_rows(os.path.join(run, "wire.tsv")):
        index, out, reached, back, came = (int(x) for x in row.split())
        if index == line.index and out and back:
            parts.append("frames through its wirefilter: %d of %d to the ISP (%.1f %% lost), "
                         "%d of %d back (%.1f %% lost)"
                         % (reached, out, 100.0 * (out - reached) / out, came, back,
                            100.0 * (back - came) / back))
    return "; ".join(parts)


def judge_loss(line, lo, hi):
    """The status showed between lo and hi percent of the line's queries unanswered."""
    n, queries, replies = totals(line)[:3]
    if not queries:
        return False, status_text(line)
    lost = 100.0 * (queries - replies) / queries
    return lo <= lost <= hi, status_text(line) + "; %d verdicts at the driver" % len(line.requests)


def lab_round_trip(run, line):
    """(answered, median ms) of the lab's own queries to the line's server, or None."""
    for row in read_rows(os.path.join(run, "wire-probe.tsv")):
        index, _, answered, _, median, _ = row.split()
        if int(index) == line.index and median != "-":
            return int(answered), float(median)
    return None


def judge_round_trip(run, line, lo, hi):
    """The path's round trip as the lab measured it (its median, each query with an id of
    its own) is between lo and hi milliseconds, and lies within the bounds the status gave
    its replies' round trips: the means over the run of the bound from the latest query and
    of the bound from the oldest unanswered, give or take ROUND_TRIP_SLACK_MS."""
    lab = lab_round_trip(run, line)
    figures = totals(line)
    lower, upper = figures[4], figures[6]
    if lab is None:
        return False, "the lab measured no round trip of the line; " + status_text(line)
    answered, measured = lab
    text = "the lab measured %s ms (median of %d replies)" % (ms(measured), answered)
    if lower is None:
        return False, text + "; " + status_text(line)
    within = lower - ROUND_TRIP_SLACK_MS <= measured <= upper + ROUND_TRIP_SLACK_MS
    text += ", %s the status's bounds %s to %s ms (means)" % (
        "within" if within else "outside", ms(lower), ms(upper))
    return lo <= measured <= hi and within, text + "; " + status_text(line)


def judge_consistent(line):
    """In every window the status showed, the verdict was good when the window had a reply
    and trouble when it had none: no dead window held good, no live one called trouble."""
    judged = [(t, v, w) for t, v, w in line.windows if v in ("good", "trouble")]
    if not judged:
        return False, "the status showed no judged window of the line"
    wrong = [(t, v) for t, v, w in judged if (v == "good") != bool(w.get("replies"))]
    dead = sum(1 for _, _, w in judged if not w.get("replies"))
    figure = "%d windows judged, %d without a reply" % (len(judged), dead)
    if wrong:
        return False, figure + "; the verdict did not follow the replies at %s s" % ", ".join(
            "%.2f (%s)" % (t, v) for t, v in wrong[:5])
    return True, figure + ", each verdict as its window's replies say"
