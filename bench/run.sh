#!/usr/bin/env bash
# Performance of `corvane start` side by side with the anchors, in one interleaved run:
#   - GET /health under wrk (64 and 256 keep-alive connections): req/s, p50/p99, errors;
#   - K held GET /api/flower/server long-polls answered after one registration, /health p99
#     while they are held, the registration's latency, peak RSS;
#   - idle RSS of `corvane start`, and the start-up time of `corvane version`;
#   - the HTTP limits under load (bench/limits.py): 62 MB of header lines without a token
#     (time to the 431, RSS growth), 1,000 slow-header connections (/health p99 meanwhile,
#     each closed at the head deadline), 20,000 held long-polls (answered, errors, RSS), and
#     4,000 held long-polls three times (the registration's reply and the last poll answered).
# Anchors: a Go net/http server (goref) and a static Caddy site doing the same work, from
# CORVANE_BENCH_ANCHORS (default ../shared/bench next to this repository). Only ratios from
# one run mean anything on a noisy machine.
#
#   bench/run.sh [-r ROUNDS] [-k K_LIST] [-L]   defaults: -r 5 -k 1000,4000
#   -L: only the limits, without the anchors
# Ends with bench/gate.py: a line per goal, and exit status 1 when any is missed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
ANCHORS=${CORVANE_BENCH_ANCHORS:-$ROOT/../shared/bench}
ROUNDS=5 KS=1000,4000 LIMITS_ONLY=0
while getopts r:k:L o; do
  case $o in r) ROUNDS=$OPTARG ;; k) KS=$OPTARG ;; L) LIMITS_ONLY=1 ;; *) exit 2 ;; esac
done

limits() {
  echo "# limits: header flood, slow heads, held long-polls"
  # Held connections are descriptors on both ends.
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  python3 "$ROOT/bench/limits.py" "$1"
  for _ in 1 2 3; do python3 "$ROOT/bench/limits.py" "$1" --only polls --polls 4000; done
}

if ((LIMITS_ONLY)); then
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$ROOT/build-bench" corvane >/dev/null
  limits "$ROOT/build-bench/corvane"
  exit 0
fi
[[ -x $ANCHORS/run_compare.sh ]] || { echo "anchors not found in $ANCHORS" >&2; exit 1; }
command -v wrk >/dev/null || apt-get install -y wrk >/dev/null

WORK=$(mktemp -d /tmp/corvane-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "# building corvane (Release) and the Go anchor"
cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$ROOT/build-bench" corvane >/dev/null
CORVANE=$ROOT/build-bench/corvane
cp -r "$ANCHORS/goref" "$WORK/goref"
(cd "$WORK/goref" && GOPROXY=off GOFLAGS=-mod=mod GOCACHE=$WORK/gocache go build -o goref .)
GOREF=$WORK/goref/goref

echo "# idle RSS of corvane start"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$WORK/home CORVANE_API_TOKEN=bench-token-0123456789abcdefghijklmnop PATH=/usr/bin:/bin "$CORVANE" start --host 127.0.0.1 --port "$port" --insecure-http >/dev/null 2>&1 &
pid=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
sleep 1
idle_rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
kill "$pid"; wait "$pid" 2>/dev/null || true
echo "RESULT kind=idle label=corvane rss_kb=$idle_rss"

echo "# start-up time: corvane version vs goref -h"
farm-bench -n 20 --warmup 2 --vs "$GOREF -h" -- "$CORVANE" version 2>&1 | tee "$WORK/startup.txt"

echo "# interleaved rounds: $ROUNDS, long-polls: $KS"
RESULTS=$WORK/results.txt
(cd "$ANCHORS" && OUT=$RESULTS ./run_compare.sh -r "$ROUNDS" -k "$KS" -s \
  "corvane=$CORVANE start --host 127.0.0.1 --port {PORT} --insecure-http" \
  "goref=$GOREF --host 127.0.0.1 --port {PORT}" \
  "caddy=env BENCH_PORT={PORT} caddy run --adapter caddyfile --config $ANCHORS/caddy/Caddyfile")

limits "$CORVANE" | tee -a "$RESULTS"

# The goals, held to this run's figures: the exit status says whether all are met.
echo "# goals"
python3 "$ROOT/bench/gate.py" "$RESULTS"
