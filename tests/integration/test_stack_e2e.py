"""A whole stack on the local cluster: real agents, stand-in Flower executables."""
import subprocess
import time
from pathlib import Path

import pytest

from conftest import (HEAD_IP, flower_records, in_queue, install_caddy, install_real_agent,
                      install_stand_in_flower, registered_keys, wait_for)

CLUSTER_SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "slurm-cluster.sh"


def curl_status(url, *, node=None, user=None, auth=None, method="GET", extra=()):
    """The HTTP status curl gets from `url` (0: no connection), run on a compute node or,
    with `user`, on the login node as another local user."""
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
           "-X", method]
    if auth:
        cmd += ["-u", auth]
    cmd += [*extra, url]
    if node:
        cmd = [str(CLUSTER_SCRIPT), "exec", node] + cmd
    elif user:
        cmd = ["runuser", "-u", user, "--"] + cmd
    out = subprocess.run(cmd, capture_output=True, text=True).stdout.strip()
    return int(out[-3:]) if out[-3:].isdigit() else 0

def leftover_processes(home: Path):
    out = subprocess.run(["pgrep", "-af", str(home)], capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if "pytest" not in l and "corvane start" not in l]


def test_stack_reaches_running_and_teardown_leaves_nothing(cluster, home, server_factory):
    if cluster < 3:
        pytest.skip("needs 3 nodes")
    install_real_agent(home)
    bindir = install_stand_in_flower(home)
    install_caddy(home)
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

    # Six daemons, and no `flwr` process: each client agent registers its key itself.
    recs = wait_for(lambda: len(flower_records(home)) == 6 and flower_records(home), 30,
                    what="six Flower processes")
    assert len(registered_keys(home)) == 2
    by_name = {}
    for rec in recs:
        by_name.setdefault(rec["name"], []).append(rec)
        assert rec["path_first"] == str(bindir), "venv bin must come first on PATH"
        assert f"/tmp/flwr/{job_id}/" in rec["flwr_home"]
    flwr = home / ".corvane" / "tmp" / "flwr" / job_id
    server_secret = flwr / "server-node1" / "superexec_secret"
    tls = flwr / "tls"
    def port_of(rec):
        args = rec["args"].split()
        return int(args[args.index("--port") + 1])

    (link,) = by_name["flower-superlink"]
    assert link["host"] == "node1"
    # A port of the job's own, not Flower's well-known one a squatter could hold in advance.
    port = port_of(link)
    assert port not in (9093, 9094) and port == state["server_node"]["control_api_port"]
    # Loopback only, TLS with the stack's CA, registered SuperNodes only:
    # other nodes reach the SuperLink through the front.
    assert link["args"] == (f"--ssl-certfile {tls}/server.crt --ssl-keyfile {tls}/server.key "
                            f"--ssl-ca-certfile {tls}/ca.crt --enable-supernode-auth "
                            f"--isolation process --host 127.0.0.1 --port {port} "
                            f"--superexec-auth-secret-file {server_secret}")
    assert sorted(p.name for p in tls.iterdir()) == ["ca.crt", "loopback.crt", "loopback.key",
                                                     "server.crt", "server.key"]
    assert tls.stat().st_mode & 0o777 == 0o700
    nodes = sorted(by_name["flower-supernode"], key=lambda r: r["host"])
    assert [n["host"] for n in nodes] == ["node2", "node3"]
    assert "flwr" not in by_name
    registered = registered_keys(home)
    for n in nodes:
        node_home = flwr / f"client-{n['host']}"
        secret = node_home / "superexec_secret"
        # The ClientAppIO API speaks TLS with the stack's loopback certificate.
        assert n["args"] == (f"--root-certificates {tls}/ca.crt "
                             f"--auth-supernode-private-key {node_home}/supernode_key "
                             f"--superlink={server_ip}:{port} --isolation process "
                             f"--host 127.0.0.1 --port {port_of(n)} "
                             f"--ssl-certfile {tls}/loopback.crt --ssl-keyfile {tls}/loopback.key "
                             f"--ssl-ca-certfile {tls}/ca.crt --superexec-auth-secret-file {secret}")
        # The key it signs with is the one registered, as Flower's CLI sends it (the
        # public key's PEM), through the front, which keeps the owner's password.
        pem = subprocess.run(["ssh-keygen", "-e", "-m", "PKCS8", "-f",
                              str(node_home / "supernode_key.pub")],
                             capture_output=True, text=True, check=True).stdout
        assert [r["pem"] for r in registered].count(pem) == 1
        assert (node_home / "supernode_key").stat().st_mode & 0o777 == 0o600
    for reg in registered:
        assert reg["content_type"] == "application/protobuf"
        assert reg["authorization"] == ""
    execs = sorted(by_name["flower-superexec"], key=lambda r: r["host"])
    assert execs[0]["args"] == (f"--root-certificates {tls}/ca.crt --plugin-type=serverapp "
                                f"--runtime-api-address=127.0.0.1:{port} "
                                f"--superexec-auth-secret-file {server_secret}")
    assert execs[1]["args"] == (f"--root-certificates {tls}/ca.crt --plugin-type=clientapp "
                                f"--runtime-api-address=127.0.0.1:{port_of(nodes[0])} "
                                "--superexec-auth-secret-file "
                                f"{flwr / 'client-node2' / 'superexec_secret'}")
    for node in ("server-node1", "client-node2", "client-node3"):
        assert (flwr / node).stat().st_mode & 0o777 == 0o700
        assert (flwr / node / "superexec_secret").stat().st_mode & 0o777 == 0o600

    # Who reaches what. The stand-ins speak no HTTP, so only refusals are asked.
    front = f"https://{server_ip}:{port}"
    ca = ["--cacert", str(tls / "ca.crt")]
    assert curl_status(f"{front}/v1/control/list-runs", node="node2", extra=ca) == 401
    assert curl_status(f"{front}/v1/control/list-runs", user="nobody", extra=["-k"]) == 401
    assert curl_status(f"{front}/v1/runtime/acquire-task", node="node2", method="POST",
                       extra=ca) == 404
    assert curl_status(f"{front}/", node="node3", extra=ca) == 404
    assert curl_status(f"{front}/", node="node3") == 0  # without the stack's CA
    assert curl_status(f"http://{server_ip}:{port}/", node="node3") == 400
    assert curl_status(f"http://10.213.0.12:{port_of(nodes[0])}/", node="node3") == 0
    assert curl_status(f"https://{HEAD_IP}:9093/v1/control/list-runs", node="node2",
                       extra=["-k"]) == 0
    # The login proxy: TLS only, with the login node's certificate, and the owner's password.
    login_ca = ["--cacert", str(home / ".corvane" / "config" / "tls" / "ca.crt")]
    assert curl_status("https://127.0.0.1:9093/v1/control/list-runs", user="nobody",
                       extra=["-k"]) == 401
    assert curl_status("https://127.0.0.1:9093/v1/control/list-runs", extra=login_ca) == 401
    assert curl_status("http://127.0.0.1:9093/v1/control/list-runs") == 400

    out = server.output()
    assert out.count("Flower stack fully deployed! All 3 nodes are ready") == 1
    assert "Server node registered: 10.213.0.11 (Control API 10.213.0.11:" in out
    # One line per registration, not one per step under it.
    assert out.count("registered: 10.213.0.11") == 1

    mon = server.request("GET", "/api/monitoring").json()
    assert mon["flower_stack"]["status"] == "running"
    assert job_id in mon["slurm_info"]["jobs"]

    assert server.request("DELETE", "/api/spin").status_code == 200
    wait_for(lambda: not in_queue(job_id), 30, what="job to leave the queue")
    wait_for(lambda: not leftover_processes(home), 20, what="agents and Flower to exit")
    # No key or secret of the job is left on the shared home.
    wait_for(lambda: not flwr.exists(), 20, what="the job's files to go")
