#!/usr/bin/env bash
# How a stack's start-up grows with its size, on the local SLURM cluster: for N client nodes
# (default 2, 4, 8), the time from POST /api/spin to "running" (median of R spins, each polled
# every 0.1 s), and the control server's CPU time and peak RSS over each spin. Real agents and
# Debian's Caddy; real Flower with CORVANE_FLWR (a venv's flwr, as the cluster tests take it),
# else the tests' stand-in Flower processes (the output says which). A stack of N clients
# needs N + 1 nodes: a size the cluster cannot hold is skipped and said so (grow the cluster
# first: scripts/slurm-cluster.sh up K). With -s, also S stacks of one client each spun at
# once (S = 3,10: each needs 2 nodes), the time until each and all are running. With -f R and
# real Flower, each size's last stack then runs the e2e app for R rounds through the login
# proxy (`corvane connect`, `flwr run`), and its rounds per minute are reported. Run it on an
# idle machine only.
#
#   bench/scale.sh [-n 2,4,8] [-s 3,10] [-r 3] [-f 5] [-d]   -d: print the plan, measure nothing
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZES=2,4,8 STACKS= ROUNDS=3 FL_ROUNDS=0 DRY=0
while getopts n:s:r:f:d o; do
  case $o in
    n) SIZES=$OPTARG ;; s) STACKS=$OPTARG ;; r) ROUNDS=$OPTARG ;; f) FL_ROUNDS=$OPTARG ;;
    d) DRY=1 ;; *) exit 2 ;;
  esac
done

CORVANE_BINARY=${CORVANE_BINARY:-$ROOT/build/corvane}
[[ -x $CORVANE_BINARY ]] || { echo "no $CORVANE_BINARY: build first" >&2; exit 1; }
export CORVANE_BINARY SIZES STACKS ROUNDS FL_ROUNDS DRY

exec python3 - "$ROOT" <<'PY'
import os, statistics, sys, tempfile, time
from pathlib import Path

root = Path(sys.argv[1])
sys.path.insert(0, str(root / "tests" / "integration"))
from conftest import (HEAD_IP, Server, cluster_nodes, free_port, install_caddy,
                      install_real_agent, install_stand_in_flower, my_jobs, wait_for)
import subprocess

sizes = [int(n) for n in os.environ["SIZES"].split(",") if n]
rounds = int(os.environ["ROUNDS"])
fl_rounds = int(os.environ["FL_ROUNDS"])
nodes = cluster_nodes()
flwr = os.environ.get("CORVANE_FLWR", "")
flower = "real Flower" if flwr and os.access(flwr, os.X_OK) else "stand-in Flower"
fits = [n for n in sizes if n + 1 <= nodes]
stacks = [n for n in os.environ["STACKS"].split(",") if n]
stacks_fit = [int(n) for n in stacks if 2 * int(n) <= nodes]
print(f"# scale: clients {sizes}, stacks at once {stacks or 'none'}, {rounds} spins each, "
      f"flwr run of {fl_rounds or 'no'} rounds per size, "
      f"{flower}, cluster of {nodes} nodes, {os.cpu_count()} cores, "
      f"load {os.getloadavg()[0]:.2f}; runs {fits or 'none'} and {stacks_fit or 'none'}, skips "
      f"{[n for n in sizes if n not in fits] + [n for n in stacks if int(n) not in stacks_fit] or 'none'}",
      flush=True)
if os.environ["DRY"] == "1" or not (fits or stacks_fit):
    sys.exit(0)


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def flower_run(server, clients, work):
    """The e2e app's run of `fl_rounds` rounds on the running default stack, through the login
    proxy as a user's `flwr run` goes: seconds from the command to its end."""
    env = dict(server.env, FLWR_HOME=str(Path(work) / "flwr-home"), FLWR_TELEMETRY_ENABLED="0",
               FLWR_DISABLE_UPDATE_CHECK="1")
    proxy_port = server.request("GET", "/api/spin").json()["state"]["proxy_port"]
    subprocess.run([os.environ["CORVANE_BINARY"], "connect", "--port", str(proxy_port)], env=env,
                   check=True, capture_output=True, timeout=120)
    config = f"min-nodes={clients} num-server-rounds={fl_rounds} max-final-mse=1000.0"
    start = time.monotonic()
    out = subprocess.run([flwr, "run", str(root / "tests" / "e2e" / "flowerapp"), "corvane",
                          "--run-config", config, "--stream"], env=env, cwd=work,
                         capture_output=True, text=True, timeout=3600)
    took = time.monotonic() - start
    if "E2E-RESULT ok" not in out.stdout + out.stderr:
        raise SystemExit(f"the run on {clients} clients failed:\n{(out.stdout + out.stderr)[-2000:]}")
    return took


def one_spin(server, clients, work=None):
    pid = server.proc.pid
    cpu0, peak = cpu_seconds(pid), rss_kb(pid)
    start = time.monotonic()
    r = server.request("POST", "/api/spin", json={"num_nodes": clients})
    r.raise_for_status()

    def running():
        nonlocal peak
        peak = max(peak, rss_kb(pid))
        state = server.request("GET", "/api/spin").json().get("state") or {}
        if state.get("status") in ("degraded", "failed"):
            raise SystemExit(f"stack {state.get('job_id')} is {state['status']}")
        return state.get("status") == "running"

    wait_for(running, 300, interval=0.1, what=f"a stack of {clients} clients to run")
    took = time.monotonic() - start
    cpu = cpu_seconds(pid) - cpu0
    ran = flower_run(server, clients, work) if work else None
    server.request("DELETE", "/api/spin")
    wait_for(lambda: not server.request("GET", "/api/spin").json().get("state"), 60,
             what="the stack to go")
    wait_for(lambda: not my_jobs(server.home), 60, what="SLURM to forget the job")
    return took, cpu, peak, ran


def many_stacks(server, count):
    """`count` stacks of one client spun at once: seconds until each is running."""
    pid = server.proc.pid
    cpu0, peak = cpu_seconds(pid), rss_kb(pid)
    names = [f"bench{i}" for i in range(count)]
    start = time.monotonic()
    for name in names:
        server.request("POST", "/api/stacks", json={"name": name, "num_nodes": 1}).raise_for_status()
    ready = {}

    def all_running():
        nonlocal peak
        peak = max(peak, rss_kb(pid))
        now = time.monotonic()
        for state in server.request("GET", "/api/stacks").json()["stacks"]:
            if state["status"] in ("degraded", "failed"):
                raise SystemExit(f"stack {state['name']} is {state['status']}")
            if state["status"] == "running" and state["name"] not in ready:
                ready[state["name"]] = now - start
        return len(ready) == count

    wait_for(all_running, 300, interval=0.1, what=f"{count} stacks to run")
    cpu = cpu_seconds(pid) - cpu0
    for name in names:
        server.request("DELETE", f"/api/stacks/{name}")
    wait_for(lambda: not my_jobs(server.home), 60, what="SLURM to forget the jobs")
    return sorted(ready.values()), cpu, peak


with tempfile.TemporaryDirectory(prefix="corvane-scale.") as work:
    home = Path(work) / "home"
    (home / ".corvane" / "bin").mkdir(parents=True)
    install_real_agent(home)
    install_caddy(home)
    if flower == "real Flower":
        (home / ".corvane" / "venv").mkdir(parents=True)
        (home / ".corvane" / "venv" / "flowerai-env").symlink_to(Path(flwr).parent.parent)
    else:
        install_stand_in_flower(home)
    try:
        # A login proxy port of its own: 9093 may be another server's.
        server = Server(home, HEAD_IP, proxy_port=free_port("127.0.0.1"))
    except AssertionError:
        sys.exit("corvane start did not come up:\n" + (home / "corvane-start.log").read_text())
    try:
        for clients in fits:
            runs = fl_rounds > 0 and flower == "real Flower"
            spins = [one_spin(server, clients, work if runs and i == rounds - 1 else None)
                     for i in range(rounds)]
            times = [s[0] for s in spins]
            ran = spins[-1][3]
            run = (f" flwr_rounds={fl_rounds} flwr_run_s={ran:.1f} "
                   f"rounds_per_min={fl_rounds * 60 / ran:.1f}") if ran else ""
            print(f"RESULT kind=scale clients={clients} spins={rounds} "
                  f"running_median_s={statistics.median(times):.2f} "
                  f"running_min_s={min(times):.2f} running_max_s={max(times):.2f} "
                  f"server_cpu_median_s={statistics.median(s[1] for s in spins):.3f} "
                  f"server_peak_rss_kb={max(s[2] for s in spins)}{run}", flush=True)
        for count in stacks_fit:
            spins = [many_stacks(server, count) for _ in range(rounds)]
            each = [t for s in spins for t in s[0]]
            last = [s[0][-1] for s in spins]
            print(f"RESULT kind=stacks stacks={count} spins={rounds} "
                  f"each_running_median_s={statistics.median(each):.2f} "
                  f"each_running_max_s={max(each):.2f} "
                  f"all_running_median_s={statistics.median(last):.2f} "
                  f"server_cpu_median_s={statistics.median(s[1] for s in spins):.3f} "
                  f"server_peak_rss_kb={max(s[2] for s in spins)}", flush=True)
    finally:
        for job in my_jobs(home):
            subprocess.run(["scancel", job])
        server.stop()
PY
