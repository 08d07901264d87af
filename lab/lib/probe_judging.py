"""linedetect-check --probe, run inside the gateway during a lab run (probe-N.json, with
probes.log for when each ran), against what the service held of the same line then."""

import json
import os

from run_files import read_rows


def probe_runs(run):
    """[(n, start, end)] in seconds from the service's start."""
    t0 = float(open(os.path.join(run, "start.time")).read())
    starts, ends = {}, {}
    for row in read_rows(os.path.join(run, "probes.log")):
        stamp, what, n = row.split()
        (starts if what == "start" else ends)[int(n)] = float(stamp) - t0
    return [(n, starts[n], ends.get(n)) for n in sorted(starts)]


def probe_verdict(entry):
    """The line's verdict as the probe reached it, or None."""
    verdict = entry.get("probe_verdict")
    return verdict if isinstance(verdict, str) else None


def service_verdicts(line, start, end):
    """What the service held of the line from the probe's start to its end: the last
    request before the start and every one during it."""
    held = [good for t, good, _ in line.requests if t <= start][-1:]
    held += [good for t, good, _ in line.requests if start < t <= end]
    return {"good" if good else "trouble" for good in held}


def judge_probe_agrees(run, line):
    """Every probe of the run reached, for the line, a verdict that the service held while
    the probe ran."""
    runs = probe_runs(run)
    if not runs:
        return False, "no linedetect-check --probe ran during the run"
    said = []
    for n, start, end in runs:
        try:
            with open(os.path.join(run, "probe-%d.json" % n), encoding="utf-8") as f:
                document = json.load(f)
        except (OSError, ValueError):
            return False, "probe %d left no JSON to read" % n
        entry = next((l for l in document.get("lines", []) if l.get("line") == line.index), {})
        verdict = probe_verdict(entry)
        held = service_verdicts(line, start, end if end is not None else start)
        if verdict not in held:
            return False, "probe %d (%.0f..%s s) said %s, the service held %s" % (
                n, start, "%.0f" % end if end is not None else "?", verdict or "nothing",
                " then ".join(sorted(held)) or "no verdict yet")
        said.append("probe %d said %s" % (n, verdict))
    return True, ", ".join(said) + ", as the service held"
