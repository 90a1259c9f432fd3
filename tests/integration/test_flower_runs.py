"""Flower's view of real stacks: real agents, real Flower, runs submitted with the real `flwr`
through the login proxy, and the control server's own reading of them in `corvane status` and
the stack replies. One stack serves a run that completes and one whose ServerApp fails on
import; a named stack beside the default one shows the run sent through its own port, and
the default one none of it."""
import json
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT, RealFlower, in_queue, wait_for

APP = ROOT / "tests" / "e2e" / "flowerapp"
# One client node, one short round: what is watched is the run's life, not the model.
RUN_CONFIG = "min-nodes=1 num-server-rounds=1 max-final-mse=1000.0"


def flwr_run(venv: Path, env, cwd: Path, app: Path, superlink: str = "corvane") -> str:
    """`flwr run` of `app` on `superlink` (a connected stack's name in Flower's config)."""
    out = subprocess.run([str(venv / "bin" / "flwr"), "run", str(app), superlink,
                          "--run-config", RUN_CONFIG, "--format", "json"],
                         env=env, cwd=cwd, capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    return str(json.loads(out.stdout)["run-id"])


def helpers(home: Path):
    """The runs helpers running for this home."""
    out = subprocess.run(["pgrep", "-f", f"{home}/.corvane/tmp/flower_runs_helper.py"],
                         capture_output=True, text=True).stdout
    return out.split()


def test_runs_show_in_status_as_they_run_finish_and_fail(cluster, home, server_factory, tmp_path):
    if cluster < 2:
        pytest.skip("needs 2 nodes")
    flower = RealFlower(home, tmp_path)
    venv = flower.venv
    server = flower.serve(server_factory(env_extra={"CORVANE_FLOWER_RUNS_POLL_MS": "1000"}))
    env = flower.env
    corvane = flower.corvane

    def status():
        """`corvane status --json` as a user runs it: the stack's state, or the last stack."""
        out = corvane("status", "--json", check=False).stdout
        body = json.loads(out)
        return body.get("state") or body.get("last_stack") or {}

    def run_of(run_id):
        for run in status().get("flower_runs", []):
            if run["run_id"] == run_id:
                return run
        return None

    r = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert r.status_code == 200, r.text
    job_id = r.json()["job_id"]
    wait_for(lambda: status().get("status") == "running", 180, interval=0.5,
             what="the stack to be running")
    # Flower's view arrives without a run: an empty list, read through the proxy.
    wait_for(lambda: "flower_runs" in status(), 60, what="the first list of runs")
    state = status()
    assert state["flower_runs"] == [] and "flower_runs_error" not in state, state
    assert len(helpers(home)) == 1

    corvane("connect")
    run_id = flwr_run(venv, env, tmp_path, APP)
    seen = []

    def finished():
        run = run_of(run_id)
        if run and (not seen or seen[-1] != run["status"]):
            seen.append(run["status"])
        return run if run and run["status"].startswith("finished") else None

    run = wait_for(finished, 300, interval=0.5, what=f"run {run_id} to finish")
    assert "running" in seen, seen
    assert run["status"] == "finished:completed", run
    assert run["fab_id"].endswith("/e2e-linreg") and run["fab_version"] == "1.0.0"
    assert run["elapsed_seconds"] >= 1 and run["running_at"] and run["finished_at"]
    text = corvane("status").stdout
    assert run_id in text and "finished:completed" in text and "Cause:" not in text, text

    # The same app with a ServerApp that cannot be imported.
    broken = tmp_path / "broken"
    shutil.copytree(APP, broken)
    server_app = broken / "e2e_linreg" / "server_app.py"
    server_app.write_text("import corvane_no_such_module  # noqa\n" + server_app.read_text())
    failed_id = flwr_run(venv, env, tmp_path, broken)
    failed = wait_for(lambda: (r := run_of(failed_id)) and r["status"].startswith("finished") and r,
                      300, interval=0.5, what=f"run {failed_id} to finish")
    assert failed["status"] == "finished:failed", failed
    assert "corvane_no_such_module" in failed["details"], failed
    # The newest run is the failed one: `status` names it as the cause, with its error line.
    state = status()
    assert state["flower_runs"][0]["run_id"] == failed_id
    text = corvane("status").stdout
    cause = next(line for line in text.splitlines() if line.startswith("Cause:"))
    assert f"run {failed_id} finished:failed: " in cause and "corvane_no_such_module" in cause, text
    print(f"cause line: {cause}")
    assert len(helpers(home)) == 1, "one helper for the whole stack"

    # After the stack, its runs as last seen stay in the last stack.
    assert server.request("DELETE", "/api/spin").status_code == 200
    gone = server.request("GET", "/api/spin")
    assert gone.status_code == 404
    last = {r["run_id"]: r["status"] for r in gone.json()["last_stack"]["flower_runs"]}
    assert last == {run_id: "finished:completed", failed_id: "finished:failed"}
    ended = corvane("status", check=False)
    assert f"Cause: run {failed_id} finished:failed" in ended.stdout, ended.stdout + ended.stderr
    wait_for(lambda: not helpers(home), 20, what="the runs helper to end with its stack")
    wait_for(lambda: not in_queue(job_id), 60, what="job to leave the queue")


def test_a_named_stacks_runs_are_read_through_its_own_port(cluster, home, server_factory,
                                                           tmp_path):
    if cluster < 2:
        pytest.skip("needs 2 nodes")
    flower = RealFlower(home, tmp_path)
    venv = flower.venv
    server = flower.serve(server_factory(env_extra={"CORVANE_FLOWER_RUNS_POLL_MS": "1000"}))
    env = flower.env

    def state(name):
        r = server.request("GET", f"/api/stacks/{name}")
        body = r.json()
        return body.get("state") or body.get("last_stack") or {}

    default = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert default.status_code == 200, default.text
    named = server.request("POST", "/api/stacks", json={"name": "exp2", "num_nodes": 1})
    assert named.status_code == 200, named.text
    assert named.json()["state"]["proxy_port"] != 9093
    for name in ("default", "exp2"):
        wait_for(lambda: state(name).get("status") == "running", 180, interval=0.5,
                 what=f"stack {name} to be running")
        # Each read through its own port: an empty list, and no error.
        wait_for(lambda: "flower_runs" in state(name), 60, what=f"stack {name}'s first list")
        assert state(name)["flower_runs"] == [] and "flower_runs_error" not in state(name)
    assert len(helpers(home)) == 1, "one helper for every stack"

    connect = flower.corvane("connect", "exp2", check=False)
    assert connect.returncode == 0, connect.stdout + connect.stderr
    run_id = flwr_run(venv, env, tmp_path, APP, "corvane-exp2")

    def finished():
        run = next((r for r in state("exp2").get("flower_runs", []) if r["run_id"] == run_id),
                   None)
        return run if run and run["status"].startswith("finished") else None

    run = wait_for(finished, 300, interval=0.5, what=f"run {run_id} to finish on exp2")
    assert run["status"] == "finished:completed", run
    assert run["fab_id"].endswith("/e2e-linreg")
    # The default stack's SuperLink never had that run.
    other = state("default")
    assert other["flower_runs"] == [] and "flower_runs_error" not in other, other

    # exp2 ends: its runs stay in its last stack; the default one is still read.
    assert server.request("DELETE", "/api/stacks/exp2").status_code == 200
    gone = server.request("GET", "/api/stacks/exp2")
    assert gone.status_code == 404
    assert [r["run_id"] for r in gone.json()["last_stack"]["flower_runs"]] == [run_id]
    read = state("default")["flower_runs_updated"]
    wait_for(lambda: state("default")["flower_runs_updated"] != read, 30,
             what="the default stack to be read on")
    assert len(helpers(home)) == 1
    assert server.request("DELETE", "/api/spin").status_code == 200
    wait_for(lambda: not helpers(home), 20, what="the runs helper to end with the last stack")
    for r in (default, named):
        wait_for(lambda: not in_queue(r.json()["job_id"]), 60, what="the jobs to leave the queue")
