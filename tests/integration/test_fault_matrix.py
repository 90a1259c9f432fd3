"""Faults a cluster throws at a stack, one row each: the fault is injected into a real stack
(real agents, stand-in Flower processes, Debian's Caddy) and the user must then see the state
and cause that say what happened, within a bound of a few watch cycles, with no job left
behind. How long each took to show is printed, and appended as a JSON line to
$CORVANE_FAULT_TIMES when set (bench/faults.sh keeps the figures)."""
import os
import signal
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import pytest

from conftest import (CLUSTER, TOKEN, Server, agent_pids, corvane_binary, flower_pid,
                      install_caddy, install_real_agent, install_stand_in_flower, job_state,
                      my_jobs, record_fault_time as record, say_hello, wait_for)

POLL_S, HEARTBEAT_S, LOST_S = 0.5, 0.5, 2.0
FAST = {"CORVANE_JOB_POLL_MS": str(int(POLL_S * 1000)),
        "CORVANE_HEARTBEAT_MS": str(int(HEARTBEAT_S * 1000)),
        "CORVANE_NODE_LOST_MS": str(int(LOST_S * 1000))}
# Two watch cycles and the time a tool or a heartbeat takes on a busy machine.
WITHIN = 2 * POLL_S + 3
# How long the controller stays away: many watch cycles, each of which must change nothing.
CONTROLLER_DOWN_S = 10


@dataclass
class Stack:
    home: Path
    server: Server
    job_id: str = ""
    cluster: int = 0
    blockers: list = field(default_factory=list)

    def state(self):
        r = self.server.request("GET", "/api/spin")
        return r.json().get("state", {}) if r.status_code == 200 else {}

    def host_of(self, role):
        s = self.state()
        if role == "server":
            return s["server_node"]["hostname"]
        return sorted(n["hostname"] for n in s["client_nodes"].values())[0]

    def nodes(self, s=None):
        s = s or self.state()
        return [s["server_node"], *s["client_nodes"].values()]

    def status_text(self):
        env = dict(os.environ, HOME=str(self.home), CORVANE_API_TOKEN=TOKEN)
        return subprocess.run([str(corvane_binary()), "status", "--server", self.server.url],
                              capture_output=True, text=True, env=env, timeout=30).stdout

    def cause(self):
        return [line.split(None, 1)[1] for line in self.status_text().splitlines()
                if line.startswith("Cause:")]

    def restart_server(self, kill=signal.SIGKILL):
        """The control server dies at once, leaving its Caddy behind, and is started again on
        its port, which the job's agents know."""
        os.kill(self.server.proc.pid, kill)
        self.server.proc.wait()
        self.server = Server(self.home, self.server.host, env_extra=FAST, port=self.server.port)


def seen(st: Stack, name, what, predicate, within):
    """Waits for `predicate` on the stack's state; records and bounds how long that took."""
    t0 = time.monotonic()
    state = wait_for(lambda: (s := st.state()) and predicate(s) and s, within + 10,
                     interval=0.1, what=f"{name}: {what}")
    took = time.monotonic() - t0
    record(name, what, took)
    assert took <= within, f"{name}: {what} after {took:.2f}s, allowed {within}s"
    return state


def occupy_all_nodes(st: Stack):
    out = subprocess.run(["sbatch", "--parsable", "-N", str(st.cluster), "--wrap", "sleep 600"],
                         capture_output=True, text=True, check=True).stdout
    st.blockers.append(out.strip().split(";")[0])
    wait_for(lambda: job_state(st.blockers[-1]) == "RUNNING", 30, what="the blocker to run")


def slurmctld_pid():
    out = subprocess.run(["pgrep", "-x", "slurmctld"], capture_output=True, text=True).stdout
    return [int(p) for p in out.split()]


# ---------------------------------------------------------------------------------------- rows
def superlink_killed(st: Stack, name):
    host = st.host_of("server")
    os.kill(flower_pid(st.home, "flower-superlink", host), signal.SIGKILL)
    s = seen(st, name, "server node exited",
             lambda s: s["status"] == "degraded" and s["server_node"]["status"] == "exited",
             WITHIN)
    assert s["server_node"]["exit_code"] == 137
    assert all(n["status"] == "ready" for n in s["client_nodes"].values())
    (cause,) = st.cause()
    assert cause.startswith(f"node {host} exited with status 137"), cause


def end_signal(requeue: bool):
    def inject(st: Stack, name):
        hosts = {n["hostname"] for n in st.nodes()}
        # What SLURM does ahead of the time limit (--signal=B:USR1@...), without the wait.
        subprocess.run(["scancel", "--batch", "--signal=USR1", st.job_id], check=True)
        s = seen(st, name, "stopping", lambda s: s["status"] == "stopping", WITHIN)
        (cause,) = st.cause()
        assert cause.startswith("SLURM signalled the job's end"), cause
        # Flower ignored the signal, so the agents stopped it themselves: "stopped", never
        # "exited" with 128+SIGUSR1.
        wait_for(lambda: all(n["status"] == "stopped" for n in st.nodes()), WITHIN,
                 interval=0.1, what="every node stopped")
        wait_for(lambda: not any(agent_pids(st.home, h, k) for h in hosts
                                 for k in ("flowerserver", "flowerclient")), 15,
                 what="the agents to leave")
        if not requeue:
            # The job sits out its time: it ends as SLURM ends it, not early as COMPLETED.
            assert job_state(st.job_id) == "RUNNING"
            return
        s = seen(st, name, "requeued",
                 lambda s: s["status"] == "requeued" and s.get("requeues") == 1, 30)
        assert not s.get("server_node") and not s["client_nodes"], s
        # SLURM cleans up the earlier run (COMPLETING) before the job waits again.
        wait_for(lambda: st.state()["slurm_state"] == "PENDING", 15, interval=0.1,
                 what="the requeued job to wait in the queue")
        # SLURM holds a requeued job back (BeginTime) until its nodes have forgotten the
        # earlier run, whose credential they now refuse; its owner may let it go at once on
        # other nodes.
        subprocess.run(["scontrol", "update", f"jobid={st.job_id}",
                        f"ExcNodeList={','.join(sorted(hosts))}"], check=True)
        subprocess.run(["scontrol", "update", f"jobid={st.job_id}", "StartTime=now"],
                       check=True)
        s = seen(st, name, "running again", lambda s: s["status"] == "running", 60)
        assert s["job_id"] == st.job_id and s["requeues"] == 1
        assert all(n["status"] == "ready" for n in st.nodes(s))
        assert not hosts & {n["hostname"] for n in st.nodes(s)}
    return inject


def node_failed(st: Stack, name):
    """The server node dies: its slurmd, the job's step daemons, the agent and Flower, all at
    once. The agent's silence shows first; SLURM's word (NODE_FAIL) would follow after its
    SlurmdTimeout, and the job watch takes it as any end state."""
    host = st.host_of("server")
    pids = subprocess.run(["ip", "netns", "pids", f"cvn-{host}"], capture_output=True,
                          text=True, check=True).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    s = seen(st, name, "server node lost",
             lambda s: s["status"] == "degraded" and s["server_node"]["status"] == "lost",
             LOST_S + WITHIN)
    # The client steps were launched by sruns on the dead node, and SLURM may end them at once
    # (they go silent, or get SIGTERM before their agents hold it): lost too, but never
    # reported as a Flower exit, and the server's loss stays the cause.
    assert all(n["status"] in ("ready", "lost") for n in s["client_nodes"].values()), s
    (cause,) = st.cause()
    assert cause.startswith(f"node {host} lost: no heartbeat since"), cause
    # The node comes back empty, and the job can be taken down.
    subprocess.run([str(CLUSTER), "revive", host], check=True)


def controller_down(st: Stack, name):
    before = st.state()
    pids = slurmctld_pid()
    assert pids, "no slurmctld"
    for pid in pids:
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: not slurmctld_pid(), 30, what="slurmctld to stop")
    try:
        # Nothing ends and nothing is invented while SLURM cannot be asked.
        deadline = time.monotonic() + CONTROLLER_DOWN_S
        while time.monotonic() < deadline:
            s = st.state()
            assert s["status"] == "running", s
            assert s["slurm_state"] == before["slurm_state"], s
            assert all(n["status"] == "ready" for n in st.nodes(s)), s
            time.sleep(POLL_S / 2)
    finally:
        # The state it saved: the job lives on.
        subprocess.run(["/usr/sbin/slurmctld"], check=True)
        wait_for(lambda: subprocess.run(["scontrol", "ping"], capture_output=True).returncode == 0,
                 30, what="slurmctld to answer")
    record(name, f"nothing changed while it was away ({CONTROLLER_DOWN_S} s)", CONTROLLER_DOWN_S)
    assert "ended" not in st.server.output()
    wait_for(lambda: job_state(st.job_id) == "RUNNING", 15, what="the job after the controller")
    assert st.state()["status"] == "running"


def server_killed_while(status):
    def inject(st: Stack, name):
        if status == "degraded":
            host = st.host_of("client")
            os.kill(flower_pid(st.home, "flower-supernode", host), signal.SIGKILL)
            wait_for(lambda: st.state()["status"] == "degraded", WITHIN, what="degraded")
        before = st.state()
        cause = st.cause()
        t0 = time.monotonic()
        st.restart_server()
        s = seen(st, name, f"{status} again after the restart",
                 lambda s: s["status"] == status and s["job_id"] == st.job_id, WITHIN)
        record(name, "restart to the same state", time.monotonic() - t0)
        assert f"Resuming Flower stack job {st.job_id}" in st.server.output()
        assert st.cause() == cause
        if status == "pending":
            assert s["slurm_reason"] == before["slurm_reason"], s
            # Nothing was lost while the server was away: the job still comes up.
            subprocess.run(["scancel", *st.blockers], check=True)
            seen(st, name, "running once nodes are free", lambda s: s["status"] == "running", 60)
        else:
            # The agents' heartbeats reach the new server: nothing goes lost.
            time.sleep(LOST_S + 2 * POLL_S)
            assert [n["status"] for n in st.nodes()] == [n["status"] for n in st.nodes(before)]
    return inject


def pending_past_timeout(st: Stack, name):
    t0 = time.monotonic()
    last = wait_for(lambda: (r := st.server.request("GET", "/api/spin")).status_code == 404
                    and r.json().get("last_stack"), 3 + WITHIN + 10, interval=0.1,
                    what="the stack to be cancelled")
    record(name, "cancelled past its timeout", time.monotonic() - t0)
    assert last["state"] == "CANCELLED", last
    assert last["reason"] == "pending longer than 3s (SLURM: Resources)", last
    wait_for(lambda: not my_jobs(st.home), 15, what="the job to leave the queue")


@dataclass
class Row:
    name: str
    inject: Callable
    body: dict = field(default_factory=lambda: {"num_nodes": 2})
    # "running": the fault comes to a running stack; "pending": to a stack whose nodes are taken.
    before: str = "running"


ROWS = [
    Row("superlink killed", superlink_killed),
    # One client: the next run needs nodes the first one did not use.
    Row("end signal, requeued", end_signal(True), {"num_nodes": 1, "requeue": 1}),
    Row("end signal, no requeue", end_signal(False)),
    Row("node failure", node_failed),
    Row("controller down", controller_down),
    Row("server kill -9 while running", server_killed_while("running")),
    Row("server kill -9 while degraded", server_killed_while("degraded")),
    Row("server kill -9 while pending", server_killed_while("pending"), before="pending"),
    Row("pending past its timeout", pending_past_timeout,
        {"num_nodes": 2, "pending_timeout": "3s"}, before="pending"),
]


@pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
def test_a_fault_shows_what_happened(cluster, home, server_factory, row):
    if cluster < 3:
        pytest.skip("needs 3 nodes")
    install_real_agent(home)
    say_hello(install_stand_in_flower(home))
    install_caddy(home)
    st = Stack(home, server_factory(env_extra=FAST), cluster=cluster)
    try:
        if row.before == "pending":
            occupy_all_nodes(st)
        r = st.server.request("POST", "/api/spin", json=row.body)
        assert r.status_code == 200, r.text
        st.job_id = r.json()["job_id"]
        if row.before == "pending":
            wait_for(lambda: st.state().get("slurm_reason") == "Resources", 15,
                     what="the stack to wait for nodes")
        else:
            wait_for(lambda: st.state().get("status") == "running", 90, interval=0.25,
                     what="the stack to be running")
        row.inject(st, row.name)
        if st.server.request("GET", "/api/spin").status_code == 200:
            assert st.server.request("DELETE", "/api/spin").status_code == 200
        # No job of the stack's is left behind.
        wait_for(lambda: not my_jobs(home), 30, what="the stack's job to leave the queue")
    finally:
        if st.blockers:
            subprocess.run(["scancel", *st.blockers])
        st.server.stop()
        # A node or controller a row took down comes back for the rows after it.
        if subprocess.run([str(CLUSTER), "status"], capture_output=True).returncode != 0:
            subprocess.run([str(CLUSTER), "up", str(cluster)], check=True)
