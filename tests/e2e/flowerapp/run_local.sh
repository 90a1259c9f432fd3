#!/usr/bin/env bash
# Runs this app on a loopback-only Flower deployment (1 SuperLink, 2 SuperNodes,
# one SuperExec per node) and fails unless the run completes with both nodes.
# Usage: FLWR_BIN=/path/to/venv/bin ./run_local.sh
set -euo pipefail

APP_DIR="$(cd "$(dirname "$0")" && pwd)"
BIN="${FLWR_BIN:-$(dirname "$(command -v flower-superlink)")}"
LINK_PORT="${LINK_PORT:-9093}"        # SuperLink: Fleet + Control + ServerAppIO (one HTTP port)
NODE_PORTS=(${NODE_PORTS:-9094 9095}) # each SuperNode's ClientAppIO (Runtime) port
WORK="$(mktemp -d /tmp/flowerapp-e2e.XXXXXX)"

export FLWR_HOME="$WORK/flwr-home" FLWR_TELEMETRY_ENABLED=0 FLWR_DISABLE_UPDATE_CHECK=1
export PATH="$BIN:$PATH"
mkdir -p "$FLWR_HOME"
cat > "$FLWR_HOME/config.toml" <<TOML
[superlink]
default = "e2e"

[superlink.e2e]
address = "127.0.0.1:$LINK_PORT"
insecure = true
TOML

PIDS=()
start() { # name, command...
    local name="$1"; shift
    setsid "$@" >"$WORK/$name.log" 2>&1 </dev/null &
    PIDS+=($!)
}
cleanup() {
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

start superlink flower-superlink --insecure --isolation process \
    --host 127.0.0.1 --port "$LINK_PORT"
sleep 5
start superexec-server flower-superexec --insecure \
    --runtime-api-address "127.0.0.1:$LINK_PORT"
for i in "${!NODE_PORTS[@]}"; do
    start "supernode$i" flower-supernode --insecure \
        --superlink "127.0.0.1:$LINK_PORT" --isolation process \
        --host 127.0.0.1 --port "${NODE_PORTS[$i]}" \
        --node-config "partition-id=$i"
done
sleep 5
for i in "${!NODE_PORTS[@]}"; do
    start "superexec-client$i" flower-superexec --insecure \
        --runtime-api-address "127.0.0.1:${NODE_PORTS[$i]}"
done

timeout 300 flwr run "$APP_DIR" e2e --stream | tee "$WORK/run.out"
status="$(flwr ls e2e --format json | python3 -c \
    'import json,sys; print(json.load(sys.stdin)["runs"][0]["status"])')"
echo "run status: $status (logs in $WORK)"
[ "$status" = "finished:completed" ]
grep -q "E2E-RESULT ok rounds=3 nodes_per_round=${#NODE_PORTS[@]}" "$WORK/run.out"
for i in "${!NODE_PORTS[@]}"; do
    # 3 train + 3 evaluate rounds each ran a ClientApp on this node.
    [ "$(grep -c 'Start `flwr-clientapp` process' "$WORK/superexec-client$i.log")" -ge 6 ]
done
echo "flowerapp e2e: OK"
