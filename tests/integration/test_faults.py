"""Faults the control server and the agents must survive."""
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests

from conftest import (CLUSTER, TOKEN, Server, corvane_binary, flower_records, free_port,
                      in_queue, install_stand_in_flower, install_stand_in_proxy,
                      job_credential_file, register, registered_keys, stand_in_scontrol,
                      start_stand_in_front, wait_for, write_exe, write_stand_in_stack_ca)


def restart_cluster(n):
    subprocess.run([str(CLUSTER), "up", str(n)], check=True, capture_output=True)


def health_latency(url, verify=True):
    t = time.monotonic()
    assert requests.get(url + "/health", timeout=5, verify=verify).status_code == 200
    return time.monotonic() - t


def test_slurm_controller_down(cluster, home, server_factory):
    """Tools fail slowly; replies say so, state is kept as specified, others are not held up."""
    write_exe(home / ".corvane" / "bin" / "corvane", "#!/bin/bash\nexec sleep 3600\n")
    # The job watch looks often: an unreachable controller must still end nothing.
    server = server_factory(env_extra={"CORVANE_JOB_POLL_MS": "300"})
    r = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert r.status_code == 200
    job_id = r.json()["job_id"]

    ctld = subprocess.run(["pgrep", "-x", "slurmctld"], capture_output=True, text=True)
    for pid in ctld.stdout.split():
        os.kill(int(pid), signal.SIGTERM)
    wait_for(lambda: subprocess.run(["pgrep", "-x", "slurmctld"], capture_output=True).returncode != 0, 10,
             what="slurmctld to stop")
    try:
        # A monitoring request waits for three failing tools; /health must not.
        result = {}
        t = threading.Thread(target=lambda: result.update(
            mon=server.request("GET", "/api/monitoring", timeout=120)))
        t.start()
        time.sleep(0.5)
        assert health_latency(server.url, server.verify()) < 2
        t.join()
        mon = result["mon"]
        assert mon.status_code == 200
        assert mon.json()["slurm_info"] == {}
        assert mon.json()["flower_stack"]["job_id"] == job_id

        r = server.request("DELETE", "/api/spin", timeout=60)
        assert r.status_code == 500
        assert r.json()["message"].startswith("Failed to cancel job: command execution failed")
        assert server.request("GET", "/api/spin").json()["job_id"] == job_id

        # A spin-up while the stack exists is refused without asking SLURM; the stack stays.
        r = server.request("POST", "/api/spin", json={"num_nodes": 1}, timeout=60)
        assert r.status_code == 409
        time.sleep(1)  # a few looks of the job watch, all without an answer
        assert server.request("GET", "/api/spin").json()["job_id"] == job_id
        assert "ended" not in server.output()
    finally:
        restart_cluster(cluster)

    # The job survived the outage in the server. Once SLURM answers again, either the job is
    # still there and teardown reaches it, or SLURM lost it and the watch ended the stack.
    r = server.request("DELETE", "/api/spin")
    if r.status_code == 404:
        last = server.request("GET", "/api/spin").json()["last_stack"]
        assert last["job_id"] == job_id and last["state"] == "UNKNOWN"
    else:
        assert r.status_code == 200
    assert server.proc.poll() is None


def test_a_job_that_ends_by_itself_ends_the_stack(cluster, home, server_factory):
    write_exe(home / ".corvane" / "bin" / "corvane", "#!/bin/bash\nexit 0\n")
    server = server_factory(env_extra={"CORVANE_JOB_POLL_MS": "300"})
    r = server.request("POST", "/api/spin", json={"num_nodes": 1})
    job_id = r.json()["job_id"]
    wait_for(lambda: server.request("GET", "/api/spin").status_code == 404, 30,
             what="the stack to end with its job")
    last = server.request("GET", "/api/spin").json()["last_stack"]
    assert last["job_id"] == job_id and last["state"] == "COMPLETED"
    assert server.request("DELETE", "/api/spin").status_code == 404


def local_ip() -> str:
    """The address the agents take as their own (the route towards the outside world)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("8.8.8.8", 80))
        return s.getsockname()[0]


def test_client_agent_waits_through_a_control_server_restart(tmp_path):
    """The agent retries silently while the server is gone and goes on once it is back."""
    home = tmp_path / "home"
    install_stand_in_flower(home, ("flower-supernode", "flower-superexec"))
    install_stand_in_proxy(home)
    # This machine is the job's only node: the agent registers its own address, and sends
    # from it to a server listening there.
    ip = local_ip()
    # What the server node would have left for it: the stack's CA (outside a
    # job the agents name it "nojob"; the control server looks for job 7's), and
    # its front, where the agent registers its SuperNode's key.
    front_port, front = start_stand_in_front(home, tmp_path, ("nojob", "7"), ip)
    bindir = tmp_path / "fakebin"
    for tool in ("sbatch", "scancel", "sinfo", "squeue", "sacct"):
        write_exe(bindir / tool, "#!/bin/bash\necho 'Submitted batch job 7'\n")
    write_exe(bindir / "scontrol", "#!/bin/bash\n" + stand_in_scontrol([ip]))
    env_extra = {"PATH": f"{bindir}:{os.environ['PATH']}"}

    first = Server(home, ip, env_extra=env_extra)
    port, url = first.port, first.url
    assert first.request("POST", "/api/spin", json={"num_nodes": 1}).status_code == 200
    credential_file = job_credential_file(home)
    agent_log = tmp_path / "agent.log"
    agent = subprocess.Popen(
        [str(corvane_binary()), "flowerclient"],
        env=dict(os.environ, HOME=str(home), CORVANE_API_SERVER=url, CORVANE_API_TOKEN=TOKEN,
                 CORVANE_JOB_CREDENTIAL_FILE=credential_file,
                 FLOWER_CLIENT_APP_IO_API_PORT=str(free_port("127.0.0.1"))),
        stdout=agent_log.open("w"), stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_for(lambda: "Waiting for server node" in agent_log.read_text(), 10,
                 what="agent to wait")
        first.stop()
        time.sleep(3)  # at least one failed attempt while nobody listens
        assert agent.poll() is None

        second = Server.__new__(Server)
        second.home, second.host = home, ip
        second.port, second.url, second.log = port, url, home / "second.log"
        second.ca = first.ca
        second.env = dict(os.environ, HOME=str(home), CORVANE_API_TOKEN=TOKEN, **env_extra)
        second.proc = subprocess.Popen(
            [str(corvane_binary()), "start", "--host", ip, "--port", str(port)],
            stdout=second.log.open("w"), stderr=subprocess.STDOUT, env=second.env,
            start_new_session=True)
        wait_for(second._healthy, 15, what="restarted server")
        try:
            # The restarted server resumed the stack, credential included.
            r = register(url, TOKEN, home, "server", {
                "ip": ip, "server_app_io_api_port": 9093, "fleet_api_port": 9093,
                "control_api_port": front_port}, source=ip)
            assert r.status_code == 200, r.text
            wait_for(lambda: "Flower client stack is ready!" in agent_log.read_text(),
                     30, what="client agent to register")
            state = second.request("GET", "/api/spin").json()["state"]
            assert state["status"] == "running" and state["completed_nodes"] == 2
            (rec,) = [r for r in flower_records(home) if r["name"] == "flower-supernode"]
            assert f"--superlink={ip}:9093" in rec["args"].split()
            assert len(registered_keys(home)) == 1
        finally:
            second.stop()
    finally:
        os.killpg(agent.pid, signal.SIGTERM)
        agent.wait(10)
        os.killpg(front.pid, signal.SIGTERM)
        front.wait(10)
