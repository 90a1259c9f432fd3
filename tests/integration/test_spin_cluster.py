"""Spin-up, monitoring and teardown against the real local SLURM cluster."""
import os
import subprocess
import time
from pathlib import Path

import pytest

from conftest import HEAD_IP, in_queue, my_jobs, wait_for

# Stands in for the agents: records where and how it ran, then stays alive like them.
STAND_IN_AGENT = """#!/bin/bash
mkdir -p "$HOME/agents"
rec="$HOME/agents/$1-$(hostname)"
{
  echo "role=$1"
  echo "host=$(hostname)"
  echo "ip=$(hostname -I | awk '{print $1}')"
  echo "api=$CORVANE_API_SERVER"
  echo "health=$(curl -s --cacert "$HOME/.corvane/config/tls/ca.crt" -o /dev/null -w '%{http_code}' "$CORVANE_API_SERVER/health")"
} > "$rec.tmp" && mv "$rec.tmp" "$rec"
exec sleep 3600
"""


@pytest.fixture
def stand_in_agent(home):
    path = home / ".corvane" / "bin" / "corvane"
    path.write_text(STAND_IN_AGENT)
    path.chmod(0o755)
    return path


def agent_records(home: Path):
    d = home / "agents"
    if not d.exists():
        return []
    recs = []
    for f in sorted(d.iterdir()):
        if f.name.endswith(".tmp"):
            continue
        recs.append(dict(line.split("=", 1) for line in f.read_text().splitlines()))
    return recs


def test_spin_runs_agents_on_distinct_nodes_and_teardown_cancels(cluster, home, stand_in_agent,
                                                                   server_factory):
    if cluster < 3:
        pytest.skip("needs 3 nodes")
    server = server_factory()
    started = time.monotonic()
    r = server.request("POST", "/api/spin", json={"num_nodes": 2})
    assert r.status_code == 200, r.text
    body = r.json()
    job_id = body["job_id"]
    assert body["success"] is True and job_id.isdigit()
    assert body["message"] == f"Flower stack job {job_id} submitted successfully"
    assert body["state"]["status"] == "pending" and body["state"]["expected_nodes"] == 3
    assert in_queue(job_id)

    records = wait_for(lambda: len(agent_records(home)) == 3 and agent_records(home), 60,
                       what="three agent steps")
    elapsed = time.monotonic() - started
    print(f"POST /api/spin -> all agent steps running: {elapsed:.2f}s")
    roles = sorted(r["role"] for r in records)
    assert roles == ["flowerclient", "flowerclient", "flowerserver"]
    assert len({r["host"] for r in records}) == 3
    server_rec = next(r for r in records if r["role"] == "flowerserver")
    assert server_rec["host"] == "node1"
    for rec in records:
        assert rec["api"] == server.url
        assert rec["health"] == "200", "compute nodes must reach the control server"

    mon = server.request("GET", "/api/monitoring").json()
    assert list(mon) == ["timestamp", "flower_stack", "flower_stacks", "slurm_info"]
    info = mon["slurm_info"]
    assert info["nodes"].startswith("NODELIST STATE CPUS(A/I/O/T)")
    assert job_id in info["jobs"] and "flower-stack" in info["jobs"]
    assert info["user"] == "root"
    assert f"JobId={job_id} JobName=flower-stack" in info["current_job_detail"]
    assert mon["flower_stack"]["job_id"] == job_id

    scripts = list((home / ".corvane" / "tmp").glob("flower_stack_*.sh"))
    assert len(scripts) == 1

    r = server.request("DELETE", "/api/spin")
    assert r.status_code == 200
    assert r.json() == {"success": True, "job_id": job_id,
                        "message": f"Flower stack job {job_id} cancelled successfully"}
    wait_for(lambda: not in_queue(job_id), 30, what="job to leave the queue")
    r = server.request("DELETE", "/api/spin")
    assert r.status_code == 404
    assert r.json()["message"] == "No Flower stack is currently running"


@pytest.mark.parametrize("partition,status,message", [
    ("nosuchpartition", 500, "Failed to submit job: command execution failed: exit status 1: "
                             "sbatch: error: invalid partition specified: nosuchpartition; "
                             "sbatch: error: Batch job submission failed: "
                             "Invalid partition name specified"),
    ("debug x", 400, "Invalid request body"),
    ("debug\n#SBATCH --uid=0", 400, "Invalid request body"),
])
def test_spin_refuses_bad_partitions(cluster, home, stand_in_agent, server_factory, partition,
                                     status, message):
    server = server_factory()
    r = server.request("POST", "/api/spin", json={"num_nodes": 1, "partition": partition})
    assert r.status_code == status
    assert r.json() == {"success": False, "message": message}
    assert server.request("GET", "/api/spin").status_code == 404
    assert my_jobs(home) == []
    scripts = list((home / ".corvane" / "tmp").glob("flower_stack_*.sh"))
    assert len(scripts) == (1 if status == 500 else 0)


def test_wildcard_host_exports_a_name_the_nodes_can_reach(cluster, home, stand_in_agent,
                                                          server_factory):
    server = server_factory(host="0.0.0.0")
    server.url = f"https://{HEAD_IP}:{server.port}"
    r = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert r.status_code == 200, r.text
    records = wait_for(lambda: len(agent_records(home)) == 2 and agent_records(home), 60,
                       what="two agent steps")
    for rec in records:
        assert "0.0.0.0" not in rec["api"]
        assert rec["health"] == "200"
    assert server.request("DELETE", "/api/spin").status_code == 200


def test_named_stacks_run_side_by_side_and_end_apart(cluster, home, stand_in_agent,
                                                     server_factory):
    if cluster < 4:
        pytest.skip("needs 4 nodes")
    server = server_factory()
    default = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert default.status_code == 200, default.text
    exp2 = server.request("POST", "/api/stacks", json={"name": "exp2", "num_nodes": 1})
    assert exp2.status_code == 200, exp2.text
    ids = {"default": default.json()["job_id"], "exp2": exp2.json()["job_id"]}
    assert ids["default"] != ids["exp2"]
    again = server.request("POST", "/api/stacks", json={"name": "exp2", "num_nodes": 1})
    assert again.status_code == 409
    assert sorted(my_jobs(home)) == sorted(ids.values()), "a refused spin submits nothing"

    # Both jobs run at once, each on nodes of its own.
    records = wait_for(lambda: len(agent_records(home)) == 4 and agent_records(home), 60,
                       what="four agent steps")
    assert len({r["host"] for r in records}) == 4
    listed = server.request("GET", "/api/stacks").json()
    assert {s["name"]: s["job_id"] for s in listed["stacks"]} == ids
    mon = server.request("GET", "/api/monitoring").json()
    assert [s["name"] for s in mon["flower_stacks"]] == ["default", "exp2"]
    for job_id in ids.values():
        assert f"JobId={job_id} JobName=flower-stack" in mon["slurm_info"]["current_job_detail"]

    # Taking one down leaves the other in the queue.
    assert server.request("DELETE", "/api/stacks/exp2").status_code == 200
    wait_for(lambda: not in_queue(ids["exp2"]), 30, what="exp2's job to leave the queue")
    assert in_queue(ids["default"])
    gone = server.request("GET", "/api/stacks/exp2")
    assert gone.status_code == 404
    assert gone.json()["last_stack"]["state"] == "CANCELLED"
    assert server.request("GET", "/api/spin").json()["job_id"] == ids["default"]
    assert server.request("DELETE", "/api/spin").status_code == 200
    wait_for(lambda: my_jobs(home) == [], 30, what="every job to leave the queue")
