"""A whole stack on the local cluster: real agents, stand-in Flower executables."""
import subprocess
import time
from pathlib import Path

import pytest

from conftest import in_queue, install_real_agent, wait_for

STAND_IN_FLOWER = """#!/bin/bash
mkdir -p "$HOME/flower"
{
  echo "name=$(basename "$0")"
  echo "host=$(hostname)"
  echo "args=$*"
  echo "path_first=${PATH%%:*}"
  echo "flwr_home=$FLWR_HOME"
} > "$HOME/flower/$(basename "$0")-$(hostname)-$$"
exec sleep 3600
"""


def install_stand_in_flower(home: Path):
    bindir = home / ".corvane" / "venv" / "flowerai-env" / "bin"
    bindir.mkdir(parents=True)
    for name in ("flower-superlink", "flower-supernode", "flower-superexec"):
        p = bindir / name
        p.write_text(STAND_IN_FLOWER)
        p.chmod(0o755)
    return bindir


def flower_records(home: Path):
    d = home / "flower"
    if not d.exists():
        return []
    return [dict(line.split("=", 1) for line in f.read_text().splitlines())
            for f in sorted(d.iterdir())]


def leftover_processes(home: Path):
    out = subprocess.run(["pgrep", "-af", str(home)], capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if "pytest" not in l and "corvane start" not in l]


def test_stack_reaches_running_and_teardown_leaves_nothing(cluster, home, server_factory):
    if cluster < 3:
        pytest.skip("needs 3 nodes")
    install_real_agent(home)
    bindir = install_stand_in_flower(home)
    server = server_factory()

    started = time.monotonic()
    r = server.request("POST", "/api/spin", json={"num_nodes": 2})
    assert r.status_code == 200, r.text
    job_id = r.json()["job_id"]

    def running():
        body = server.request("GET", "/api/spin").json()
        return body if body.get("state", {}).get("status") == "running" else None

    body = wait_for(running, 90, interval=0.25, what="stack to be running")
    print(f"POST /api/spin -> running (2 clients): {time.monotonic() - started:.2f}s")
    state = body["state"]
    assert state["completed_nodes"] == 3 and state["expected_nodes"] == 3
    server_ip = state["server_node"]["ip"]
    assert server_ip == "10.213.0.11"
    assert state["server_node"]["status"] == "ready"
    assert sorted(state["client_nodes"]) == ["client-10.213.0.12", "client-10.213.0.13"]

    recs = wait_for(lambda: len(flower_records(home)) == 6 and flower_records(home), 30,
                    what="six Flower processes")
    by_name = {}
    for rec in recs:
        by_name.setdefault(rec["name"], []).append(rec)
        assert rec["path_first"] == str(bindir), "venv bin must come first on PATH"
        assert f"/tmp/flwr/{job_id}/" in rec["flwr_home"]
    (link,) = by_name["flower-superlink"]
    assert link["host"] == "node1"
    assert link["args"] == f"--insecure --isolation process --host {server_ip} --port 9093"
    nodes = sorted(by_name["flower-supernode"], key=lambda r: r["host"])
    assert [n["host"] for n in nodes] == ["node2", "node3"]
    for n, ip in zip(nodes, ("10.213.0.12", "10.213.0.13")):
        assert n["args"] == (f"--insecure --superlink={server_ip}:9093 --isolation process "
                             f"--host {ip} --port 9094")
    execs = sorted(by_name["flower-superexec"], key=lambda r: r["host"])
    assert execs[0]["args"] == (f"--insecure --plugin-type=serverapp "
                                f"--runtime-api-address={server_ip}:9093")
    assert execs[1]["args"] == ("--insecure --plugin-type=clientapp "
                                "--runtime-api-address=10.213.0.12:9094")

    out = server.output()
    assert out.count("Flower stack fully deployed! All 3 nodes are ready") == 1
    assert "Server node registered: server-10.213.0.11 (IP: 10.213.0.11)" in out

    mon = server.request("GET", "/api/monitoring").json()
    assert mon["flower_stack"]["status"] == "running"
    assert job_id in mon["slurm_info"]["jobs"]

    assert server.request("DELETE", "/api/spin").status_code == 200
    wait_for(lambda: not in_queue(job_id), 30, what="job to leave the queue")
    wait_for(lambda: not leftover_processes(home), 20, what="agents and Flower to exit")
