"""The server's picture of a stack follows SLURM and Caddy on the real cluster: a job that
ends, a job cancelled behind the server's back, a full cluster, a restart, a second stack
on another node."""
import json
import os
import shutil
import subprocess
import time
from datetime import datetime
from pathlib import Path

import pytest
import requests

from conftest import free_port, in_queue, job_state, my_jobs, wait_for, write_exe

# Stands in for both agents: stays alive like them, so the job runs until it is ended.
SLEEPING_AGENT = "#!/bin/bash\nexec sleep 3600\n"
# Leaves a secret in the job's directory, as an agent killed before it could clean up would.
LITTERING_AGENT = ("#!/bin/bash\nd=$HOME/.corvane/tmp/flwr/$SLURM_JOB_ID/$1\nmkdir -p $d\n"
                   "echo key > $d/superexec_secret\nexec sleep 3600\n")

# The server role serves /v1/control/whoami (its host name) on the node's Control API port
# and registers the node, as the real server agent does; clients only sleep.
ROUTED_AGENT = r"""#!/bin/bash
if [ "$1" = flowerserver ]; then
  ip=$(hostname -I | awk '{print $1}')
  www=$(mktemp -d)
  mkdir -p "$www/v1/control" && hostname > "$www/v1/control/whoami"
  cd "$www" && python3 -m http.server 9093 --bind "$ip" >/dev/null 2>&1 &
  for _ in $(seq 50); do curl -s -o /dev/null "http://$ip:9093/" && break; sleep 0.1; done
  # The job's credential goes in a header read from a pipe, never on a command line.
  curl -s --cacert "$HOME/.corvane/config/tls/ca.crt" -X POST -H "Authorization: Bearer $CORVANE_API_TOKEN" \
    -H @<(printf 'X-Corvane-Job-Credential: %s\n' "$(head -n 1 "$CORVANE_JOB_CREDENTIAL_FILE")") \
    -d "{\"ip\":\"$ip\",\"server_app_io_api_port\":9093,\"fleet_api_port\":9093,\"control_api_port\":9093}" \
    "$CORVANE_API_SERVER/api/flower/server"
fi
exec sleep 3600
"""

FAST_WATCH = {"CORVANE_JOB_POLL_MS": "300"}


def install_agent(home: Path, text: str):
    write_exe(home / ".corvane" / "bin" / "corvane", text)


def wait_running(job_id, timeout=60):
    wait_for(lambda: job_state(job_id) == "RUNNING", timeout, what=f"job {job_id} to run")


def wait_ended(server, timeout):
    def ended():
        r = server.request("GET", "/api/spin")
        return r.status_code == 404 and r.json().get("last_stack") and r.json()
    return wait_for(ended, timeout, interval=0.1, what="the stack to end")


def end_time(job_id) -> float:
    """SLURM's EndTime of a job, as seconds since the epoch."""
    out = subprocess.run(["scontrol", "show", "job", "-o", job_id], capture_output=True,
                         text=True).stdout
    for field in out.split():
        if field.startswith("EndTime="):
            return time.mktime(time.strptime(field.split("=", 1)[1], "%Y-%m-%dT%H:%M:%S"))
    raise AssertionError(f"no EndTime for job {job_id}: {out}")


@pytest.fixture
def blocker():
    """Plain jobs that occupy nodes, cancelled afterwards."""
    jobs = []

    def occupy(*args):
        out = subprocess.run(["sbatch", "--parsable", *args, "--wrap", "sleep 600"],
                             capture_output=True, text=True, check=True).stdout
        jobs.append(out.strip().split(";")[0])
        wait_running(jobs[-1])
        return jobs[-1]

    yield occupy
    for j in jobs:
        subprocess.run(["scancel", j])


def test_a_job_that_reaches_its_time_limit_ends_the_stack(cluster, home, server_factory):
    install_agent(home, LITTERING_AGENT)
    server = server_factory(env_extra=FAST_WATCH)
    r = server.request("POST", "/api/spin", json={"num_nodes": 1, "time_limit": "00:01:00"})
    assert r.status_code == 200, r.text
    job_id = r.json()["job_id"]
    body = wait_ended(server, 180)
    seen = time.time()
    last = body["last_stack"]
    assert last["job_id"] == job_id and last["state"] == "TIMEOUT", body
    print(f"job end in SLURM -> stack ended in GET /api/spin: {seen - end_time(job_id):.1f}s")
    assert f"Flower stack job {job_id} ended: TIMEOUT" in server.output()
    # Whatever the job's agents left on the shared home went with it.
    assert (home / ".corvane" / "tmp" / "flwr").exists()
    wait_for(lambda: not (home / ".corvane" / "tmp" / "flwr" / job_id).exists(), 10,
             what="the job's files to go")
    # The stack is gone, so a new one is accepted at once.
    r = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert r.status_code == 200, r.text


def test_a_job_cancelled_outside_ends_the_stack(cluster, home, server_factory):
    install_agent(home, SLEEPING_AGENT)
    server = server_factory(env_extra=FAST_WATCH, extra_args=["--log-format", "json"])
    job_id = server.request("POST", "/api/spin", json={"num_nodes": 1,
                                                       "time_limit": "00:30:00"}).json()["job_id"]
    wait_running(job_id)
    # Once placed, the state names the job's nodes and when its time limit ends it.
    state = wait_for(lambda: server.request("GET", "/api/spin").json()["state"].get("slurm_nodes")
                     and server.request("GET", "/api/spin").json()["state"], 15,
                     what="the job's nodes")
    assert state["slurm_state"] == "RUNNING"
    assert abs(datetime.fromisoformat(state["slurm_end_time"]).timestamp() - end_time(job_id)) < 2
    subprocess.run(["scancel", job_id], check=True)
    body = wait_ended(server, 30)
    assert body["last_stack"]["state"] == "CANCELLED"
    # Every log line is a JSON object, and the stack's changes are events in their order.
    lines = [json.loads(line) for line in server.output().splitlines() if line.strip()]
    assert all({"ts", "level", "msg"} <= line.keys() for line in lines)
    moves = [(e["from"] if "from" in e else "", e["to"]) for e in lines
             if e.get("job_id") == job_id and "to" in e]
    assert moves[0] == ("", "pending") and moves[-1][1] == "ended", moves
    ended = [e for e in lines if e.get("to") == "ended"][0]
    assert ended["slurm_state"] == "CANCELLED" and ended["level"] == "warning", ended
    r = subprocess.run([os.environ.get("CORVANE_BINARY", "build/corvane"), "status",
                        "--server", server.url], capture_output=True, text=True,
                       env=dict(os.environ, HOME=str(home), CORVANE_API_TOKEN=server.env[
                           "CORVANE_API_TOKEN"]))
    assert r.returncode == 1
    assert f"Job {job_id} ended at " in r.stdout and ": CANCELLED" in r.stdout, r.stdout


def test_a_full_cluster_keeps_one_pending_job_and_refuses_a_second(cluster, home, blocker,
                                                                    server_factory):
    install_agent(home, SLEEPING_AGENT)
    blocker("-N", str(cluster))
    server = server_factory(env_extra=FAST_WATCH)
    r = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert r.status_code == 200, r.text
    job_id = r.json()["job_id"]

    r = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert r.status_code == 409
    assert r.json()["message"] == "A Flower stack is already running"
    assert my_jobs(home) == [job_id]

    # While it waits, SLURM's state and reason are shown.
    state = wait_for(lambda: server.request("GET", "/api/spin").json()["state"].get("slurm_reason")
                     and server.request("GET", "/api/spin").json()["state"], 15,
                     what="SLURM's reason")
    assert state["status"] == "pending"
    assert state["slurm_state"] == "PENDING"
    assert state["slurm_reason"] in ("Resources", "Priority")
    mon = server.request("GET", "/api/monitoring").json()
    assert mon["flower_stack"]["slurm_state"] == "PENDING"

    # DELETE cancels the one job there is.
    assert server.request("DELETE", "/api/spin").status_code == 200
    wait_for(lambda: not in_queue(job_id), 30, what="job to leave the queue")
    assert my_jobs(home) == []

    # A job that may wait only so long is cancelled past it; a user watching sees why it
    # waited, then why it is gone.
    r = subprocess.run([os.environ.get("CORVANE_BINARY", "build/corvane"), "spin", "--nodes", "1",
                        "--pending-timeout", "3s", "--server", server.url],
                       capture_output=True, text=True, env=server.env)
    assert r.returncode == 0, r.stderr
    watch = subprocess.run([os.environ.get("CORVANE_BINARY", "build/corvane"), "status", "--watch",
                            "--server", server.url],
                           capture_output=True, text=True, env=server.env, timeout=60)
    assert watch.returncode == 1, watch.stdout + watch.stderr
    assert "pending (SLURM: PENDING " in watch.stdout, watch.stdout
    assert "CANCELLED (pending longer than 3s (SLURM: " in watch.stderr, watch.stderr
    assert my_jobs(home) == []


def test_a_restart_resumes_a_running_stack(cluster, home, server_factory):
    install_agent(home, SLEEPING_AGENT)
    first = server_factory(env_extra=FAST_WATCH)
    job_id = first.request("POST", "/api/spin", json={"num_nodes": 1}).json()["job_id"]
    wait_running(job_id)
    first.stop()

    second = server_factory(env_extra=FAST_WATCH)
    r = second.request("GET", "/api/spin")
    assert r.status_code == 200, r.text
    assert r.json()["job_id"] == job_id
    assert f"Resuming Flower stack job {job_id}" in second.output()
    assert second.request("POST", "/api/spin", json={"num_nodes": 1}).status_code == 409

    r = second.request("DELETE", "/api/spin")
    assert r.status_code == 200, r.text
    wait_for(lambda: not in_queue(job_id), 30, what="the real job to be cancelled")


def test_a_corrupt_state_file_is_moved_aside(cluster, home, server_factory):
    data = home / ".corvane" / "data"
    data.mkdir(parents=True)
    (data / "stack.json").write_text('{"version":1,"stack":{"job_id":')
    server = server_factory()
    assert server.request("GET", "/api/spin").status_code == 404
    assert "Cannot read the stack state file" in server.output()
    aside = list(data.glob("stack.json.corrupt-*"))
    assert len(aside) == 1 and aside[0].read_text() == '{"version":1,"stack":{"job_id":'


def test_a_second_server_for_the_same_home_refuses(cluster, home, server_factory):
    server_factory()
    r = subprocess.run([os.environ.get("CORVANE_BINARY", "build/corvane"), "start", "--host",
                        "127.0.0.1", "--port", "0"], capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, HOME=str(home), CORVANE_API_TOKEN="x" * 32))
    assert r.returncode == 1
    assert "Another corvane start is already running" in r.stderr


def test_a_failed_submission_shows_sbatchs_reason(cluster, home, server_factory):
    server = server_factory()
    r = server.request("POST", "/api/spin", json={"num_nodes": 1, "partition": "nosuchpartition"})
    assert r.status_code == 500
    message = r.json()["message"]
    assert message.startswith("Failed to submit job: command execution failed: exit status 1: ")
    assert "invalid partition specified" in message, message


def test_monitoring_without_user_names_the_effective_user(cluster, home, server_factory):
    server = server_factory(env_extra={"USER": ""})
    info = server.request("GET", "/api/monitoring").json()["slurm_info"]
    assert info["user"] == "root"


@pytest.fixture
def login_caddy(home):
    """The distribution's Caddy as the home's proxy, as init would leave it."""
    caddy = shutil.which("caddy")
    if not caddy:
        pytest.skip("caddy is not installed")
    os.symlink(caddy, home / ".corvane" / "bin" / "caddy")
    run = home / ".corvane" / "run"
    run.mkdir(mode=0o700, exist_ok=True)
    (home / ".corvane" / "config").mkdir(exist_ok=True)
    (home / ".corvane" / "config" / "Caddyfile").write_text(
        f"{{\n\t# Global options\n\tadmin unix/{run}/caddy-admin.sock\n\tauto_https off\n}}\n")
    yield
    subprocess.run(["pkill", "-f", f"{home}/.corvane/bin/caddy"])


def test_proxy_host_is_the_only_address_the_proxy_serves_and_its_certificate_names_it(
        cluster, home, server_factory, login_caddy):
    host = "127.0.0.2"  # loopback, but not the default 127.0.0.1
    port = free_port(host)
    server = server_factory(proxy_host=host, proxy_port=port)
    wait_for(lambda: f"Caddy reverse proxy started: https://{host}:{port}" in server.output(), 30,
             what="the proxy's start")
    caddyfile = (home / ".corvane" / "config" / "Caddyfile").read_text()
    assert f"\tbind {host}\n" in caddyfile, caddyfile
    ca = str(home / ".corvane" / "config" / "tls" / "ca.crt")
    # TLS verified against the login CA for that address: the certificate names it. Without
    # the secret the site answers 401, so it is the Control API site that listens there.
    reply = requests.get(f"https://{host}:{port}/v1/control/list", timeout=5, verify=ca)
    assert reply.status_code == 401
    with pytest.raises(requests.ConnectionError):
        requests.get(f"https://127.0.0.1:{port}/v1/control/list", timeout=5, verify=ca)


def through_proxy(home: Path, path: str, port: int = 9093):
    auth = None
    secret = home / ".corvane" / "config" / "proxy_secret"
    if secret.exists():
        auth = ("corvane", secret.read_text().strip())
    try:
        # The proxy proves itself with the login node's certificate.
        ca = home / ".corvane" / "config" / "tls" / "ca.crt"
        r = requests.get(f"https://127.0.0.1:{port}{path}", auth=auth, timeout=5,
                         verify=str(ca))
        return r.status_code == 200 and r.text.strip()
    except requests.RequestException:
        return False


def test_a_second_stack_on_another_node_is_reachable_through_the_proxy(
        cluster, home, blocker, server_factory, login_caddy):
    if cluster < 3:
        pytest.skip("needs 3 nodes")
    install_agent(home, ROUTED_AGENT)
    # The stand-in serves plain HTTP and makes no stack CA: the test-only plain routes.
    server = server_factory(env_extra={**FAST_WATCH, "CORVANE_TEST_PLAIN_ROUTES": "1"})
    first = server.request("POST", "/api/spin", json={"num_nodes": 1}).json()["job_id"]
    assert wait_for(lambda: through_proxy(home, "/v1/control/whoami"), 60,
                    what="the first stack through the proxy") == "node1"
    assert server.request("DELETE", "/api/spin").status_code == 200
    wait_for(lambda: not in_queue(first), 30, what="the first job to end")
    # The ended stack's route is gone: the login node forwards nowhere.
    assert not through_proxy(home, "/v1/control/whoami")

    blocker("-w", "node1")
    server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert wait_for(lambda: through_proxy(home, "/v1/control/whoami"), 60,
                    what="the second stack through the proxy") == "node2"
    assert server.request("DELETE", "/api/spin").status_code == 200


def test_each_stack_is_reached_through_its_own_proxy_port(cluster, home, server_factory,
                                                         login_caddy):
    if cluster < 4:
        pytest.skip("needs 4 nodes")
    install_agent(home, ROUTED_AGENT)
    server = server_factory(env_extra={**FAST_WATCH, "CORVANE_TEST_PLAIN_ROUTES": "1"})
    first = server.request("POST", "/api/spin", json={"num_nodes": 1}).json()
    second = server.request("POST", "/api/stacks", json={"name": "exp2", "num_nodes": 1}).json()
    assert first["state"]["proxy_port"] == 9093
    port = second["state"]["proxy_port"]
    assert port == 9094
    hosts = {
        "default": wait_for(lambda: through_proxy(home, "/v1/control/whoami"), 60,
                            what="the default stack through its port"),
        "exp2": wait_for(lambda: through_proxy(home, "/v1/control/whoami", port), 60,
                         what="exp2 through its port"),
    }
    assert hosts["default"] != hosts["exp2"], "each port leads to its own stack's server"
    # The owner's secret is asked on every port alike.
    ca = home / ".corvane" / "config" / "tls" / "ca.crt"
    refused = requests.get(f"https://127.0.0.1:{port}/v1/control/whoami", timeout=5,
                           verify=str(ca))
    assert refused.status_code == 401

    assert server.request("DELETE", "/api/stacks/exp2").status_code == 200
    wait_for(lambda: not in_queue(second["job_id"]), 30, what="exp2's job to end")
    assert not through_proxy(home, "/v1/control/whoami", port), "an ended stack's port is idle"
    assert through_proxy(home, "/v1/control/whoami") == hosts["default"]
    assert server.request("DELETE", "/api/spin").status_code == 200
