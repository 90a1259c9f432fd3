"""The server's reader of Flower runs (src/flower/runs_helper.cpp), the real script under the
real Flower, against stand-in Control APIs: what it sends (the proxy secret as basic auth,
only to a server with the login node's CA), how it words Flower's runs and refusals, and that
each question is asked of the address it names."""
import base64
import shutil
import json
import os
import re
import select
import subprocess
import time
from pathlib import Path

import pytest

from conftest import ROOT, free_port, wait_for

SECRET = "0123456789abcdef0123456789abcdef"

# A Control API that answers ListRuns as the file `mode` says: "ok" (four runs), "hang",
# "502"; wants basic auth with the secret in `secret`, and presents the certificate named in
# `cert` ("good": the login CA's; "other": another CA's). It notes each request in `heard`.
STAND_IN = r'''
import base64, json, socket, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, HTTPServer
from socketserver import ThreadingMixIn
from flwr.proto.control_pb2 import ListRunsRequest, ListRunsResponse
from flwr.proto.run_pb2 import Run, RunStatus

d, port = sys.argv[1], int(sys.argv[2])

def read(name):
    with open(f"{d}/{name}") as f:
        return f.read().strip()

def runs():
    res = ListRunsResponse(now="2025-11-15T11:32:40.000000+00:00")
    def add(run_id, status, sub="", details="", pending="", starting="", running="", finished=""):
        res.run_dict[run_id].CopyFrom(Run(
            run_id=run_id, fab_id="e2e/e2e-linreg", fab_version="1.0.0", fab_hash="ab" * 32,
            pending_at=pending, starting_at=starting, running_at=running, finished_at=finished,
            status=RunStatus(status=status, sub_status=sub, details=details)))
    t = "2025-11-15T11:{}+00:00".format
    add(18446744073709551615, "running", pending=t("32:00.000000"), starting=t("32:01.000000"),
        running=t("32:10.500000"))
    add(11, "finished", "failed", "ServerApp failed with exception: No module named 'nope'",
        t("30:00.000000"), t("30:01.000000"), t("30:02.000000"), t("30:05.000000"))
    add(12, "finished", "completed", "", t("31:00.000000"), t("31:01.000000"),
        t("31:02.000000"), t("31:32.000000"))
    add(13, "pending", pending=t("32:30.000000"))
    return res.SerializeToString()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(f"{d}/heard", "a") as f:
            f.write(json.dumps({"path": self.path, "headers": dict(self.headers),
                                "limit": ListRunsRequest.FromString(body).limit}) + "\n")
        mode = read("mode")
        if mode == "hang":
            time.sleep(5)
        want = "Basic " + base64.b64encode(f"corvane:{read('secret')}".encode()).decode()
        if self.headers.get("Authorization") != want:
            code, payload = 401, b"unauthorized"
        elif mode == "502":
            code, payload = 502, b""
        else:
            code, payload = 200, runs()
        self.send_response(code)
        self.send_header("Content-Type", "application/protobuf")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

contexts = {}
for name in ("good", "other"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(f"{d}/{name}.crt", f"{d}/{name}.key")
    contexts[name] = ctx

class Server(ThreadingMixIn, HTTPServer):
    daemon_threads = True
    def get_request(self):
        sock, addr = self.socket.accept()
        return contexts[read("cert")].wrap_socket(sock, server_side=True), addr
    def handle_error(self, request, client_address):
        pass  # a client that refused our certificate

server = Server(("127.0.0.1", port), Handler)
open(f"{d}/listening", "w").close()
server.serve_forever()
'''


def venv_python():
    flwr = os.environ.get("CORVANE_FLWR", "")
    if not flwr or not os.access(flwr, os.X_OK):
        pytest.skip("no flwr (set CORVANE_FLWR to a venv's flwr)")
    return str(Path(flwr).parent / "python")


def helper_script() -> str:
    """The helper's text as the binary holds it."""
    source = (ROOT / "src" / "flower" / "runs_helper.cpp").read_text()
    return re.search(r'R"py\(\n(.*?)\)py"', source, re.S).group(1)


def make_ca_and_cert(d: Path, name: str):
    """A CA of its own and a certificate for 127.0.0.1 that it signed."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", str(d / f"{name}-ca.key"), "-out", str(d / f"{name}-ca.crt"), "-days", "2",
        "-subj", f"/CN={name} CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", str(d / f"{name}.key"), "-out", str(d / f"{name}.csr"), "-subj", "/CN=login")
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", str(d / f"{name}.csr"), "-CA", str(d / f"{name}-ca.crt"),
        "-CAkey", str(d / f"{name}-ca.key"), "-CAcreateserial", "-out", str(d / f"{name}.crt"),
        "-days", "2", "-extfile", str(d / "ext"))


class Helper:
    def __init__(self, python, script: Path):
        self.proc = subprocess.Popen([python, "-I", str(script)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, FLWR_TELEMETRY_ENABLED="0"))

    def say(self, obj_or_word):
        line = obj_or_word if isinstance(obj_or_word, str) else json.dumps(obj_or_word)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout=60):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, "the helper did not answer"
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(10)


def test_the_helper_reads_runs_as_flwr_ls_and_says_why_it_cannot(tmp_path):
    python = venv_python()
    make_ca_and_cert(tmp_path, "good")
    make_ca_and_cert(tmp_path, "other")
    (tmp_path / "mode").write_text("ok")
    (tmp_path / "cert").write_text("good")
    port = free_port("127.0.0.1")
    (tmp_path / "stand_in.py").write_text(STAND_IN)
    (tmp_path / "secret").write_text(SECRET)
    server = subprocess.Popen([python, str(tmp_path / "stand_in.py"), str(tmp_path), str(port)])
    # Another stack's SuperLink, behind another port, whose proxy cannot reach it.
    other = tmp_path / "other-stack"
    other.mkdir()
    for name in ("good.crt", "good.key", "other.crt", "other.key", "secret"):
        shutil.copy(tmp_path / name, other / name)
    (other / "mode").write_text("502")
    (other / "cert").write_text("good")
    other_port = free_port("127.0.0.1")
    other_server = subprocess.Popen([python, str(tmp_path / "stand_in.py"), str(other),
                                     str(other_port)])
    script = tmp_path / "flower_runs_helper.py"
    script.write_text(helper_script())
    helper = Helper(python, script)
    try:
        wait_for(lambda: (tmp_path / "listening").exists() and (other / "listening").exists(), 30,
                 what="the stand-in Control APIs")
        helper.say({"user": "corvane", "secret": SECRET,
                    "root_certificates": str(tmp_path / "good-ca.crt"), "timeout": 1, "limit": 20})
        ready = helper.answer()
        assert ready["ready"] is True and ready["flwr"] == "1.42.0"
        address = f"127.0.0.1:{port}"
        other_address = f"127.0.0.1:{other_port}"

        helper.say(f"list {address}")
        got = helper.answer()
        assert "error" not in got, got
        assert got["now"] == "2025-11-15T11:32:40.000000Z"
        # `flwr ls`'s order (newest first), words and elapsed time.
        assert [(r["run_id"], r["status"], r["elapsed_seconds"]) for r in got["runs"]] == [
            ("13", "pending", 0),
            ("18446744073709551615", "running", 29),  # to Flower's "now"
            ("12", "finished:completed", 30),
            ("11", "finished:failed", 3),
        ]
        failed = got["runs"][3]
        assert failed["details"] == "ServerApp failed with exception: No module named 'nope'"
        assert failed["fab_id"] == "e2e/e2e-linreg" and failed["fab_version"] == "1.0.0"
        assert failed["pending_at"] == "2025-11-15T11:30:00.000000Z"
        assert failed["finished_at"] == "2025-11-15T11:30:05.000000Z"
        assert got["runs"][0]["running_at"] == "" and got["runs"][0]["details"] == ""
        heard = [json.loads(l) for l in (tmp_path / "heard").read_text().splitlines()]
        assert heard[-1]["path"] == "/v1/control/list-runs" and heard[-1]["limit"] == 20
        headers = {k.lower(): v for k, v in heard[-1]["headers"].items()}
        assert headers["authorization"] == "Basic " + base64.b64encode(
            f"corvane:{SECRET}".encode()).decode()
        assert headers["content-type"] == "application/protobuf"

        def refusal(mode=None, cert=None, secret=None):
            for name, value in (("mode", mode), ("cert", cert), ("secret", secret)):
                if value:
                    (tmp_path / name).write_text(value)
            helper.say(f"list {address}")
            return helper.answer()["error"]

        assert refusal(secret="rotated") == "the login proxy refused the proxy secret (HTTP 401)"
        (tmp_path / "secret").write_text(SECRET)
        assert refusal("502") == "the login proxy cannot reach the SuperLink (HTTP 502)"
        started = time.monotonic()
        assert refusal("hang") == "no answer from the SuperLink within 1 s (ReadTimeout)"
        assert time.monotonic() - started < 4
        # A server without the login node's certificate never hears the secret.
        count = len((tmp_path / "heard").read_text().splitlines())
        assert refusal("ok", "other").startswith("cannot reach the login proxy: ")
        assert "CERTIFICATE_VERIFY_FAILED" in refusal()
        assert len((tmp_path / "heard").read_text().splitlines()) == count
        (tmp_path / "cert").write_text("good")
        helper.say(f"list {address}")
        assert [r["run_id"] for r in helper.answer()["runs"]][:1] == ["13"]

        # Each question goes to the address it names; one stack's refusal is its own.
        helper.say(f"list {other_address}")
        assert helper.answer() == {
            "error": "the login proxy cannot reach the SuperLink (HTTP 502)"}
        other_heard = [json.loads(l) for l in (other / "heard").read_text().splitlines()]
        assert len(other_heard) == 1 and other_heard[0]["path"] == "/v1/control/list-runs"
        helper.say(f"list {address}")
        assert len(helper.answer()["runs"]) == 4
        # A dropped address is not answered; asked again, it gets a client anew.
        helper.say(f"drop {other_address}")
        (other / "mode").write_text("ok")
        helper.say(f"list {other_address}")
        assert [r["run_id"] for r in helper.answer()["runs"]][:1] == ["13"]
        helper.say("list")
        assert helper.answer()["error"] == "unknown request 'list'"
        # Nonsense is answered, not obeyed; no answer repeats the secret.
        helper.say("rm -rf /")
        assert helper.answer()["error"] == "unknown request 'rm -rf /'"
        helper.say(f"say {SECRET}")
        assert helper.answer()["error"] == "unknown request 'say ***'"
        # Its input's end is its own.
        assert helper.close() == 0
        assert SECRET not in helper.proc.stderr.read()
    finally:
        if helper.proc.poll() is None:
            helper.proc.kill()
        for stand_in in (server, other_server):
            stand_in.kill()
            stand_in.wait()

