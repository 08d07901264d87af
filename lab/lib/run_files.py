"""A lab run's files as lab/run leaves them: lines.tsv, start.time, end.time, faults.log,
driver.log, trace.log, link-counts.tsv, check.json. Each line with its faults, the requests
that reached the driver and its bursts; the stop. Times are seconds from the service's start.
"""

import json
import os

from facts import BURST_TEXT, LINE_STATE_GOOD, pattern

BURST = pattern(BURST_TEXT)


def read_rows(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


class Line:
    def __init__(self, fields):
        self.index = int(fields[0])
        self.mode, self.ifname, self.dns, self.resolver, self.addr = fields[1:6]
        # the impairment in the line's path, each way: wirefilter's delay and loss, or "-"
        self.delay, self.loss = (fields[6:8] + ["-", "-"])[:2]
        self.windows = []  # (t, verdict, window) as the status file showed them
        self.frames = None
        self.faults = []  # [kind, arg, start, end]
        self.requests = []  # (t, good, accepted)
        self.bursts = []
        self.outages = []
        self.reads = []  # (t, address): the address a start of the service read for the line
        self.queried_from = {}  # address -> queries that the line's DNS servers logged from it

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
        if self.delay != "-":
            text += ", delay %s ms each way" % self.delay
        if self.loss != "-":
            text += ", loss %s %% each way" % self.loss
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
        good = words[2] == str(LINE_STATE_GOOD)
        by_if[words[1]].requests.append((float(words[0]) - t0, good, words[3] == "accepted"))
    loading = None  # the line whose configuration the trace is showing
    for row in read_rows(os.path.join(run, "trace.log")):
        stamp, _, text = row.partition(" ")
        burst = BURST.match(text)
        if burst:
            lines[int(burst.group(1))].bursts.append(float(stamp) - t0)
        elif text.startswith("line ") and text.endswith(" config..."):
            loading = int(text.split()[1])
        elif loading is not None and text.startswith(("in dhcp file, ip = ", "in file, ip = ")):
            lines[loading].reads.append((float(stamp) - t0, text.split(" = ", 1)[1].strip()))
    for line in lines:
        for n in (1, 2):
            for row in read_rows(os.path.join(run, "isp%d" % line.index, "dns%d.log" % n)):
                if "query[" in row and " from " in row:
                    source = row.rsplit(" from ", 1)[1].strip()
                    line.queried_from[source] = line.queried_from.get(source, 0) + 1
    starts = [float(r) - t0 for r in read_rows(os.path.join(run, "starts.log"))]
    horizon = t_end if t_end is not None else stop.t if stop else None
    return lines, stop, horizon, starts


class Stop:
    """The SIGTERM to the service: at the scenario's end, or early by a signal to the run."""

    def __init__(self, t, signal):
        self.t = t
        self.signal = signal  # None for the scenario's own stop

    def describe(self):
        if self.signal:
            return "INTERRUPTED by %s: the service was stopped at %.2f s" % (self.signal, self.t)
        return "stopped by SIGTERM at %.2f, as the scenario says" % self.t


def read_findings(run):
    """The findings of the run's preflight check, or None without its output."""
    try:
        with open(os.path.join(run, "check.json"), encoding="utf-8") as f:
            return json.load(f).get("findings", [])
    except (OSError, ValueError):
        return None


def csv_rows(path):
    rows = read_rows(path)
    if not rows:
        return []
    head = rows[0].split("\t")
    return [dict(zip(head, r.split("\t"))) for r in rows[1:]]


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
