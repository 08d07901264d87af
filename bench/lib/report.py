#!/usr/bin/env python3
"""Prints bench/run's tables from the figures its measurements left in RUNS.

Usage: report.py [--footprint] RUNS SECONDS REPEATS    (--footprint: that table alone)

Footprint: medians over the repeats with min and max; each ratio is taken within one repeat
(the contenders ran side by side) and then summarised the same way. Timing fidelity: the
service's queries as the DNS responder stamped them and its log records, against the
schedule's figures. Growth, heap and hot paths: as measured.
"""
import datetime
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab", "lib"))
from facts import (BURST_GAP_S, BURSTS_PER_WINDOW, LINE_COUNT,  # noqa: E402  the service's
                   QUERIES_PER_BURST_TWO_SERVERS, TICK_S, TICKS_PER_BURST, VERDICT_GOOD_RECORD,
                   VERDICT_TROUBLE_RECORD, WINDOW_TICKS)

CONTENDERS = ("ref_c", "ref_cpp", "service")
TITLES = {"ref_c": "C reference", "ref_cpp": "C++ reference", "service": "service"}
ROWS = (
    ("cpu_ms_per_s", "CPU (user+sys), ms/s", 3),
    ("wakeups_per_s", "wakeups (voluntary switches)/s", 2),
    ("rss_kb", "resident, kB", 0),
    ("peak_kb", "peak resident, kB", 0),
    ("private_kb", "private (RssAnon), kB", 0),
    ("own_kb", "resident outside shared libraries, kB", 0),
    ("stripped_bytes", "stripped binary, bytes", 0),
)

# The schedule, as the service defines it, and the pauses the bench's lines add: each line
# has two DNS servers, so its burst is that many rounds with a burst gap after each, and all
# the lines burst in the same tick. A line's tick count starts at zero: its first burst comes
# on the tick after the count reached a burst's ticks.
BURST_TICKS = TICKS_PER_BURST
WINDOW_BURSTS = BURSTS_PER_WINDOW
FIRST_BURST_TICK = TICKS_PER_BURST + 1
PAUSE_PER_LINE_BURST_S = QUERIES_PER_BURST_TWO_SERVERS * BURST_GAP_S
PAUSE_PER_BURST_TICK_S = LINE_COUNT * PAUSE_PER_LINE_BURST_S
LINE0_ADDRESS = "127.0.0.2"  # line 0's address in bench/lib/inside.sh


def read_figures(path):
    figures = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and re.fullmatch(r"-?[0-9.]+(e[-+]?[0-9]+)?", parts[1]):
                figures.setdefault(parts[0], []).append(float(parts[1]))
    return figures


def summary(values, digits):
    if not values:
        return "–"
    fmt = "{:,.%df}" % digits
    mid = fmt.format(statistics.median(values))
    if len(values) == 1:
        return mid
    return "%s (%s–%s)" % (mid, fmt.format(min(values)), fmt.format(max(values)))


def footprint(runs, repeats):
    per = {c: {} for c in CONTENDERS}
    for c in CONTENDERS:
        for r in range(1, repeats + 1):
            path = os.path.join(runs, "%s.%d" % (c, r))
            if os.path.exists(path):
                for key, values in read_figures(path).items():
                    per[c].setdefault(key, []).append(values[0])
    print("| | %s | service / C | service / C++ |" % " | ".join(TITLES[c] for c in CONTENDERS))
    print("|---|---|---|---|---|---|")
    for key, title, digits in ROWS:
        cells = [summary(per[c].get(key, []), digits) for c in CONTENDERS]
        ratios = []
        for ref in ("ref_c", "ref_cpp"):
            pairs = zip(per["service"].get(key, []), per[ref].get(key, []))
            ratios.append(summary([s / r for s, r in pairs if r > 0], 2))
        print("| %s | %s | %s |" % (title, " | ".join(cells), " | ".join(ratios)))
    notify = [per["service"].get(k, []) for k in ("notify_status_per_min", "notify_watchdog_per_min")]
    if all(notify):
        print("\nThe service ran with `NOTIFY_SOCKET` (a reader counting its messages) and "
              "`WATCHDOG_USEC=30000000`, as under the shipped unit, and wrote its status file: "
              "notify messages a minute, STATUS= %s, WATCHDOG=1 %s." % (
                  summary(notify[0], 2), summary(notify[1], 2)))


def query_times(path, source):
    """Arrival times of the queries from source, as the responder stamped them."""
    times = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0].startswith(source + ":") and fields[-1].startswith("at="):
                times.append(float(fields[-1][3:]))
    return times


def bursts_of(path):
    """The first query of each burst of line 0: a burst is the queries less than 0.5 s apart."""
    times = query_times(path, LINE0_ADDRESS)
    return [t for i, t in enumerate(times) if i == 0 or t - times[i - 1] > 0.5]


def record_times(path, pattern):
    """Times of the log records whose text matches pattern."""
    times = []
    with open(path) as f:
        for line in f:
            fields = line.split(" ", 3)
            if len(fields) == 4 and re.search(pattern, fields[3]):
                stamp = datetime.datetime.strptime(fields[0] + " " + fields[1], "%Y-%m-%d %H:%M:%S.%f")
                times.append(stamp.timestamp())
    return times


def burst_periods(path):
    bursts = bursts_of(path)
    return [b - a for a, b in zip(bursts, bursts[1:])], bursts


def fidelity(runs, repeats):
    periods, windows, firsts, verdicts = [], [], [], []
    for r in range(1, repeats + 1):
        base = os.path.join(runs, "service.%d" % r)
        if not os.path.exists(base + ".queries"):
            continue
        p, bursts = burst_periods(base + ".queries")
        periods += p
        windows += [b - a for a, b in zip(bursts, bursts[WINDOW_BURSTS:])]
        start = record_times(base + ".records", r"run start")
        verdict = record_times(base + ".records", "|".join(
            "^%s$" % re.escape(text % 0) for text in (VERDICT_GOOD_RECORD, VERDICT_TROUBLE_RECORD)))
        if start and bursts:
            firsts.append(bursts[0] - start[0])
        if start and verdict:
            verdicts.append(verdict[0] - start[0])
    period_s = BURST_TICKS * TICK_S + PAUSE_PER_BURST_TICK_S
    window_s = WINDOW_BURSTS * period_s
    first_verdict_s = (FIRST_BURST_TICK + BURST_TICKS * (WINDOW_BURSTS - 1) + 1) * TICK_S + (
        WINDOW_BURSTS * PAUSE_PER_BURST_TICK_S)
    print("| | measured, s: median (min–max) | from the schedule, s |")
    print("|---|---|---|")
    pauses_ms = PAUSE_PER_BURST_TICK_S * 1000
    print("| burst period (%d ticks + %.0f ms of pauses) | %s | %.3f |" % (
        BURST_TICKS, pauses_ms, summary(periods, 3), period_s))
    print("| evaluation window (%d ticks + %d bursts' pauses) | %s | %.3f |" % (
        WINDOW_TICKS, WINDOW_BURSTS, summary(windows, 3), window_s))
    print("| first burst after the start record (%d ticks) | %s | %.3f |" % (
        FIRST_BURST_TICK, summary(firsts, 3), FIRST_BURST_TICK * TICK_S))
    print("| first verdict after the start record (%d ticks + %d bursts' pauses) | %s | %.3f |" % (
        FIRST_BURST_TICK + BURST_TICKS * (WINDOW_BURSTS - 1) + 1, WINDOW_BURSTS,
        summary(verdicts, 3), first_verdict_s))
    stops_path = os.path.join(runs, "stops")
    stops = read_figures(stops_path).get("stop_ms", []) if os.path.exists(stops_path) else []
    if stops:
        print("| stop after SIGTERM, %d stops: median / worst | %.1f ms / %.1f ms | within 100 ms, a burst under way included (%s) |" % (
            len(stops), statistics.median(stops), max(stops),
            "met" if max(stops) < 100 else "NOT met"))
    return statistics.median(periods) if periods else None


SMALL_LOAD = "load.mixed-100"  # the yardstick of what a larger file's load costs


def growth(runs, normal_period):
    """Each load's time, its peak beyond the small file's per extra line, and what it holds after."""
    loads = {f: read_figures(os.path.join(runs, f)) for f in os.listdir(runs) if f.startswith("load.")}
    small = loads.get(SMALL_LOAD)
    print("| gateway file | lines | exec to first socket, ms | peak resident, kB | "
          "load's memory per line, bytes | resident after, kB | resident after / %s's | "
          "private after, kB |" % SMALL_LOAD.split(".")[1])
    print("|---|---|---|---|---|---|---|---|")
    for name in sorted(loads, key=lambda n: (n.split("-")[0], loads[n]["lines"][0])):
        fig = loads[name]
        lines = fig["lines"][0]
        per_line = ratio = "–"
        if small and "peak_kb" in fig and lines > small["lines"][0]:
            per_line = "{:,.0f}".format(
                (fig["peak_kb"][0] - small["peak_kb"][0]) * 1024 / (lines - small["lines"][0]))
        if small and "rss_kb" in fig:
            ratio = "%.2f" % (fig["rss_kb"][0] / small["rss_kb"][0])
        print("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name.split(".")[1], "{:,}".format(int(lines)), "{:,.1f}".format(fig["first_socket_ms"][0]),
            "{:,.0f}".format(fig.get("peak_kb", [0])[0]), per_line,
            "{:,.0f}".format(fig.get("rss_kb", [0])[0]), ratio,
            "{:,.0f}".format(fig.get("private_kb", [0])[0])))
    path = os.path.join(runs, "failbind")
    if os.path.exists(path) and normal_period:
        fig = read_figures(path)
        periods, _ = burst_periods(path + ".queries")
        if periods:
            period = statistics.median(periods)
            cpu_per_tick = fig["cpu_ms_per_s"][0] * period / BURST_TICKS
            # The failing line never bursts, so its pauses are missing from the period.
            expected = normal_period - PAUSE_PER_LINE_BURST_S
            # Rounded first, so that no delay within the noise prints as -0.0.
            delay = round((period - expected) / BURST_TICKS * 1000, 1) + 0.0
            print()
            print("A line whose binds all fail (line 3 on an address no link holds): %.1f ms of CPU per tick "
                  "(the whole process, %.0f ms/s); the other lines' burst period %.3f s against %.3f s "
                  "without it (three lines' pauses), so each tick comes %.1f ms later." % (
                      cpu_per_tick, fig["cpu_ms_per_s"][0], period, expected, delay))


def unaddressed(runs):
    """Line 3 on an address no link holds, against the same gateway with line 3 disabled: the
    other lines' burst period (line 0's, from the responder's stamps) and the service's CPU."""
    base = os.path.join(runs, "unaddressed")
    if not os.path.exists(base + ".queries"):
        return
    figures, periods = {}, {}
    bursts = bursts_of(base + ".queries")
    for phase in ("without", "with"):
        fig = read_figures("%s.%s" % (base, phase))
        inside = [t for t in bursts if fig["from"][0] <= t <= fig["to"][0]]
        figures[phase] = fig
        periods[phase] = statistics.median([b - a for a, b in zip(inside, inside[1:])])
    period_ratio = periods["with"] / periods["without"]
    cpu_ratio = figures["with"]["cpu_ms_per_s"][0] / figures["without"]["cpu_ms_per_s"][0]
    print()
    print("| line 3 | other lines' burst period, s | service CPU, ms/s |")
    print("|---|---|---|")
    print("| disabled | %.4f | %.3f |" % (periods["without"], figures["without"]["cpu_ms_per_s"][0]))
    print("| on an address no link holds | %.4f | %.3f |" % (periods["with"], figures["with"]["cpu_ms_per_s"][0]))
    print("| ratio (target: period within 2 %%, CPU within 1.5x) | %.4f (%s) | %.2f (%s) |" % (
        period_ratio, "met" if abs(period_ratio - 1) <= 0.02 else "NOT met",
        cpu_ratio, "met" if cpu_ratio <= 1.5 else "NOT met"))


FLOOD_RATES = (("none", "no flood"), ("1000", "1,000/s"), ("10000", "10,000/s"),
               ("0", "one sender, as fast as it goes"), ("two", "two such senders"))


SERVER_FLOOD_RATES = (("server.10000", "10,000/s"), ("server.100000", "100,000/s"),
                      ("server.0", "as fast as it goes"))


def flood(runs, rates=FLOOD_RATES, line=0):
    """The service's CPU under a flood at a line's port, and that line's false verdicts."""
    rows = []
    for quota, held in (("0", "no"), ("10", "10 % of one CPU")):
        for rate, title in rates:
            path = os.path.join(runs, "flood.%s.%s" % (quota, rate))
            if not os.path.exists(path):
                continue
            fig = read_figures(path)
            rows.append("| %s | %s | %s | %s | %s | %d |" % (
                title, held, "{:,.0f}".format(fig["sent_per_s"][0]) if rate != "none" else "0",
                "{:,.2f}".format(fig["cpu_ms_per_s"][0]),
                "{:,.0f}".format(fig["stray_lines_per_s"][0]),
                int(fig.get("trouble_flooded", fig.get("trouble_0"))[0])))
    if not rows:
        return
    print("| flood | CPU quota | sent, datagrams/s | service CPU, ms/s | stray lines printed/s "
          "| line %d reported trouble |" % line)
    print("|---|---|---|---|---|---|")
    for row in rows:
        print(row)


def syscalls(runs):
    path = os.path.join(runs, "syscalls")
    if not os.path.exists(path):
        return
    fig = read_figures(path)
    names = sorted({k.split(".", 1)[1] for k in fig if not k.endswith(".cycles")})
    print("System calls per burst cycle, steady state (strace, over %d and %d cycles):\n" % (
        fig.get("null.cycles", [0])[0], fig.get("pipe.cycles", [0])[0]))
    print("| system call | standard output /dev/null (daemon) | standard output a pipe |")
    print("|---|---|---|")
    for name in names + ["all"]:
        if name == "all":
            cells = [sum(v[0] for k, v in fig.items() if k.startswith(t + ".") and not k.endswith(".cycles"))
                     for t in ("null", "pipe")]
        else:
            cells = [fig.get("%s.%s" % (t, name), [0])[0] for t in ("null", "pipe")]
        print("| %s | %.2f | %.2f |" % (name, cells[0], cells[1]))
    # An evaluation window is eight burst cycles.
    status = sum(v[0] for k, v in fig.items() if k.startswith("null.") and k.endswith("[status]"))
    notify = fig.get("null.sendto[notify]", [0])[0]
    print("\nMarked [status]: the status file's temporary file opened, written, closed and "
          "renamed, %.2f calls a window; [notify]: the notify messages, %.2f a window "
          "(a window is 8 burst cycles)." % (8 * status, 8 * notify))


def instructions(runs):
    """User-space instructions per burst cycle under callgrind, the service's and the C loop's."""
    paths = [os.path.join(runs, "callgrind." + n) for n in ("service", "ref_c")]
    if not all(os.path.exists(p) for p in paths):
        return
    service, ref = [read_figures(p)["instructions_per_cycle"][0] for p in paths]
    ratio = service / ref
    print("User-space instructions per burst cycle (callgrind, steady state): service %s, "
          "C loop %s: %.2f times (target within 1.6: %s).\n" % (
              "{:,.0f}".format(service), "{:,.0f}".format(ref), ratio,
              "met" if ratio <= 1.6 else "NOT met"))


def heap(runs):
    paths = [os.path.join(runs, n) for n in ("heap.short", "heap.long")]
    if not all(os.path.exists(p) for p in paths):
        return
    figures = [read_figures(p) for p in paths]
    counts = [int(f["allocations"][0]) for f in figures]
    seconds = [int(f["seconds"][0]) for f in figures]
    peaks = []
    for p in paths:
        with open(p + ".txt") as f:
            peaks += [l.split(":", 1)[1].strip() for l in f if l.startswith("peak heap memory")]
    print("Heap (heaptrack, the service from exec to SIGTERM): %d allocation calls in a %d s run, "
          "%d in a %d s run, peak heap %s: %s." % (
              counts[0], seconds[0], counts[1], seconds[1], " and ".join(peaks),
              "flat after start-up" if counts[0] == counts[1] else "NOT flat"))


def hot_paths(runs):
    path = os.path.join(runs, "hot_paths")
    if not os.path.exists(path):
        return
    print("```")
    with open(path) as f:
        for line in f:
            if line.startswith(("BM_", "Benchmark", "-")):
                print(line.rstrip())
    print("```")


def main():
    args = sys.argv[1:]
    only_footprint = args[:1] == ["--footprint"]
    runs, seconds, repeats = args[1:] if only_footprint else args
    repeats = int(repeats)
    print("## Footprint: four lines, %s s runs, %d repeat(s) side by side\n" % (seconds, repeats))
    footprint(runs, repeats)
    if only_footprint:
        return
    print("\n## Timing fidelity (the service)\n")
    period = fidelity(runs, repeats)
    print("\n## Costs that grow\n")
    growth(runs, period)
    unaddressed(runs)
    print("\n## A stranger's flood at line 0's port (%s s each)\n" % seconds)
    flood(runs)
    print("\n## A flood from line 3's own DNS server address and port 53 (%s s each)\n" % seconds)
    flood(runs, SERVER_FLOOD_RATES, 3)
    print()
    instructions(runs)
    syscalls(runs)
    print("\n## Heap and hot paths\n")
    heap(runs)
    print()
    hot_paths(runs)


if __name__ == "__main__":
    main()
