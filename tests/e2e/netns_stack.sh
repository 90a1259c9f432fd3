#!/bin/bash
# Real Flower behind the real agents, without SLURM: a network namespace of
# our own stands for a node that runs both agents (started by hand, as the
# job script would), the host for the login node; sbatch & co. are fakes.
# Checks who reaches what and runs the e2e app with the owner's credentials
# through the login proxy and the server node's front. Prints the start-up
# times. Needs root and a HOME that a real init prepared:
#   KEEP_HOME=1 scripts/real-init.sh        # prints "(home kept: DIR)"
#   CORVANE_E2E_HOME=DIR tests/e2e/netns_stack.sh
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${CORVANE_BINARY:-$ROOT/build/corvane}
export HOME=${CORVANE_E2E_HOME:?set CORVANE_E2E_HOME to a HOME prepared by a real init}
export CORVANE_API_TOKEN=fa-local-token-0123456789abcdefghijkl
VENV=$HOME/.corvane/venv/flowerai-env
W=$(mktemp -d /tmp/fa-local-e2e.XXXXXX)
NS=fa-e2e-$$ HOSTIF=fah$$ NSIF=fan$$ HOSTIP=10.215.7.1 NSIP=10.215.7.2
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM -- -$p 2>/dev/null || kill -TERM $p 2>/dev/null; done
  sleep 4
  for p in "${PIDS[@]}"; do kill -KILL -- -$p 2>/dev/null; done
  [[ -n ${CADDY_PID:-} ]] && kill $CADDY_PID 2>/dev/null
  ip link del $HOSTIF 2>/dev/null; ip netns del $NS 2>/dev/null
  echo "(work dir $W)"
}
trap cleanup EXIT
ip netns add $NS
ip link add $HOSTIF type veth peer name $NSIF netns $NS
ip addr add $HOSTIP/30 dev $HOSTIF; ip link set $HOSTIF up
ip -n $NS addr add $NSIP/30 dev $NSIF; ip -n $NS link set $NSIF up; ip -n $NS link set lo up
# Only so the agents find their address; nothing is routed beyond the host.
ip -n $NS route add 8.8.8.8/32 dev $NSIF

mkdir -p $W/fakebin
for t in sbatch scancel sinfo squeue; do printf '#!/bin/bash\necho "Submitted batch job 7"\n' > $W/fakebin/$t; chmod +x $W/fakebin/$t; done
# The job runs on the namespace's address: registrations come from there.
cat > $W/fakebin/scontrol <<EOS
#!/bin/bash
if [ "\$1 \$2" = "show node" ]; then echo "NodeName=ns NodeAddr=$NSIP NodeHostName=ns"; exit 0; fi
echo "JobId=7 JobState=RUNNING Reason=None NodeList=ns"
EOS
chmod +x $W/fakebin/scontrol
install -m 0755 $BIN $HOME/.corvane/bin/corvane
"$BIN" init > $W/init.log 2>&1 || { echo "init failed"; tail $W/init.log; exit 1; }
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("'$HOSTIP'", 0)); print(s.getsockname()[1])')
t0=$(date +%s.%N)
PATH=$W/fakebin:$PATH setsid "$BIN" start --host $HOSTIP --port $PORT > $W/start.log 2>&1 &
PIDS+=($!)
API=https://$HOSTIP:$PORT
# The login node's CA, which `start` makes: the only one the API and the proxy are checked against.
CA=$HOME/.corvane/config/tls/ca.crt
for _ in $(seq 200); do curl -sf --cacert $CA $API/health >/dev/null && break; sleep 0.1; done
echo "start -> healthy: $(python3 -c "import time;print(round(time.time()-$t0,2))") s"
grep -E "Caddy|proxy" $W/start.log | head -5
CADDY_PID=$(pgrep -f "$HOME/.corvane/bin/caddy run --config $HOME/.corvane/config/Caddyfile" | head -1)
auth=(--cacert "$CA" -H "Authorization: Bearer $CORVANE_API_TOKEN")
curl -s "${auth[@]}" -X POST -d '{"num_nodes": 1}' $API/api/spin >/dev/null
t1=$(date +%s.%N)
# What the job script exports: the path of the job's credential file.
CRED=$(python3 -c 'import json,sys; print(next(r["job_credential_file"] for r in json.load(open(sys.argv[1]))["stacks"] if r["name"] == "default"))' $HOME/.corvane/data/stack.json)
agent() {  # agent KIND LOG
  ip netns exec $NS setsid env SLURM_JOB_ID=7 CORVANE_API_SERVER=$API HOME=$HOME CORVANE_API_TOKEN=$CORVANE_API_TOKEN CORVANE_JOB_CREDENTIAL_FILE=$CRED \
    "$HOME/.corvane/bin/corvane" $1 > $2 2>&1 &
  PIDS+=($!)
}
agent flowerserver $W/server.log
agent flowerclient $W/client.log
for _ in $(seq 900); do
  st=$(curl -s "${auth[@]}" $API/api/spin | python3 -c 'import json,sys; print(json.load(sys.stdin).get("state",{}).get("status",""))' 2>/dev/null)
  [[ $st == running ]] && break; sleep 0.2
done
echo "spin -> running: $(python3 -c "import time;print(round(time.time()-$t1,2))") s (status $st)"
echo "--- server agent"; cat $W/server.log; echo "--- client agent"; cat $W/client.log
[[ $st == running ]] || exit 1

SECRET=$(head -n1 $HOME/.corvane/config/proxy_secret)
c() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 --cacert "$CA" "$@" || true; }
nsc() { ip netns exec $NS curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" || true; }
fails=0
check() {  # check LINE: "<got> <what> [want <code>]"
  local got=${1%% *} want=${1##*\[want }; want=${want%]}
  if [[ $got == "$want" ]]; then echo "ok   $1"; else echo "FAIL $1"; fails=$((fails + 1)); fi
}
echo "== who reaches what"
check "$(c https://127.0.0.1:9093/v1/control/list-runs) login proxy, no credentials (owner) [want 401]"
check "$(runuser -u nobody -- curl -sk -o /dev/null -w '%{http_code}' --max-time 5 https://127.0.0.1:9093/v1/control/list-runs) login proxy, no credentials (nobody) [want 401]"
check "$(c -u corvane:guess https://127.0.0.1:9093/v1/control/list-runs) login proxy, wrong secret [want 401]"
check "$(c -X POST -u corvane:$SECRET https://127.0.0.1:9093/v1/runtime/acquire-task) login proxy, owner, runtime route [want 404]"
check "$(c http://127.0.0.1:9093/v1/control/list-runs) login proxy, plain HTTP [want 400]"
check "$(c https://$HOSTIP:9093/v1/control/list-runs) login proxy on another address of the login node [want 000]"
check "$(c http://$NSIP:9093/v1/control/list-runs) front Control API, no credentials (from the login node) [want 401]"
check "$(runuser -u nobody -- curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://$NSIP:9093/v1/control/list-runs) front Control API, no credentials (nobody) [want 401]"
check "$(c -X POST http://$NSIP:9093/v1/runtime/acquire-task) front runtime route [want 404]"
check "$(c -X POST -u corvane:$SECRET http://$NSIP:9093/v1/runtime/acquire-task) front runtime route, owner [want 404]"
check "$(c http://$NSIP:9094/) ClientAppIO from outside the node [want 000]"
check "$(nsc -X POST -H "Content-Type: application/protobuf" http://127.0.0.1:9093/v1/runtime/acquire-task) runtime route on the node's loopback without the SuperExec secret [want 401]"
check "$(nsc -X POST -H "Content-Type: application/protobuf" http://127.0.0.1:9094/v1/runtime/acquire-task) ClientAppIO runtime route on the node's loopback without the SuperExec secret [want 401]"

export FLWR_HOME=$W/flwr FLWR_TELEMETRY_ENABLED=0 FLWR_DISABLE_UPDATE_CHECK=1
mkdir -p $FLWR_HOME
printf '[superlink]\ndefault = "corvane"\n\n[superlink.corvane]\naddress = "corvane:%s@127.0.0.1:9093"\ninsecure = true\n\n[superlink.stranger]\naddress = "127.0.0.1:9093"\ninsecure = true\n' "$SECRET" > $FLWR_HOME/config.toml
chmod 600 $FLWR_HOME/config.toml
if timeout 60 $VENV/bin/flwr ls stranger > $W/stranger.out 2>&1 || ! grep -q "Authentication failed" $W/stranger.out; then
  echo "FAIL flwr ls without the secret"; fails=$((fails + 1))
else
  echo "ok   flwr ls without the secret: Authentication failed"
fi
cp -r $ROOT/tests/e2e/flowerapp $W/app
t2=$(date +%s.%N)
timeout 300 $VENV/bin/flwr run $W/app corvane --run-config "min-nodes=1" --stream 2>&1 | tail -15 | tee $W/run.out
echo "flwr run took $(python3 -c "import time;print(round(time.time()-$t2,2))") s"
timeout 60 $VENV/bin/flwr ls corvane 2>&1 | tail -6
grep -q "E2E-RESULT ok" $W/run.out || { echo "the run did not complete"; exit 1; }
((fails == 0)) || { echo "$fails access check(s) failed"; exit 1; }
echo "netns end to end passed"
