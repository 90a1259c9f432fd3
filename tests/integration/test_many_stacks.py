"""Three real stacks at once, each reached by its own `flwr run` through its own login proxy
port; taking one down leaves the other two running and reachable, and a restart of the control
server resumes them with their routes."""
import json
import subprocess
import threading
import time

import pytest

from conftest import ROOT, RealFlower, in_queue, my_jobs, wait_for

APP = ROOT / "tests" / "e2e" / "flowerapp"
RUN_CONFIG = "min-nodes=1 num-server-rounds=1 max-final-mse=1000.0"
NAMES = ("exp1", "exp2", "exp3")


def test_three_stacks_each_run_flower_through_their_own_route(cluster, home, server_factory,
                                                              tmp_path):
    if cluster < 6:
        pytest.skip("needs 6 nodes")
    flower = RealFlower(home, tmp_path)
    server = flower.serve(server_factory())
    corvane, flwr = flower.corvane, flower.flwr
    env = flower.env

    def stacks():
        return {s["name"]: s for s in server.request("GET", "/api/stacks").json()["stacks"]}

    def flwr_run(name):
        return subprocess.run([flwr, "run", str(APP), f"corvane-{name}", "--run-config",
                               RUN_CONFIG, "--format", "json"], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=300)

    def run_ids(name):
        """The runs Flower lists on the stack's own SuperLink, through its own route."""
        out = subprocess.run([flwr, "ls", f"corvane-{name}", "--format", "json"], env=env,
                             cwd=tmp_path, capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stdout + out.stderr
        return {r["run-id"] for r in json.loads(out.stdout)["runs"]}

    # Spun together; each is timed from its spin to its running state.
    spun = {}
    for name in NAMES:
        assert corvane("spin", "--name", name, "--nodes", "1").returncode == 0
        spun[name] = time.monotonic()
    ready = {}

    def all_running():
        now = time.monotonic()
        for name, s in stacks().items():
            if s["status"] == "running" and name not in ready:
                ready[name] = now - spun[name]
        return len(ready) == len(NAMES)

    wait_for(all_running, 240, interval=0.2, what="three stacks running")
    print("spin -> running: " + ", ".join(f"{n} {ready[n]:.1f} s" for n in NAMES))
    ports = {name: s["proxy_port"] for name, s in stacks().items()}
    assert len(set(ports.values())) == 3, ports
    for name in NAMES:
        assert corvane("connect", name).returncode == 0

    # One real run on each, at the same time, each through its own route.
    results = {}
    threads = [threading.Thread(target=lambda n=n: results.__setitem__(n, flwr_run(n)))
               for n in NAMES]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ids = {}
    for name, out in results.items():
        assert out.returncode == 0, (name, out.stdout + out.stderr)
        ids[name] = str(json.loads(out.stdout)["run-id"])
    for name in NAMES:
        assert {str(i) for i in run_ids(name)} == {ids[name]}, name
        run = wait_for(lambda n=name: next((r for r in stacks()[n].get("flower_runs", [])
                                            if r["run_id"] == ids[n]
                                            and r["status"].startswith("finished")), None),
                       120, interval=0.5, what=f"{name}'s run in its own runs")
        assert run["status"] == "finished:completed", run

    # A restart resumes all three, each with its port and its route.
    server.stop()
    server = flower.serve(server_factory(port=server.port))
    wait_for(lambda: set(stacks()) == set(NAMES), 30, what="the stacks resumed")
    for name in NAMES:
        assert stacks()[name]["proxy_port"] == ports[name]
        wait_for(lambda n=name: ids[n] in {str(i) for i in run_ids(n)}, 60,
                 what=f"{name} reachable through its route after the restart")

    # exp2 goes; the others run on and stay reachable.
    exp2 = stacks()["exp2"]["job_id"]
    assert corvane("down", "exp2").returncode == 0
    wait_for(lambda: not in_queue(exp2), 60, what="exp2's job to leave the queue")
    assert set(stacks()) == {"exp1", "exp3"}
    for name in ("exp1", "exp3"):
        assert stacks()[name]["status"] == "running"
        assert ids[name] in {str(i) for i in run_ids(name)}

    assert corvane("down", "--all").returncode == 0
    wait_for(lambda: my_jobs(home) == [], 60, what="every job to leave the queue")
