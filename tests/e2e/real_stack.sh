#!/usr/bin/env bash
# The product end to end, for real: `corvane init` on a fresh HOME (pip and Go
# caches kept between runs), `corvane start` with the Caddy that init built, a
# stack of one server and two client nodes on the local SLURM cluster, and a
# Flower app submitted with the `flwr` CLI to the Control API through the
# proxy on the login node. Fails unless the run completes with both clients.
# Needs root and a running cluster (scripts/slurm-cluster.sh up 3).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${CORVANE_BINARY:-$ROOT/build/corvane}
HEAD_IP=${CORVANE_TEST_HEAD_IP:-10.213.0.1}
CACHE=${CORVANE_TEST_CACHE:-/var/cache/corvane-test}
CLIENTS=${CORVANE_E2E_CLIENTS:-2}
WORK=$(mktemp -d /tmp/corvane-real-e2e.XXXXXX)
export HOME=$WORK/home
export PIP_CACHE_DIR=$CACHE/pip GOMODCACHE=$CACHE/gomod GOCACHE=$CACHE/gobuild
export CORVANE_API_TOKEN=real-e2e-token-0123456789abcdefghijkl
# The header comes from a builtin through a pipe, never from curl's arguments.
auth() { printf 'Authorization: Bearer %s\n' "$CORVANE_API_TOKEN"; }
mkdir -p "$HOME" "$PIP_CACHE_DIR" "$GOMODCACHE" "$GOCACHE"

SERVER_PID=
cleanup() {
  local rc=$?
  curl -s -X DELETE -H @<(auth) "$API/api/spin" >/dev/null 2>&1 || true
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null || true
  # Caddy was started by the server and outlives it by design.
  pkill -f "$HOME/.corvane/bin/caddy" 2>/dev/null || true
  if ((rc != 0)); then
    echo "--- corvane start output"; cat "$WORK/start.log" 2>/dev/null || true
    for f in "$HOME"/.corvane/logs/*; do echo "--- $f"; cat "$f"; done 2>/dev/null || true
    echo "(work dir kept: $WORK)"
  else
    rm -rf "$WORK"
  fi
  exit $rc
}
trap cleanup EXIT

t0=$(date +%s.%N)
since() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.1f}')" "$1" "$(date +%s.%N)"; }

echo "== corvane init (HOME=$HOME)"
"$BIN" init | tee "$WORK/init.log"
echo "init took $(since "$t0") s"
VENV=$HOME/.corvane/venv/flowerai-env
for exe in flower-superlink flower-supernode flower-superexec flwr; do
  [[ -x $VENV/bin/$exe ]] || { echo "missing $exe in the venv"; exit 1; }
done
"$HOME/.corvane/bin/caddy" version

install -m 0755 "$BIN" "$HOME/.corvane/bin/corvane"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("'"$HEAD_IP"'",0)); print(s.getsockname()[1])')
API=http://$HEAD_IP:$PORT
"$BIN" start --host "$HEAD_IP" --port "$PORT" >"$WORK/start.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do curl -sf "$API/health" >/dev/null && break; sleep 0.1; done
grep -q "Caddy reverse proxy started" "$WORK/start.log"

t1=$(date +%s.%N)
curl -sf -H @<(auth) -X POST -d "{\"num_nodes\": $CLIENTS}" "$API/api/spin"
for _ in $(seq 600); do
  status=$(curl -s -H @<(auth) "$API/api/spin" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("state",{}).get("status",""))')
  [[ $status == running ]] && break
  sleep 0.2
done
[[ $status == running ]] || { echo "stack never became running"; exit 1; }
echo "POST /api/spin -> running with $CLIENTS clients: $(since "$t1") s"

# The Control API of the server node, through the proxy on this login node.
export FLWR_HOME=$WORK/flwr-home FLWR_TELEMETRY_ENABLED=0 FLWR_DISABLE_UPDATE_CHECK=1
mkdir -p "$FLWR_HOME"
cat >"$FLWR_HOME/config.toml" <<TOML
[superlink]
default = "corvane"

[superlink.corvane]
address = "127.0.0.1:9093"
insecure = true
TOML
cp -r "$ROOT/tests/e2e/flowerapp" "$WORK/app"
t2=$(date +%s.%N)
timeout 600 "$VENV/bin/flwr" run "$WORK/app" corvane --stream | tee "$WORK/run.out"
run_status=$("$VENV/bin/flwr" ls corvane --format json | python3 -c 'import json,sys; print(json.load(sys.stdin)["runs"][0]["status"])')
echo "flwr run: $run_status in $(since "$t2") s"
[[ $run_status == finished:completed ]]
grep -q "E2E-RESULT ok rounds=3 nodes_per_round=$CLIENTS" "$WORK/run.out"
echo "Real end-to-end passed"
