"""What a lab run shows: each outage of a line matched with the verdicts it caused, trouble
without an outage, and the scenario's expectations (expect.tsv) judged into judged.tsv."""

import os
import statistics

from facts import BURSTS_PER_WINDOW, TICK_S
from line_quality import judge_consistent, judge_loss, judge_round_trip
from probe_judging import judge_probe_agrees
from run_files import read_findings, read_rows


# Faults that cut a line off from its DNS servers as far as the service can tell: no
# acceptable reply can come back while one of them lasts. dns-down does so only when every
# server the line uses is down; refuse touches the driver, not the line.
LINE_OUT_FAULTS = {"cut", "drop", "wrong-source", "wrong-id"}


TICK = TICK_S  # an evaluation falls on the quiet tick after the window's last burst


def window_of(lines):
    """Wall time of an evaluation window, its bursts, as the trace shows it."""
    periods = []
    for line in lines:
        periods += [b - a for a, b in zip(line.bursts, line.bursts[1:])]
    return BURSTS_PER_WINDOW * statistics.median(periods) if periods else None


def evaluations(line, offset=TICK):
    """Estimated moments of the line's evaluations: the tick after each window's last burst,
    which comes after the bursts of that tick and a quiet tick."""
    return [line.bursts[k] + offset
            for k in range(BURSTS_PER_WINDOW - 1, len(line.bursts), BURSTS_PER_WINDOW)]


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
    reach = (window * (BURSTS_PER_WINDOW + 1) / BURSTS_PER_WINDOW if window else float("inf"))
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


def judge_renumbered(line, window, most, starts):
    """After the line's DHCP server moved it: the service started again once, read the new
    address, probed from it and had a verdict of the line at the driver within `most` windows
    of the change; and no verdict of the line reached the driver from the service that still
    held the old address."""
    moves = [f[2] for f in line.faults if f[0] == "renumber"]
    if not moves:
        return False, "the line was never renumbered"
    t = moves[0]
    old = [a for r, a in line.reads if r < t]
    later = [s for s in starts if s > t]
    if not later:
        return False, "the service was not started again after the change at %.2f s" % t
    restart = later[0]
    new = [a for r, a in line.reads if r > restart]
    if not new or (old and new[0] == old[-1]):
        return False, "the service started at %.2f s read %s, the old address" % (
            restart, new[0] if new else "no address")
    queries = line.queried_from.get(new[0], 0)
    stale = [r for r, _, _ in line.requests if t < r < restart]
    fresh = [r for r, _, _ in line.requests if r > restart]
    figure = ("restarted %.2f s after the change (%d restarts in the run), %d queries from %s" %
              (restart - t, len(starts) - 1, queries, new[0]))
    if stale:
        return False, figure + "; a verdict of the old address at %.2f s" % stale[0]
    if not fresh:
        return False, figure + "; no verdict after the restart"
    figure += "; judged again after " + in_windows(fresh[0] - t, window)
    return (queries > 0 and fresh[0] - t <= most * window and len(starts) == 1 + len(moves),
            figure)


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


JUDGES = {"detected": judge_detected, "recovered": judge_recovered,
          "untouched": judge_untouched, "silent": judge_silent, "held": judge_held,
          "unreported": judge_unreported, "bypassed": judge_bypassed,
          "misreported": judge_misreported}


# Judged on what the status file and the probe showed (line_quality.py, probe_judging.py).
QUALITY = {"loss": lambda run, line, lo, hi: judge_loss(line, lo, hi),
           "round-trip": judge_round_trip,
           "consistent": lambda run, line: judge_consistent(line),
           "probe-agrees": judge_probe_agrees}


def expectation_text(words, line):
    if words[0] == "preflight":
        return "%s preflight %s" % (line.name, words[2])
    if words[0] in ("loss", "round-trip"):
        return "%s %s %s to %s %s" % (line.name, words[0], words[2], words[3],
                                      "%" if words[0] == "loss" else "ms")
    if len(words) > 2:
        return "%s %s within %s windows" % (line.name, words[0], words[2])
    return "%s %s" % (line.name, words[0])


def judge(run, lines, window, stop, starts):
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
        if words[0] in QUALITY:
            met, figure = QUALITY[words[0]](run, line, *[float(w) for w in words[2:]])
            rows.append((text, "met" if met else "NOT MET", figure))
            continue
        if words[0] == "preflight":
            met, figure = judge_preflight(line, findings, words[2])
            rows.append((text, "met" if met else "NOT MET", figure))
            continue
        if window is None and words[0] in ("detected", "recovered", "unreported", "misreported",
                                           "renumbered"):
            rows.append((text, "not met", "no evaluation window could be measured"))
            continue
        most = float(words[2]) if len(words) > 2 else None
        if words[0] == "renumbered":
            met, figure = judge_renumbered(line, window, most, starts)
        else:
            met, figure = JUDGES[words[0]](line, window, most)
        rows.append((text, "met" if met else "NOT MET", figure))
    with open(os.path.join(run, "judged.tsv"), "w") as f:
        for text, verdict, figure in rows:
            f.write("%s\t%s\t%s\n" % (text, verdict.lower(), figure))
    return rows
