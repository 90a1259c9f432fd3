#!/usr/bin/env bash
# The product end to end, for real: `corvane init` on a fresh HOME (pip and Go
# caches kept between runs), `corvane start` with the Caddy that init built, a
# stack of one server and two client nodes on the local SLURM cluster, and a
# Flower app submitted with the `flwr` CLI to the Control API through the
# proxy on the login node. Fails unless the run completes with both clients.
# The stack is driven by the client commands, as a user would; curl only
# checks who reaches what.
# Needs root and a running cluster (scripts/slurm-cluster.sh up 3).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${CORVANE_BINARY:-$ROOT/build/corvane}
HEAD_IP=${CORVANE_TEST_HEAD_IP:-10.213.0.1}
CACHE=${CORVANE_TEST_CACHE:-/var/cache/corvane-test}
CLIENTS=${CORVANE_E2E_CLIENTS:-2}
WORK=$(mktemp -d /tmp/corvane-real-e2e.XXXXXX)
export HOME=${CORVANE_E2E_HOME:-$WORK/home}
export PIP_CACHE_DIR=$CACHE/pip GOMODCACHE=$CACHE/gomod GOCACHE=$CACHE/gobuild
export CORVANE_API_TOKEN=real-e2e-token-0123456789abcdefghijkl
mkdir -p "$HOME" "$PIP_CACHE_DIR" "$GOMODCACHE" "$GOCACHE"

SERVER_PID=
cleanup() {
  local rc=$?
  "$BIN" down >/dev/null 2>&1 || true
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null || true
  # Caddy was started by the server and outlives it by design.
  pkill -f "$HOME/.corvane/bin/caddy run --config $HOME/.corvane/config/Caddyfile" 2>/dev/null || true
  if ((rc != 0)); then
    echo "--- corvane start output"; cat "$WORK/start.log" 2>/dev/null || true
    for f in "$HOME"/.corvane/logs/*; do echo "--- $f"; cat "$f"; done 2>/dev/null || true
    echo "(work dir kept: $WORK)"
  else
    rm -rf "$WORK"
  fi
  [[ -z ${CORVANE_E2E_HOME:-} ]] || echo "(home $HOME is the caller's)"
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
API=https://$HEAD_IP:$PORT
# The login node's CA (made by init): the API and the login proxy are checked against it alone.
LOGIN_CA=$HOME/.corvane/config/tls/ca.crt
"$BIN" start --host "$HEAD_IP" --port "$PORT" >"$WORK/start.log" 2>&1 &
SERVER_PID=$!
# The client commands find the server by its socket on this login node.
for _ in $(seq 100); do "$BIN" monitor >/dev/null 2>&1 && break; sleep 0.1; done
grep -q "Caddy reverse proxy started" "$WORK/start.log"

# stack_field KEY.KEY...: a field of the current stack, as `corvane status --json` shows it.
stack_field() {
  "$BIN" status --json | python3 -c 'import json,sys
d = json.load(sys.stdin)
for k in sys.argv[1].split("."): d = d[k]
print(d)' "$1"
}
# up LABEL: a stack of CLIENTS client nodes, spun and watched until running.
up() {
  local t; t=$(date +%s.%N)
  # Over TLS, checked against the login node's CA, as from another shell.
  "$BIN" spin --nodes "$CLIENTS" --server "$API"
  timeout 180 "$BIN" status --watch || { echo "the $1 stack never became running"; exit 1; }
  echo "corvane spin -> running with $CLIENTS clients ($1 stack): $(since "$t") s"
}
up first
# `corvane logs` prints the job's output from the shared home: the agents' start-up lines.
"$BIN" logs >"$WORK/logs.out"
grep -hE "after [0-9]+ ms" "$WORK/logs.out" | sed 's/^/  /'
# The server agent had the login proxy's route set while its SuperLink booted.
grep -q "Login proxy's route set after" "$WORK/logs.out" ||
  { echo "the login proxy's route was not set ahead of the registration"; exit 1; }

# Who reaches what. curl's status, 000 when no connection is made.
SECRET_FILE=$HOME/.corvane/config/proxy_secret
SECRET=$(head -n1 "$SECRET_FILE")
SERVER_IP=$(stack_field state.server_node.ip)
JOB=$(stack_field job_id)
# Ports of the job's own: the server node's from its registration, a client's from its SuperNode.
SERVER_PORT=$(stack_field state.server_node.control_api_port)
# node2's SuperNode, as its agent wrote in the node's log.
CLIENT_PORT=$(sed -n 's/.* corvane: starting flower-supernode on 127\.0\.0\.1:\([0-9]*\)$/\1/p' \
  "$HOME/.corvane/logs/flower-stack-$JOB/node2.log" | head -n1)
echo "server node port $SERVER_PORT, a client's ClientAppIO port $CLIENT_PORT"
[[ -n $CLIENT_PORT && $SERVER_PORT != 9093 && $CLIENT_PORT != 9094 ]] || { echo "Flower's well-known ports in use"; exit 1; }
CA=$HOME/.corvane/tmp/flwr/$JOB/tls/ca.crt
[[ -f $CA ]] || { echo "the stack made no CA at $CA"; exit 1; }
# The CA's key must not outlive the stack's start.
[[ ! -e ${CA%/*}/ca.key ]] || { echo "the stack's CA key was kept"; exit 1; }
code() {  # code WHERE METHOD URL [CURL ARGS...]: WHERE is "owner", "nobody" or a node name
  local where=$1 method=$2 url=$3; shift 3
  local cmd=(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X "$method" "$@" "$url")
  case $where in
    owner) "${cmd[@]}" ;;
    nobody) runuser -u nobody -- "${cmd[@]}" ;;
    *) "$ROOT/scripts/slurm-cluster.sh" exec "$where" "${cmd[@]}" ;;
  esac || true
}
fails=0
expect() {  # expect WANT WHAT WHERE METHOD URL [CURL ARGS...]
  local want=$1 what=$2; shift 2
  local got; got=$(code "$@"); got=${got: -3}
  if [[ $got == "$want" ]]; then echo "  ok   $got $what"; else echo "  FAIL $got (want $want) $what"; fails=$((fails + 1)); fi
}
echo "== who reaches what"
expect 401 "login proxy, no credentials (owner's shell)" owner GET https://127.0.0.1:9093/v1/control/list-runs --cacert "$LOGIN_CA"
expect 401 "login proxy, no credentials (user nobody)" nobody GET https://127.0.0.1:9093/v1/control/list-runs -k
expect 401 "login proxy, wrong secret (user nobody)" nobody GET https://127.0.0.1:9093/v1/control/list-runs -k -u corvane:guess
expect 400 "login proxy in plain HTTP" owner GET http://127.0.0.1:9093/v1/control/list-runs
expect 000 "login proxy from a compute node" node2 GET "https://$HEAD_IP:9093/v1/control/list-runs" -k
expect 404 "login proxy, owner, runtime route" owner POST https://127.0.0.1:9093/v1/runtime/acquire-task --cacert "$LOGIN_CA" -u "corvane:$SECRET"
# flwr sends the owner's credentials as a bearer token; only the right ones pass.
BEARER=$(printf 'corvane:%s' "$SECRET" | base64 -w0)
expect 404 "login proxy, owner's bearer token, runtime route" owner POST https://127.0.0.1:9093/v1/runtime/acquire-task --cacert "$LOGIN_CA" -H "Authorization: Bearer $BEARER"
expect 401 "login proxy, a guessed bearer token (user nobody)" nobody GET https://127.0.0.1:9093/v1/control/list-runs -k -H "Authorization: Bearer $(printf 'corvane:guess' | base64 -w0)"
expect 401 "login proxy, the bare secret as bearer token (user nobody)" nobody GET https://127.0.0.1:9093/v1/control/list-runs -k -H "Authorization: Bearer $SECRET"
expect 401 "server node's Control API, no credentials (compute node)" node2 GET "https://$SERVER_IP:$SERVER_PORT/v1/control/list-runs" --cacert "$CA"
expect 401 "server node's Control API, no credentials (user nobody)" nobody GET "https://$SERVER_IP:$SERVER_PORT/v1/control/list-runs" -k
expect 404 "server node's runtime route (compute node)" node2 POST "https://$SERVER_IP:$SERVER_PORT/v1/runtime/acquire-task" --cacert "$CA"
expect 404 "server node's runtime route, owner's secret" node2 POST "https://$SERVER_IP:$SERVER_PORT/v1/runtime/acquire-task" --cacert "$CA" -u "corvane:$SECRET"
expect 400 "server node's front in plain HTTP (compute node)" node2 POST "http://$SERVER_IP:$SERVER_PORT/v1/fleet/pull-messages"
expect 000 "server node's front, trusting only the system's CAs (compute node)" node2 GET "https://$SERVER_IP:$SERVER_PORT/v1/fleet/pull-messages"
expect 000 "a client's ClientAppIO API (other compute node)" node3 GET "https://10.213.0.12:$CLIENT_PORT/" --cacert "$CA"
expect 000 "a client's ClientAppIO API (user nobody)" nobody GET "https://10.213.0.12:$CLIENT_PORT/" -k
# On a node itself Flower listens on loopback; its runtime routes want the
# job's SuperExec secret.
expect 401 "runtime route on the server node's loopback, no SuperExec secret" node1 POST "https://127.0.0.1:$SERVER_PORT/v1/runtime/acquire-task" --cacert "$CA" -H "Content-Type: application/protobuf"
expect 401 "ClientAppIO runtime route on a client's loopback, no SuperExec secret" node2 POST "https://127.0.0.1:$CLIENT_PORT/v1/runtime/acquire-task" --cacert "$CA" -H "Content-Type: application/protobuf"
# The ClientAppIO API speaks TLS only: nothing in the clear reaches it.
expect 000 "ClientAppIO API in plain HTTP on a client's loopback" node2 POST "http://127.0.0.1:$CLIENT_PORT/v1/runtime/acquire-task"
if runuser -u nobody -- cat "$SECRET_FILE" >/dev/null 2>&1; then
  echo "  FAIL user nobody can read $SECRET_FILE"; fails=$((fails + 1))
else
  echo "  ok   user nobody cannot read the proxy secret"
fi

# A SuperNode of someone else's: the stack's CA (a stranger could copy it off
# the wire) but a key the owner never registered, and one with no TLS.
rogue() {  # rogue NAME REASON ARGS...: a SuperNode on node3 must give up for REASON (an ERE), not join
  local name=$1 reason=$2; shift 2
  local out=$WORK/rogue-$name.log rc=0
  "$ROOT/scripts/slurm-cluster.sh" exec node3 env FLWR_HOME="$WORK/rogue-$name" FLWR_TELEMETRY_ENABLED=0 \
    timeout 60 "$VENV/bin/flower-supernode" --superlink "$SERVER_IP:$SERVER_PORT" --max-retries 2 --max-wait-time 20 \
    --isolation process --host 127.0.0.1 --port 9190 "$@" >"$out" 2>&1 || rc=$?
  if ((rc != 0 && rc != 124)) && grep -qE "$reason" "$out"; then
    echo "  ok   SuperNode $name refused: $reason"
  else
    echo "  FAIL SuperNode $name was not refused (exit $rc)"; sed 's/^/    /' "$out" | tail -5; fails=$((fails + 1))
  fi
}
ssh-keygen -q -t ecdsa -b 384 -N "" -f "$WORK/rogue_key"
rogue "with an unregistered key" "Failed to activate SuperNode" --root-certificates "$CA" --auth-supernode-private-key "$WORK/rogue_key"
rogue "without a key" "All SuperNodes must be registered" --root-certificates "$CA"
# Caddy answers plain HTTP on its TLS port with a 400, or resets when the close wins the race.
rogue "without TLS" "400 Bad Request|Connection reset by peer" --insecure
((fails == 0)) || { echo "$fails access check(s) failed"; exit 1; }

# The Control API of the server node, through the proxy on this login node,
# with the owner's credentials, written by `corvane connect` as a user would.
export FLWR_HOME=$WORK/flwr-home FLWR_TELEMETRY_ENABLED=0 FLWR_DISABLE_UPDATE_CHECK=1
"$BIN" connect | tee "$WORK/connect.log"
if grep -qF "$SECRET" "$WORK/connect.log"; then echo "connect printed the secret"; exit 1; fi
[[ $(stat -c %a "$FLWR_HOME/config.toml") == 600 ]]
# The secret lives in Flower's credential store, never in the address flwr prints.
if grep -qF "$SECRET" "$FLWR_HOME/config.toml"; then echo "connect wrote the secret into the address"; exit 1; fi
[[ $(stat -c %a "$FLWR_HOME/credentials.yaml") == 600 ]]
# flwr checks the proxy against the login node's CA, never skips the check.
if grep -q "insecure" "$FLWR_HOME/config.toml"; then echo "connect wrote insecure"; exit 1; fi
grep -qF "root-certificates = \"$LOGIN_CA\"" "$FLWR_HOME/config.toml"
cp -r "$ROOT/tests/e2e/flowerapp" "$WORK/app"

flwr_run() {  # flwr_run LABEL: one run through the proxy, which must complete
  local t; t=$(date +%s.%N)
  timeout 600 "$VENV/bin/flwr" run "$WORK/app" corvane --stream | tee "$WORK/run-$1.out"
  local status
  status=$("$VENV/bin/flwr" ls corvane --format json | python3 -c 'import json,sys; print(json.load(sys.stdin)["runs"][0]["status"])')
  echo "flwr run ($1): $status in $(since "$t") s"
  [[ $status == finished:completed ]]
  grep -q "E2E-RESULT ok rounds=3 nodes_per_round=$CLIENTS" "$WORK/run-$1.out"
  if grep -qF "$SECRET" "$WORK/run-$1.out"; then echo "flwr run printed the secret"; exit 1; fi
}
flwr_run first
# The control server's own reading of the runs (through the same proxy, with init's Caddy)
# sees that run finished too.
runs_seen=
for _ in $(seq 60); do
  runs_seen=$("$BIN" status --json | python3 -c 'import json,sys
runs = json.load(sys.stdin)["state"].get("flower_runs") or [{}]
print(runs[0].get("status", ""))')
  [[ $runs_seen == finished:completed ]] && break
  sleep 0.5
done
[[ $runs_seen == finished:completed ]] || { echo "status shows the run as '$runs_seen'"; "$BIN" status; exit 1; }
echo "status shows the run: $runs_seen"

# A second stack whose server node is another node: the proxy's route must
# follow it. A plain job holds the first stack's server node meanwhile.
JOB1=$JOB
"$BIN" down
for _ in $(seq 150); do squeue -h -j "$JOB1" 2>/dev/null | grep -q . || break; sleep 0.2; done
# No key or secret of the ended job is left on the shared home.
for _ in $(seq 100); do [[ -e $HOME/.corvane/tmp/flwr/$JOB1 ]] || break; sleep 0.2; done
[[ ! -e $HOME/.corvane/tmp/flwr/$JOB1 ]] || { echo "the ended job's files are left:"; find "$HOME/.corvane/tmp/flwr/$JOB1"; exit 1; }
BLOCKER=$(sbatch --parsable -o /dev/null -w node1 --wrap "sleep 600")
trap 'scancel "$BLOCKER" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 150); do [[ $(squeue -h -j "$BLOCKER" -o %T) == RUNNING ]] && break; sleep 0.2; done
up second
SERVER_IP2=$(stack_field state.server_node.ip)
echo "second stack's server node: $SERVER_IP2 (first: $SERVER_IP)"
[[ $SERVER_IP2 != "$SERVER_IP" ]] || { echo "the second stack's server node did not change"; exit 1; }
flwr_run second
scancel "$BLOCKER"
"$BIN" down
# The stack is gone for the client too: status now exits 1.
for _ in $(seq 150); do "$BIN" status >/dev/null 2>&1 || break; sleep 0.2; done
if "$BIN" status >/dev/null 2>&1; then echo "status still shows a stack after down"; exit 1; fi
echo "Real end-to-end passed"
