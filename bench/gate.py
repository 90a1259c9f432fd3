#!/usr/bin/env python3
"""The performance goals, checked on one bench/run.sh run: exit 1 when any figure falls below
its goal, with a line per goal either way.

  gate.py RESULTS_FILE

RESULTS_FILE holds the RESULT lines of run_compare.sh (OUT=...) and of bench/limits.py. Ratios
to Go's net/http (goref) are taken per round, the i-th run of each against the other, and the
median of the rounds is held to the goal: only same-run ratios mean anything on a shared
machine. A goal whose figures are missing fails: a gate that cannot look says so.
"""
import sys
from collections import defaultdict
from statistics import median

# (what, kind, setting, figure, bound, "min"|"max"): ratio goals against goref.
RATIO_GOALS = [
    ("/health req/s at 64 connections", "health", "64", "rps", 1.5, "min"),
    ("/health req/s at 256 connections", "health", "256", "rps", 1.5, "min"),
    ("/health p99 at 64 connections", "health", "64", "p99_ms", 0.5, "max"),
    ("/health p99 at 256 connections", "health", "256", "p99_ms", 0.5, "max"),
    ("/health CPU per request at 64 connections", "health", "64", "cpu_us_per_req", 0.8, "max"),
    ("/health CPU per request at 256 connections", "health", "256", "cpu_us_per_req", 0.8, "max"),
]
# Held long-polls (bench/limits.py, with the job's credential): every one answered, the
# registration's own reply ahead of the crowd, and memory against goref's at its largest K.
# (up to this many held, the last answered within ms, the registration's reply within ms,
# held to the median of the runs at that size, the reply's worst run within ms, whether the
# memory is held to its goal: at a few thousand the idle RSS is most of it)
POLL_GOALS = [(4000, 150, 2, 5, False), (20000, 250, 5, 5, True)]
POLL_MEMORY_RATIO = 0.25


def num(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return None


def read(path):
    rows = defaultdict(list)
    for line in open(path):
        if line.startswith("RESULT "):
            d = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            rows[d.get("kind")].append(d)
    return rows


def ratio(rows, kind, setting, figure, subject="corvane", anchor="goref"):
    mine = [r for r in rows[kind] if r.get("label") == subject and r.get("conns") == setting]
    theirs = [r for r in rows[kind] if r.get("label") == anchor and r.get("conns") == setting]
    pairs = [(num(a.get(figure)), num(b.get(figure))) for a, b in zip(mine, theirs)]
    ratios = [a / b for a, b in pairs if a is not None and b]
    return (median(ratios), min(ratios), max(ratios)) if ratios else None


def main():
    rows = read(sys.argv[1])
    failed = 0

    def say(ok, what, figure, goal):
        nonlocal failed
        failed += 0 if ok else 1
        print(f"{'ok  ' if ok else 'FAIL'} {what}: {figure} (goal {goal})")

    for what, kind, setting, figure, bound, sense in RATIO_GOALS:
        r = ratio(rows, kind, setting, figure)
        goal = f"{'≥' if sense == 'min' else '≤'} {bound}× Go"
        if r is None:
            say(False, what, "no figures", goal)
            continue
        ok = r[0] >= bound if sense == "min" else r[0] <= bound
        say(ok, what, f"{r[0]:.2f}× Go ({r[1]:.2f}–{r[2]:.2f} over rounds)", goal)

    polls = rows["polls"]
    if not polls:
        say(False, "held long-polls", "no figures", "every one answered")
    go = [num(r.get("rss_peak_kb")) for r in rows["longpoll"] if r.get("label") == "goref"]
    go_k = [int(r.get("k", 0)) for r in rows["longpoll"] if r.get("label") == "goref"]
    for limit, answered_ms, register_ms, worst_ms, memory in POLL_GOALS:
        lower = max([g[0] for g in POLL_GOALS if g[0] < limit], default=0)
        runs = [p for p in polls if lower < int(p["held"]) <= limit]
        if not runs:
            continue
        held = max(int(p["held"]) for p in runs)
        what = f"{held} held long-polls" + (f" ({len(runs)} runs)" if len(runs) > 1 else "")
        answered = sum(int(p["answered"]) for p in runs)
        errors = sum(int(p["errors"]) for p in runs)
        total = sum(int(p["held"]) for p in runs)
        say(answered == total and errors == 0, what, f"{answered} answered, {errors} errors",
            "every one answered")
        done = [num(p.get("all_answered_ms")) for p in runs]
        regs = [num(p.get("register_ms")) for p in runs]
        if None in done or None in regs:
            say(False, what, "no figures", "the registration and the last answer timed")
            continue
        say(median(done) <= answered_ms, what,
            f"all answered {median(done):.1f} ms after the registration (median; "
            f"{min(done):.1f}–{max(done):.1f})", f"≤ {answered_ms} ms")
        say(median(regs) <= register_ms and max(regs) <= worst_ms, what,
            f"the registration's reply in {median(regs):.1f} ms (median; worst {max(regs):.1f})",
            f"≤ {register_ms} ms, worst ≤ {worst_ms} ms")
        if not memory:
            continue
        if not go or None in go:
            say(False, f"{what}' memory", "no goref figures", "")
            continue
        # Go's memory grows with what it holds: compared at its largest K, scaled to ours.
        k = max(go_k)
        go_kb = median([g for g, n in zip(go, go_k) if n == k]) * held / k
        mine = max(num(p.get("peak_rss_kb")) or 0 for p in runs)
        say(mine <= POLL_MEMORY_RATIO * go_kb, f"{what}' memory",
            f"{mine / 1024:.1f} MB against goref's {go_kb / 1024:.1f} MB (at {k}, scaled)",
            f"≤ {POLL_MEMORY_RATIO}× Go")
    print(f"{failed} goal(s) missed" if failed else "every goal met")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
