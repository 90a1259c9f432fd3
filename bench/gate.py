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
POLL_ANSWERED_MS = 250
POLL_REGISTER_MS = 5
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
    for p in polls:
        held, answered, errors = int(p["held"]), int(p["answered"]), int(p["errors"])
        say(answered == held and errors == 0, f"{held} held long-polls",
            f"{answered} answered, {errors} errors", "every one answered")
        done = num(p.get("all_answered_ms"))
        say(done is not None and done <= POLL_ANSWERED_MS, f"{held} held long-polls",
            f"all answered {done} ms after the registration", f"≤ {POLL_ANSWERED_MS} ms")
        reg = num(p.get("register_ms"))
        say(reg is not None and reg <= POLL_REGISTER_MS, f"{held} held long-polls",
            f"the registration's reply in {reg} ms", f"≤ {POLL_REGISTER_MS} ms")
        go = [num(r.get("rss_peak_kb")) for r in rows["longpoll"] if r.get("label") == "goref"]
        go_k = [int(r.get("k", 0)) for r in rows["longpoll"] if r.get("label") == "goref"]
        if not go or None in go:
            say(False, f"{held} held long-polls' memory", "no goref figures", "")
            continue
        # Go's memory grows with what it holds: compared at its largest K, scaled to ours.
        k = max(go_k)
        go_kb = median([g for g, n in zip(go, go_k) if n == k]) * held / k
        mine = num(p.get("peak_rss_kb"))
        say(mine is not None and mine <= POLL_MEMORY_RATIO * go_kb,
            f"{held} held long-polls' memory",
            f"{mine / 1024:.1f} MB against goref's {go_kb / 1024:.1f} MB (at {k}, scaled)",
            f"≤ {POLL_MEMORY_RATIO}× Go")
    print(f"{failed} goal(s) missed" if failed else "every goal met")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
