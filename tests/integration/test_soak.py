"""Soak: a real `corvane start` (the TSan build; under CI=true it must be there) under load.

Spin-ups, status, teardowns, server and client registrations, monitoring and held
long-polls all at once until every kind of request has run CORVANE_SOAK_ROUNDS times
(default 200; at most CORVANE_SOAK_SECONDS, default 120), with stand-in SLURM tools
and the real Caddy. Afterwards the server must still serve, reach a consistent state, keep
exactly the live stack's proxy route, and ThreadSanitizer must have nothing to say.
"""
import os
import random
import re
import shutil
import threading
import time
from pathlib import Path

import pytest
import requests

from conftest import ROOT, TOKEN, Server, corvane_binary, register, stand_in_scontrol, write_exe

ROUNDS = int(os.environ.get("CORVANE_SOAK_ROUNDS", "200"))
SECONDS = float(os.environ.get("CORVANE_SOAK_SECONDS", "120"))
NODES = ["127.0.0.1"] + [f"127.0.1.{i}" for i in range(1, 51)]

SBATCH = """#!/bin/bash
exec 9>>"$HOME/sbatch.lock"; flock 9
n=$(( $(cat "$HOME/sbatch.count" 2>/dev/null || echo 0) + 1 )); echo $n > "$HOME/sbatch.count"
echo "Submitted batch job $n"
"""


def soak_binary() -> Path:
    if "CORVANE_SOAK_BINARY" in os.environ:
        return Path(os.environ["CORVANE_SOAK_BINARY"])
    tsan = ROOT / "build-tsan" / "corvane"
    if tsan.exists():
        return tsan
    # Without ThreadSanitizer the soak would claim what it never checked.
    if os.environ.get("CI") == "true":
        pytest.fail(f"no TSan build at {tsan}")
    return corvane_binary()


@pytest.fixture
def soak_server(tmp_path, monkeypatch):
    home = tmp_path / "home"
    fake = tmp_path / "fakebin"
    write_exe(fake / "sbatch", SBATCH)
    write_exe(fake / "scancel", "#!/bin/bash\nexit 0\n")
    write_exe(fake / "sinfo", "#!/bin/bash\necho 'NODELIST STATE'\necho 'node1 idle'\n")
    write_exe(fake / "squeue", "#!/bin/bash\necho '  JOBID PARTITION NAME'\n")
    # Every job runs on the loopback addresses the registrations come from.
    write_exe(fake / "scontrol", "#!/bin/bash\n" + stand_in_scontrol(NODES))
    caddy = shutil.which("caddy")
    if caddy:
        (home / ".corvane" / "bin").mkdir(parents=True)
        os.symlink(caddy, home / ".corvane" / "bin" / "caddy")
        run = home / ".corvane" / "run"
        run.mkdir(mode=0o700)
        (home / ".corvane" / "config").mkdir()
        (home / ".corvane" / "config" / "Caddyfile").write_text(
            f"{{\n\t# Global options\n\tadmin unix/{run}/caddy-admin.sock\n"
            f"\tauto_https off\n}}\n")
    monkeypatch.setattr("conftest.corvane_binary", soak_binary)
    # No agent makes a stack CA here: the test-only plain routes.
    env = {"PATH": f"{fake}:{os.environ['PATH']}",
           "TSAN_OPTIONS": "halt_on_error=1 second_deadlock_stack=1",
           "CORVANE_TEST_PLAIN_ROUTES": "1"}
    server = Server(home, "127.0.0.1", env_extra=env)
    yield server
    server.stop()
    import subprocess
    subprocess.run(["pkill", "-f", f"{home}/.corvane/bin/caddy"])


def test_soak(soak_server):
    s = soak_server
    stop = threading.Event()
    errors = []
    routed = set()
    counts = {}
    lock = threading.Lock()

    def hit(name):
        with lock:
            counts[name] = counts.get(name, 0) + 1

    def worker(fn):
        def run():
            session = requests.Session()
            session.headers["Authorization"] = f"Bearer {TOKEN}"
            session.verify = s.verify()
            # Else REQUESTS_CA_BUNDLE from the environment wins over the pinned CA.
            session.trust_env = False
            rnd = random.Random()
            while not stop.is_set():
                try:
                    fn(session, rnd)
                except requests.ReadTimeout:
                    pass  # held long-polls end this way on purpose
                except Exception as e:  # noqa: BLE001 - any failure is a finding
                    errors.append(f"{fn.__name__}: {e!r}")
                    return
        return threading.Thread(target=run, daemon=True)

    def spin(session, rnd):
        r = session.post(s.url + "/api/spin", json={"num_nodes": rnd.randint(1, 3)}, timeout=30)
        assert r.status_code in (200, 409), r.text
        hit("spin")
        if rnd.random() < 0.3:
            assert session.delete(s.url + "/api/spin", timeout=30).status_code in (200, 404)
            hit("down")

    def status(session, rnd):
        assert session.get(s.url + "/api/spin", timeout=30).status_code in (200, 404)
        hit("status")

    # A stack torn down meanwhile takes its credential along: 403 (or 409 when it changes
    # during the registration); a route Caddy did not take is a 502.
    def register_server(session, rnd):
        port = rnd.randint(21000, 21040)
        r = register(s.url, TOKEN, s.home, "server", {
            "ip": "127.0.0.1", "server_app_io_api_port": port, "fleet_api_port": port,
            "control_api_port": port}, source="127.0.0.1", timeout=60)
        assert r.status_code in (200, 403, 409, 502), r.text
        if r.status_code == 200:
            with lock:
                routed.add(port)
        hit("server")

    def register_client(session, rnd):
        ip = f"127.0.1.{rnd.randint(1, 50)}"
        r = register(s.url, TOKEN, s.home, "client", {"ip": ip, "port": 9094}, source=ip)
        assert r.status_code in (200, 403, 409), r.text
        hit("client")

    def monitor(session, rnd):
        r = session.get(s.url + "/api/monitoring", timeout=30)
        assert r.status_code == 200 and "slurm_info" in r.json()
        hit("monitor")

    def long_poll(session, rnd):
        r = session.get(s.url + "/api/flower/server", timeout=rnd.uniform(0.5, 3))
        assert r.status_code in (200, 404)
        hit("longpoll")

    def health(session, rnd):
        assert session.get(s.url + "/health", timeout=5).status_code == 200
        hit("health")
        time.sleep(0.01)

    threads = ([worker(spin) for _ in range(2)] + [worker(status) for _ in range(2)] +
               [worker(register_server) for _ in range(2)] +
               [worker(register_client) for _ in range(3)] + [worker(monitor)] +
               [worker(long_poll) for _ in range(16)] + [worker(health)])
    for t in threads:
        t.start()
    kinds = ("spin", "status", "server", "client", "monitor", "longpoll", "health")
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline and not errors:
        with lock:
            if all(counts.get(k, 0) >= ROUNDS for k in kinds):
                break
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join(70)
    print(f"requests by kind: {counts}")
    assert not errors, errors
    assert s.proc.poll() is None, "server died"

    # A final, quiet round must come out exactly.
    s.request("DELETE", "/api/spin")
    r = s.request("POST", "/api/spin", json={"num_nodes": 2})
    assert r.status_code == 200
    job_id = r.json()["job_id"]
    assert register(s.url, TOKEN, s.home, "server", {
        "ip": "127.0.0.1", "server_app_io_api_port": 21000, "fleet_api_port": 21000,
        "control_api_port": 21000}, source="127.0.0.1").status_code == 200
    for ip in ("127.0.1.1", "127.0.1.2"):
        assert register(s.url, TOKEN, s.home, "client", {"ip": ip}, source=ip).status_code == 200
    body = s.request("GET", "/api/spin").json()
    assert body["job_id"] == job_id
    state = body["state"]
    assert (state["status"], state["completed_nodes"], state["expected_nodes"]) == ("running", 3, 3)
    assert sorted(state["client_nodes"]) == ["client-127.0.1.1", "client-127.0.1.2"]

    caddyfile = s.home / ".corvane" / "config" / "Caddyfile"
    if caddyfile.exists():
        # Torn-down stacks and moved servers leave nothing behind: exactly the
        # live stack's route remains.
        assert routed, "no registration reached the proxy during the soak"
        text = caddyfile.read_text()
        ports = set(re.findall(r"^# Flower Control API - Port (\d+)$", text, re.M))
        # The login proxy's one port, pointing at the live stack's server node.
        assert ports == {"9093"}, text
        assert "127.0.0.1:21000" in text, text
    assert "ThreadSanitizer" not in s.output()
    assert "AddressSanitizer" not in s.output()
