"""A node that fails in a running stack: its agent reports the exit of its Flower process at
once, or its silence makes it lost; the stack is then "degraded", `status` says which node and
why, and `corvane logs --node` shows that node's own log."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (TOKEN, agent_pids, corvane_binary, flower_pid, install_caddy,
                      install_real_agent, install_stand_in_flower, record_fault_time, say_hello,
                      wait_for)

POLL_S, HEARTBEAT_S, LOST_S = 0.5, 0.5, 2.0
FAST = {"CORVANE_JOB_POLL_MS": str(int(POLL_S * 1000)),
        "CORVANE_HEARTBEAT_MS": str(int(HEARTBEAT_S * 1000)),
        "CORVANE_NODE_LOST_MS": str(int(LOST_S * 1000))}


def supernode_pid(home: Path, host: str) -> int:
    return flower_pid(home, "flower-supernode", host)


def agent_pid(home: Path, host: str) -> int:
    (pid,) = agent_pids(home, host)
    return pid


def kill_supernode(home, host):
    os.kill(supernode_pid(home, host), signal.SIGKILL)


def kill_agent(home, host):
    os.kill(agent_pid(home, host), signal.SIGKILL)


def stop_agent(home, host):
    os.kill(agent_pid(home, host), signal.SIGSTOP)


def run_client(home, *args):
    env = dict(os.environ, HOME=str(home), CORVANE_API_TOKEN=TOKEN)
    return subprocess.run([str(corvane_binary()), *args], capture_output=True, text=True,
                          env=env, timeout=30)


# name, fault, the node's state after it, its exit code, how long the server may take to see it
FAULTS = [
    ("supernode killed", kill_supernode, "exited", 137, 2 * POLL_S + 1),
    ("agent killed", kill_agent, "lost", None, LOST_S + 2 * POLL_S + 1),
    ("agent stopped", stop_agent, "lost", None, LOST_S + 2 * POLL_S + 1),
]


@pytest.mark.parametrize("name,fault,state,exit_code,within", FAULTS, ids=[f[0] for f in FAULTS])
def test_a_failed_node_degrades_the_stack(cluster, home, server_factory, name, fault, state,
                                          exit_code, within):
    if cluster < 3:
        pytest.skip("needs 3 nodes")
    install_real_agent(home)
    say_hello(install_stand_in_flower(home))
    install_caddy(home)
    server = server_factory(env_extra=FAST)
    r = server.request("POST", "/api/spin", json={"num_nodes": 2})
    assert r.status_code == 200, r.text
    job_id = r.json()["job_id"]

    def stack():
        return server.request("GET", "/api/spin").json().get("state", {})

    wait_for(lambda: stack().get("status") == "running", 90, interval=0.25,
             what="stack to be running")
    # Heartbeats keep a healthy stack running past the lost timeout.
    time.sleep(LOST_S + 2 * POLL_S)
    before = stack()
    assert before["status"] == "running"
    # SLURM picks the nodes: the first client (by host) is the one to fail.
    (victim, vid), (other, oid) = sorted((n["hostname"], i)
                                         for i, n in before["client_nodes"].items())
    server_host = before["server_node"]["hostname"]
    assert {victim, other, server_host} <= {f"node{i}" for i in range(1, cluster + 1)}
    assert vid == "client-10.213.0.1" + victim.removeprefix("node")

    fault(home, victim)
    started = time.monotonic()
    after = wait_for(lambda: (s := stack()) and s["client_nodes"][vid]["status"] == state and s,
                     within + 5, interval=0.1, what=f"{victim} to be {state}")
    took = time.monotonic() - started
    record_fault_time(name, f"node {state}", took)
    assert took <= within, f"seen after {took:.2f}s, allowed {within}s"
    assert after["status"] == "degraded"
    node = after["client_nodes"][vid]
    assert node.get("exit_code") == exit_code
    # The others carry on.
    assert after["client_nodes"][oid]["status"] == "ready"
    assert after["server_node"]["status"] == "ready"
    assert after["completed_nodes"] == 2

    status = run_client(home, "status")
    causes = [line.split(None, 1)[1] for line in status.stdout.splitlines()
              if line.startswith("Cause:")]
    assert len(causes) == 1 and causes[0].startswith(f"node {victim} {state}"), status.stdout
    out = server.output()
    if state == "exited":
        assert f"stand-in flower-supernode on {victim} is up" in node["last_lines"]
        # The cause quotes the node's last line from before the exit, not the agent's note
        # of the exit itself.
        assert causes[0] == f"node {victim} exited with status 137: {node['last_lines'][-1]}"
        assert not any("exited with status" in line for line in node["last_lines"])
        assert f"Node {vid} ({victim}) exited with status 137" in out
        # The agent took its node down with it.
        wait_for(lambda: not agent_pids(home, victim), 10, what=f"{victim}'s agent to leave")
    else:
        assert f"Node {vid} ({victim}) lost: no heartbeat for" in out

    # The node's own log, read by the client from the shared home.
    logs = run_client(home, "logs", "--node", victim)
    assert logs.returncode == 0, logs.stderr
    assert f"stand-in flower-supernode on {victim} is up" in logs.stdout
    assert f"stand-in flower-superexec on {victim} is up" in logs.stdout
    assert f"corvane: client agent of job {job_id} on {victim}" in logs.stdout
    others = run_client(home, "logs", "--node", other).stdout
    assert f"stand-in flower-supernode on {other} is up" in others and victim not in others
    log_dir = home / ".corvane" / "logs" / f"flower-stack-{job_id}"
    assert log_dir.stat().st_mode & 0o777 == 0o700
    assert sorted(p.name for p in log_dir.iterdir()) == sorted(
        f"{h}.log" for h in (server_host, victim, other))
    assert all(p.stat().st_mode & 0o777 == 0o600 for p in log_dir.iterdir())
    # The status page asks the server for the same file.
    page = server.request("GET", f"/api/logs?node={victim}")
    assert page.status_code == 200 and f"stand-in flower-supernode on {victim} is up" in page.text
    assert server.request("GET", "/api/logs?node=..").status_code == 400
    bad = run_client(home, "logs", "--node", f"../{victim}")
    assert bad.returncode != 0 and "no plain host name" in bad.stderr

    if name == "agent stopped":
        # Heard from again: ready, and the stack running again.
        os.kill(agent_pid(home, victim), signal.SIGCONT)
        wait_for(lambda: stack().get("status") == "running", 5, interval=0.1,
                 what="the stack to run again")
        assert stack()["client_nodes"][vid]["status"] == "ready"

    assert server.request("DELETE", "/api/spin").status_code == 200
