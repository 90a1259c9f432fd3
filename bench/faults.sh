#!/usr/bin/env bash
# How long each fault of the cluster's fault table takes to show in the stack's state, over
# several repetitions: the fault matrix (tests/integration/test_fault_matrix.py) and the node
# faults (test_node_faults.py), run against the local SLURM cluster with real agents, stand-in
# Flower processes and Debian's Caddy, with the tests' short watch and heartbeat intervals
# (job watch 0.5 s, heartbeats 0.5 s, lost after 2 s). Writes bench/results/faults.md.
#
#   bench/faults.sh [-r REPETITIONS]   default 3; the cluster must be up (scripts/slurm-cluster.sh)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
REPS=3
while getopts r: o; do
  case $o in r) REPS=$OPTARG ;; *) exit 2 ;; esac
done
OUT=$ROOT/bench/results/faults.md
TIMES=$(mktemp)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
trap 'rm -f "$TIMES"' EXIT

for i in $(seq "$REPS"); do
  echo "# repetition $i of $REPS"
  CI=true CORVANE_FAULT_TIMES=$TIMES CORVANE_BINARY=${CORVANE_BINARY:-$ROOT/build/corvane} \
    python3 -m pytest -q -p no:cacheprovider \
    "$ROOT/tests/integration/test_fault_matrix.py" "$ROOT/tests/integration/test_node_faults.py"
done

python3 - "$TIMES" "$OUT" "$REPS" "$(nproc)" "$LOAD_BEFORE" <<'PY'
import json, statistics, sys, time
times, out, reps, cores, load = sys.argv[1:6]
rows = {}
for line in open(times):
    r = json.loads(line)
    rows.setdefault((r["fault"], r["what"]), []).append(r["seconds"])
with open(out, "w") as f:
    f.write("# Time for a fault to show in the stack's state\n\n")
    f.write(f"Measured {time.strftime('%Y-%m-%d')} on the local cluster ({cores} cores), "
            f"{reps} repetitions, job watch and heartbeats every 0.5 s, lost after 2 s "
            f"(production: 5 s, 10 s, 30 s); load average {load} when it began. "
            "Written by bench/faults.sh.\n\n")
    f.write("| fault | what the user sees | median | worst |\n|---|---|---|---|\n")
    for (fault, what), xs in rows.items():
        if what.startswith("nothing changed"):  # a duration held, not a time to detect
            f.write(f"| {fault} | {what} | – | – |\n")
            continue
        f.write(f"| {fault} | {what} | {statistics.median(xs):.2f} s | {max(xs):.2f} s |\n")
print(open(out).read())
PY
