"""A running stack grows and shrinks: SuperNodes added in jobs of their own join the real
SuperLink while a real `flwr run` goes on, the newest are given back, and nothing of the
user's is left in the queue at the end."""
import json
import subprocess
import time

import pytest

from conftest import ROOT, RealFlower, in_queue, job_state, my_jobs, wait_for

APP = ROOT / "tests" / "e2e" / "flowerapp"
# Enough rounds that the run is still going when the added SuperNodes join it.
RUN_CONFIG = "min-nodes=1 num-server-rounds=10 max-final-mse=1000.0"


def test_scale_adds_supernodes_to_a_live_run_and_gives_the_newest_back(cluster, home,
                                                                       server_factory, tmp_path):
    if cluster < 4:
        pytest.skip("needs 4 nodes")
    flower = RealFlower(home, tmp_path)
    server = flower.serve(server_factory())
    corvane, flwr = flower.corvane, flower.flwr
    env = flower.env

    def stack():
        return server.request("GET", "/api/stacks/exp1").json().get("state") or {}

    def supernodes():
        """Flower's own list of the federation's SuperNodes, through the stack's route."""
        out = subprocess.run([flwr, "supernode", "ls", "corvane-exp1", "--format", "json"],
                             env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            return []
        return [n for n in json.loads(out.stdout).get("nodes", [])
                if n.get("status") == "online"]

    # Names are checked before anything reaches SLURM.
    for bad in ("Exp1", "a_b", "x" * 33):
        r = server.request("POST", f"/api/stacks/{bad}/scale", json={"delta": 1})
        assert r.status_code == 400, (bad, r.text)
    for delta in (0, 65, -65, "2"):
        r = server.request("POST", "/api/stacks/exp1/scale", json={"delta": delta})
        assert r.status_code == 400, (delta, r.text)
    assert server.request("POST", "/api/stacks/exp1/scale", json={"delta": 1}).status_code == 404

    assert corvane("spin", "--name", "exp1", "--nodes", "1").returncode == 0
    base = stack()["job_id"]
    wait_for(lambda: stack().get("status") == "running", 180, interval=0.5,
             what="the stack to be running")
    # Nothing added yet: nothing to give back, and the stack's own nodes never go.
    r = server.request("POST", "/api/stacks/exp1/scale", json={"delta": -1})
    assert r.status_code == 409 and "never removed" in r.json()["message"], r.text
    assert corvane("connect", "exp1").returncode == 0
    wait_for(lambda: len(supernodes()) == 1, 60, what="the stack's own SuperNode in Flower's list")

    run = subprocess.Popen([flwr, "run", str(APP), "corvane-exp1", "--run-config", RUN_CONFIG,
                            "--stream"], env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    try:
        asked = time.monotonic()
        scaled = corvane("scale", "exp1", "+2")
        assert "2 SuperNode(s) submitted" in scaled.stderr + scaled.stdout, scaled
        added = [j["job_id"] for j in stack()["added_jobs"]]
        assert len(added) == 2 and base not in added
        assert stack()["expected_nodes"] == 4

        started = wait_for(lambda: all(job_state(j) == "RUNNING" for j in added)
                           and time.monotonic(), 60, interval=0.2,
                           what="the added jobs to start")
        wait_for(lambda: len(supernodes()) == 3, 30, interval=0.5,
                 what="the added SuperNodes in Flower's list")
        joined = time.monotonic() - started
        print(f"added SuperNodes in Flower's list {joined:.1f} s after their jobs started")
        assert joined <= 10, joined
        state = wait_for(lambda: (s := stack())["completed_nodes"] == 4 and s, 30,
                         what="the added nodes ready in the stack")
        print(f"scale +2 -> both added nodes ready: {time.monotonic() - asked:.1f} s")
        assert state["status"] == "running"
        assert sorted(n["job_id"] for n in state["client_nodes"].values() if "job_id" in n) == \
            sorted(added)
        # An added node's log is its own job's, and `logs --node` finds it.
        host = next(n["hostname"] for n in state["client_nodes"].values()
                    if n.get("job_id") == added[0])
        log = corvane("logs", "exp1", "--node", host).stdout
        assert f"client agent of job {added[0]} on {host}" in log, log[-2000:]
        # `status` counts the added nodes with the stack's own.
        text = corvane("status", "exp1").stdout
        assert "4/4" in text, text

        out, _ = run.communicate(timeout=600)
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == 0, out[-3000:]

    # Giving one back cancels exactly the newest added job.
    shrunk = corvane("scale", "exp1", "-1")
    assert f"job(s) {added[1]}" in shrunk.stderr + shrunk.stdout, shrunk
    wait_for(lambda: not in_queue(added[1]), 30, what="the newest added job to leave the queue")
    assert in_queue(added[0]) and in_queue(base)
    state = stack()
    assert [j["job_id"] for j in state["added_jobs"]] == [added[0]]
    assert state["expected_nodes"] == 3 and state["status"] == "running", state

    # A restart keeps the added job with its stack.
    server.stop()
    server = flower.serve(server_factory(port=server.port))
    assert [j["job_id"] for j in stack()["added_jobs"]] == [added[0]]

    assert corvane("down", "--all").returncode == 0
    wait_for(lambda: my_jobs(home) == [], 60, what="every job of the user to leave the queue")
