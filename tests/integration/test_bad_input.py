"""Bad input at the edge of a live `corvane start`: oversized, endless, stalled, malformed and
pipelined requests. Whatever arrives, the server answers with a 4xx (or closes the connection),
keeps serving others, keeps its memory bounded, and never dies.

LiveServer lives here and test_api_contract.py imports it, since this file needs nothing beyond
pytest, requests and the registration helpers of conftest.py.
"""
import os
import signal
import socket
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import pytest
import requests

from conftest import (corvane_binary, free_port, install_stand_in_proxy, register,
                      stand_in_scontrol, write_stand_in_stack_ca)

ROOT = Path(__file__).resolve().parents[2]
TOKEN = "integration-test-token-0123456789abcdef"
AUTH = {"Authorization": f"Bearer {TOKEN}"}
REQUEST_TIMEOUT = 30  # far below the 300 s long poll, so a hang fails instead of stalling
MIB = 1 << 20
HEALTH_BOUND = 5.0  # "still answers": generous, the server answers in milliseconds
SOCKET_TIMEOUT = 10.0

# ---------------------------------------------------------------------------------------------
# The server under test, shared with test_api_contract.py

TOOL_FAULTS = (None, "sbatch-fails", "sbatch-no-id", "scancel-fails")


NODE_ADDRS = ("127.0.0.2", "127.0.0.3")


def stand_in_tools(faults: Path) -> dict:
    """Shell bodies of the SLURM tools; a file named after a fault in `faults` switches it on."""
    return {
        "sbatch": f"""
if [ -e {faults}/sbatch-fails ]; then
  echo "sbatch: error: Batch job submission failed: Invalid partition name" >&2
  exit 1
fi
if [ -e {faults}/sbatch-no-id ]; then echo "sbatch: queued"; exit 0; fi
echo "Submitted batch job 42"
""",
        "scancel": f"""
if [ -e {faults}/scancel-fails ]; then
  echo "scancel: error: Kill job error on job id 42: Invalid job id" >&2
  exit 1
fi
""",
        "sinfo": 'printf "node1 idle 0/4/0/4 8000 8000 (null)\\n"',
        "squeue": 'printf "JOBID PARTITION NAME STATE\\n42 debug flower RUNNING\\n"',
        # The job's nodes are loopback addresses the tests register from.
        "scontrol": stand_in_scontrol(NODE_ADDRS),
    }


class LiveServer:
    """`corvane start` on a loopback port with its own HOME and stand-in SLURM tools."""

    def __init__(self, root: Path, port: int, token: str = TOKEN):
        self.home = root / "home"
        self.home.mkdir(parents=True)
        self.faults = root / "faults"
        self.faults.mkdir()
        bin_dir = root / "slurm-bin"
        bin_dir.mkdir()
        for name, body in stand_in_tools(self.faults).items():
            (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
            (bin_dir / name).chmod(0o755)
        install_stand_in_proxy(self.home)
        self.url = f"http://127.0.0.1:{port}"
        self.token = token
        self.auth = {"Authorization": f"Bearer {token}"}
        self.log = root / "corvane-start.log"
        env = dict(os.environ, HOME=str(self.home), CORVANE_API_TOKEN=token, USER="tester",
                   PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        with self.log.open("w") as out:
            self.proc = subprocess.Popen(
                [str(corvane_binary()), "start", "--host", "127.0.0.1", "--port", str(port),
                 "--insecure-http"],
                stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        deadline = time.monotonic() + 15
        while not self.healthy():
            assert self.alive(), f"corvane start exited:\n{self.output()}"
            assert time.monotonic() < deadline, f"corvane start did not answer:\n{self.output()}"
            time.sleep(0.1)
        self.fault = None

    def alive(self) -> bool:
        return self.proc.poll() is None

    def healthy(self) -> bool:
        try:
            return requests.get(self.url + "/health", timeout=2).status_code == 200
        except requests.RequestException:
            return False

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def call(self, method: str, path: str, body=None) -> requests.Response:
        return requests.request(method, self.url + path, headers=self.auth, json=body,
                                timeout=REQUEST_TIMEOUT)

    def register(self, role: str, body: dict) -> requests.Response:
        """A registration as the agent on the node at body["ip"] sends it."""
        write_stand_in_stack_ca(self.home, "42")
        return register(self.url, self.token, self.home, role, body, source=body["ip"],
                        timeout=REQUEST_TIMEOUT)

    def expect(self, status: int, method: str, path: str, body=None) -> None:
        reply = self.call(method, path, body)
        assert reply.status_code == status, f"{method} {path}: {reply.status_code} {reply.text}"

    def set_fault(self, fault) -> None:
        for name in TOOL_FAULTS[1:]:
            (self.faults / name).unlink(missing_ok=True)
        if fault:
            (self.faults / fault).touch()
        self.fault = fault

    def stop(self) -> None:
        if self.alive():
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    live = LiveServer(tmp_path_factory.mktemp("bad-input"), free_port("127.0.0.1"))
    yield live
    live.stop()


@pytest.fixture
def fresh_server(tmp_path):
    """A server of its own, for tests that read its peak memory."""
    live = LiveServer(tmp_path, free_port("127.0.0.1"))
    yield live
    assert live.alive(), f"corvane start died:\n{live.output()}"
    live.stop()


@pytest.fixture(autouse=True)
def still_alive(server):
    yield
    assert server.alive(), f"corvane start died:\n{server.output()}"
    assert health_answers(server), "GET /health no longer answers"


def health_answers(server, bound=HEALTH_BOUND) -> bool:
    try:
        reply = requests.get(server.url + "/health", timeout=bound)
    except requests.RequestException:
        return False
    return reply.status_code == 200 and reply.json()["status"] == "healthy"


@dataclass
class Reply:
    status: int
    headers: dict
    body: bytes


class Raw:
    """One TCP connection that sends bytes as given and reads replies one by one."""

    def __init__(self, server, timeout=SOCKET_TIMEOUT):
        port = int(server.url.rsplit(":", 1)[1])
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def _fill(self) -> None:
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def reply(self, head_only=False):
        """The next reply, or None when the server closed the connection before one."""
        try:
            while b"\r\n\r\n" not in self.buf:
                self._fill()
        except (EOFError, ConnectionResetError):
            assert not self.buf, f"reply cut short: {self.buf!r}"
            return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        assert lines[0].startswith("HTTP/1.1 "), f"not an HTTP reply: {head!r}"
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if head_only else int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return Reply(int(lines[0].split(" ")[1]), headers, body)

    def outcome(self, head_only=False):
        """The next reply's status, or "closed"."""
        try:
            reply = self.reply(head_only)
        except (ConnectionResetError, BrokenPipeError):
            return "closed"
        return "closed" if reply is None else reply.status


def request_bytes(method: str, path: str, body: bytes = b"", length=None) -> bytes:
    """A request with the token; `length` declares a Content-Length other than the body's."""
    length = len(body) if length is None else length
    head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Authorization: Bearer {TOKEN}\r\nContent-Length: {length}\r\n\r\n")
    return head.encode() + body


def health_request(*extra: bytes) -> bytes:
    return b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(extra) + b"\r\n"


def peak_memory_mib(server) -> float:
    with open(f"/proc/{server.proc.pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM in /proc status")


def chunks(total: int, size: int = 64 * 1024):
    sent = 0
    while sent < total:
        yield b" " * min(size, total - sent)
        sent += size


# ---------------------------------------------------------------------------------------------
# Bodies over 1 MiB

BODY_ROUTES = [("POST", "/api/spin"), ("DELETE", "/api/spin"),
               ("POST", "/api/flower/server"), ("POST", "/api/flower/client")]
OVERSIZED = [
    pytest.param(method, path, framing, id=f"{method} {path} {framing}")
    for method, path in BODY_ROUTES for framing in ("content-length", "chunked")]


@pytest.mark.parametrize("method,path,framing", OVERSIZED)
def test_body_over_limit_gets_413(server, method, path, framing):
    size = 2 * MIB
    data = b" " * size if framing == "content-length" else chunks(size)
    reply = requests.request(method, server.url + path, data=data, headers=AUTH, timeout=30)
    assert reply.status_code == 413
    assert reply.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert reply.text == "request body too large\n"


@pytest.mark.parametrize("size,status", [
    (MIB, 400),  # read and parsed: the JSON says num_nodes 0
    (MIB + 1, 413),
])
def test_limit_is_exactly_one_mebibyte(server, size, status):
    body = b'{"num_nodes": 0}'
    body += b" " * (size - len(body))
    reply = requests.post(server.url + "/api/spin", data=body, headers=AUTH, timeout=30)
    assert reply.status_code == status, reply.text


def test_oversized_body_without_token_is_refused(server):
    reply = requests.post(server.url + "/api/spin", data=chunks(2 * MIB), timeout=30)
    assert reply.status_code in (401, 413)


def test_declared_oversize_body_is_refused_before_it_is_sent(server):
    with Raw(server) as conn:
        conn.send(request_bytes("POST", "/api/spin", b" " * 65536, length=64 * MIB))
        assert conn.outcome() == 413


# ---------------------------------------------------------------------------------------------
# Endless input: memory stays bounded whatever one connection sends

ENDLESS_INPUT = {
    "body with Content-Length": (request_bytes("POST", "/api/spin", length=64 * MIB), b" "),
    "chunked body": (b"POST /api/spin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     + f"Authorization: Bearer {TOKEN}\r\n".encode()
                     + b"Transfer-Encoding: chunked\r\n\r\n",
                     b"FFFF\r\n" + b" " * 0xFFFF + b"\r\n"),
    "request line": (b"GET /", b"a"),
    "header line": (b"GET /health HTTP/1.1\r\nX-Long: ", b"a"),
    "header lines": (b"GET /health HTTP/1.1\r\n", b"X-Many: " + b"a" * 1000 + b"\r\n"),
    "chunk-size line": (
        b"POST /api/spin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        + f"Authorization: Bearer {TOKEN}\r\n".encode() + b"Transfer-Encoding: chunked\r\n\r\n",
        b"0"),
}


@pytest.mark.parametrize("head,unit", ENDLESS_INPUT.values(), ids=ENDLESS_INPUT.keys())
def test_endless_input_keeps_memory_bounded(fresh_server, head, unit):
    total = 64 * MIB
    piece = unit * max(1, MIB // len(unit))
    before = peak_memory_mib(fresh_server)
    # Longer than the server's 30 s transfer deadline, which ends an endless chunk-size line
    # that never becomes a chunk: the server, not this client, must close first.
    with Raw(fresh_server, timeout=45) as conn:
        conn.send(head)
        sent = 0
        try:
            while sent < total:
                conn.send(piece)
                sent += len(piece)
        except (ConnectionResetError, BrokenPipeError):
            pass  # refused and closed: nothing more to hold
        grown = peak_memory_mib(fresh_server) - before
    assert grown < 16, f"peak memory grew by {grown:.0f} MiB after {sent >> 20} MiB of input"
    assert health_answers(fresh_server)


# ---------------------------------------------------------------------------------------------
# Slow and half-sent requests

STALL_POINTS = {
    "request line": b"POST /api/sp",
    "headers": b"POST /api/spin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthoriz",
    "body": request_bytes("POST", "/api/spin", b'{"num_nodes"', length=100),
}


@pytest.mark.parametrize("stall_at", STALL_POINTS)
def test_stalled_requests_do_not_block_others(server, stall_at):
    stalled = [Raw(server) for _ in range(50)]
    try:
        for conn in stalled:
            conn.send(STALL_POINTS[stall_at])
        assert health_answers(server, bound=2.0)
        reply = requests.get(server.url + "/api/spin", headers=AUTH, timeout=2.0)
        assert reply.status_code in (200, 404)
    finally:
        for conn in stalled:
            conn.sock.close()


def test_stalled_body_is_answered_once_complete(server):
    body = b'{"num_nodes": 0}'
    with Raw(server) as conn:
        conn.send(request_bytes("POST", "/api/spin", body[:5], length=len(body)))
        time.sleep(1.0)
        conn.send(body[5:])
        reply = conn.reply()
    assert reply.status == 400
    assert b"num_nodes must be at least 1" in reply.body


def test_post_without_length_is_an_empty_body(server):
    with Raw(server) as conn:
        conn.send(b"POST /api/spin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  + f"Authorization: Bearer {TOKEN}\r\n\r\n".encode())
        reply = conn.reply()
    assert reply.status == 400
    assert b"Invalid request body" in reply.body


# ---------------------------------------------------------------------------------------------
# Many requests for unknown paths

UNKNOWN_PATHS = [
    ("/nosuch/{i}", {}, 404),
    ("/health/", {}, 404),
    ("/Health", {}, 404),
    ("/%00%ff/{i}", {}, 404),
    ("/..%2f..%2fetc%2fpasswd", {}, 404),
    ("/api/spin/{i}", AUTH, 404),
    ("/api/nosuch?x={i}", AUTH, 404),
    ("/api/nosuch/{i}", {}, 401),
]


def test_ten_thousand_unknown_paths(server):
    total, workers = 10_000, 50

    def run(worker: int) -> list:
        wrong = []
        with requests.Session() as session:  # keep-alive: one connection per worker
            for i in range(worker, total, workers):
                template, headers, status = UNKNOWN_PATHS[i % len(UNKNOWN_PATHS)]
                path = template.format(i=i)
                reply = session.get(server.url + path, headers=headers, timeout=10)
                text = "404 page not found\n" if status == 404 else '{"error":"unauthorized"}\n'
                if (reply.status_code, reply.text) != (status, text):
                    wrong.append((path, reply.status_code, reply.text[:80]))
        return wrong

    with ThreadPoolExecutor(workers) as pool:
        wrong = [w for result in pool.map(run, range(workers)) for w in result]
    assert not wrong, wrong[:10]
    assert health_answers(server)


# ---------------------------------------------------------------------------------------------
# Headers with odd bytes

# The server may keep these (RFC 9110 lets a recipient retain odd bytes in a field value,
# or replace NUL and CR with a space) but must answer sanely: never a 5xx, never a crash.
TOLERATED_HEADERS = {
    "control character": health_request(b"X-Odd: a\x01b\r\n"),
    "DEL": health_request(b"X-Odd: a\x7fb\r\n"),
    "NUL": health_request(b"X-Odd: a\x00b\r\n"),
    "bare CR": health_request(b"X-Odd: a\rb\r\n"),
    "8-bit bytes in a value": health_request(b"X-Odd: \xff\xfe\xc3\x28\r\n"),
    "8-bit bytes in a name": health_request(b"X-\xff\xfe: a\r\n"),
    "line without a colon": health_request(b"X-Odd\r\n"),
    "folded line": health_request(b"X-Odd: a\r\n  b\r\n"),
    "empty name": health_request(b": a\r\n"),
    "10000 headers": health_request(b"".join(b"X-%d: v\r\n" % i for i in range(10_000))),
}

# Past a limit, or forbidden outright: a 4xx or a closed connection.
REFUSED_HEADERS = {
    "header line of 9 KiB": health_request(b"X-Long: " + b"a" * 9 * 1024 + b"\r\n"),
    "request target of 9 KiB": b"GET /" + b"a" * 9 * 1024 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    "white space before the colon": health_request(b"X-Odd : a\r\n"),
}


@pytest.mark.parametrize("raw", TOLERATED_HEADERS.values(), ids=TOLERATED_HEADERS.keys())
def test_tolerated_odd_headers(server, raw):
    with Raw(server) as conn:
        conn.send(raw)
        outcome = conn.outcome()
    assert outcome == "closed" or outcome < 500


@pytest.mark.parametrize("raw", REFUSED_HEADERS.values(), ids=REFUSED_HEADERS.keys())
def test_refused_odd_headers(server, raw):
    with Raw(server) as conn:
        conn.send(raw)
        outcome = conn.outcome()
    assert outcome == "closed" or 400 <= outcome < 500


TOKEN_BYTES = TOKEN.encode()
PERCENT_ENCODED_TOKEN = "".join(f"%{b:02X}" for b in TOKEN_BYTES).encode()
# None of these is the token as sent, so none may get past the token check (a 400 for the
# message as a whole would do as well).
FORGED_AUTHORIZATION = {
    "NUL inside the token": b"Bearer " + TOKEN_BYTES[:4] + b"\x00" + TOKEN_BYTES[4:],
    "8-bit byte after the token": b"Bearer " + TOKEN_BYTES + b"\xff",
    "token cut short": b"Bearer " + TOKEN_BYTES[:-1],
    "tab instead of a space": b"Bearer\t" + TOKEN_BYTES,
    "no scheme": TOKEN_BYTES,
    "empty token": b"Bearer ",
    "NUL and more after the token": b"Bearer " + TOKEN_BYTES + b"\x00more",
    "percent-encoded token": b"Bearer " + PERCENT_ENCODED_TOKEN,
}


@pytest.mark.parametrize("value", FORGED_AUTHORIZATION.values(), ids=FORGED_AUTHORIZATION.keys())
def test_forged_authorization_is_refused(server, value):
    with Raw(server) as conn:
        conn.send(b"GET /api/spin HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + value
                  + b"\r\n\r\n")
        reply = conn.reply()
    assert reply is not None and reply.status in (400, 401)
    if reply.status == 401:
        assert reply.headers["www-authenticate"] == "Bearer"


def test_token_with_percent_sign_is_usable(tmp_path):
    token = "se%41cret-0123456789abcdefghijklmnopqrstuv"
    live = LiveServer(tmp_path, free_port("127.0.0.1"), token=token)
    try:
        reply = requests.get(live.url + "/api/spin", timeout=5,
                             headers={"Authorization": f"Bearer {token}"})
        assert reply.status_code == 404  # past the token check: no stack yet
    finally:
        live.stop()


# ---------------------------------------------------------------------------------------------
# Request lines, methods and framing

ODD_REQUEST_LINES = {
    "unknown method": b"FOO /health HTTP/1.1\r\nHost: x\r\n\r\n",
    "lower-case method": b"get /health HTTP/1.1\r\nHost: x\r\n\r\n",
    "method with a NUL": b"GE\x00T /health HTTP/1.1\r\nHost: x\r\n\r\n",
    "WebDAV method": b"PROPFIND /api/spin HTTP/1.1\r\nHost: x\r\n\r\n",
    "HTTP/2.0": b"GET /health HTTP/2.0\r\nHost: x\r\n\r\n",
    "no version": b"GET /health\r\n\r\n",
    "bare line feeds": b"GET /health HTTP/1.1\nHost: x\n\n",
    "TLS handshake": b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + b"\x00" * 32 + b"\r\n\r\n",
}


@pytest.mark.parametrize("raw", ODD_REQUEST_LINES.values(), ids=ODD_REQUEST_LINES.keys())
def test_odd_request_lines_are_refused(server, raw):
    with Raw(server) as conn:
        conn.send(raw)
        outcome = conn.outcome()
    assert outcome == "closed" or 400 <= outcome < 500


@pytest.mark.parametrize("method", ["PUT", "PATCH", "OPTIONS", "TRACE", "CONNECT", "HEAD"])
@pytest.mark.parametrize("path", ["/health", "/api/spin", "/api/monitoring",
                                  "/api/flower/server", "/api/flower/client"])
def test_methods_a_path_does_not_serve_get_405(server, method, path):
    with Raw(server) as conn:
        conn.send(request_bytes(method, path))
        reply = conn.reply(head_only=method == "HEAD")
    assert reply.status == 405
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert reply.headers["x-content-type-options"] == "nosniff"
    if method != "HEAD":
        assert reply.body == b"Method not allowed\n"


def test_405_names_the_allowed_methods(server):
    reply = requests.put(server.url + "/api/spin", headers=AUTH, timeout=10)
    assert reply.status_code == 405
    assert set(reply.headers["Allow"].replace(" ", "").split(",")) == {"GET", "POST", "DELETE"}


# A request with a body, then a second request on the same connection: the server must read
# past the first body (or close the connection), never parse that body as a request. The body
# follows the head in a send of its own, as HTTP clients send it.
FIRST_REQUESTS = {
    "POST": b"POST",
    "DELETE": b"DELETE",
    "GET": b"GET",
    "HEAD": b"HEAD",
    "OPTIONS": b"OPTIONS",
    "TRACE": b"TRACE",
    "unknown method": b"FOO",
}


@pytest.mark.parametrize("method", FIRST_REQUESTS.values(), ids=FIRST_REQUESTS.keys())
def test_request_body_never_becomes_a_request(server, method):
    body = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"  # would answer 200 if parsed
    with Raw(server) as conn:
        conn.send(method + b" /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  + b"Content-Length: %d\r\n\r\n" % len(body))
        time.sleep(0.2)
        conn.send(body)
        first = conn.outcome(head_only=method == b"HEAD")
        time.sleep(0.2)
        try:
            conn.send(b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            second = conn.outcome()
        except (ConnectionResetError, BrokenPipeError):
            second = "closed"
    assert first != "closed"
    assert second in ("closed", 404)


# Framing a request may not have (sent with requests whose reply would otherwise be fine):
# the server answers 400, or answers and then closes the connection.
AMBIGUOUS_FRAMING = {
    "Content-Length with letters": health_request(b"Content-Length: abc\r\n") + b"abc",
    "two different Content-Lengths":
        health_request(b"Content-Length: 2\r\nContent-Length: 4\r\n") + b"abcd",
    "negative Content-Length": health_request(b"Content-Length: -5\r\n"),
    "Content-Length and chunked":
        b"POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
        b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
}


@pytest.mark.parametrize("raw", AMBIGUOUS_FRAMING.values(), ids=AMBIGUOUS_FRAMING.keys())
def test_ambiguous_framing_is_refused(server, raw):
    with Raw(server, timeout=3) as conn:
        conn.send(raw)
        first = conn.outcome()
        if first not in ("closed", 400):
            assert conn.outcome() == "closed"  # a timeout here: the connection stayed open


def pipeline() -> bytes:
    return (b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
            + request_bytes("POST", "/api/spin", b'{"num_nodes": 0}')
            + b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")


def pipelined_replies(server) -> list:
    with Raw(server) as conn:
        conn.send(pipeline())
        replies = []
        while len(replies) < 3 and (reply := conn.reply()) is not None:
            replies.append(reply.status)
    return replies


def test_pipelined_requests_get_replies_in_order(server):
    # Replies in order; a connection closed early leaves the rest for the client to retry.
    replies = pipelined_replies(server)
    assert replies and replies == [200, 400, 404][:len(replies)]


def test_every_pipelined_request_is_answered(server):
    assert pipelined_replies(server) == [200, 400, 404]


# ---------------------------------------------------------------------------------------------
# Bodies the JSON reader must refuse

ODD_BODIES = {
    "empty": (b"", "Invalid request body"),
    "white space": (b" \r\n\t ", "Invalid request body"),
    "array nested 500000 deep": (b"[" * 500_000 + b"]" * 500_000, "Invalid request body"),
    "object nested 100000 deep": (b'{"a":' * 100_000 + b"1" + b"}" * 100_000,
                                  "num_nodes must be at least 1"),
    "unclosed nesting": (b"[" * 1_000_000, "Invalid request body"),
    "invalid UTF-8 in a string": (b'{"partition": "\xff\xfe", "num_nodes": 1}',
                                  "Invalid request body"),
    "lone surrogate escape": (b'{"partition": "\\ud800", "num_nodes": 1}',
                              "Invalid request body"),
    "NUL in a string": (b'{"partition": "a\\u0000b", "num_nodes": 1}', "Invalid request body"),
    "huge exponent": (b'{"num_nodes": 1e999999}', "Invalid request body"),
    "integer past 64 bits": (b'{"num_nodes": 18446744073709551616}', "Invalid request body"),
    "byte-order mark": (b'\xef\xbb\xbf{"num_nodes": 0}', "num_nodes must be at least 1"),
    "UTF-16": ('{"num_nodes": 1}'.encode("utf-16"), "Invalid request body"),
    "null": (b"null", "num_nodes must be at least 1"),
    "number": (b"7", "Invalid request body"),
}


@pytest.mark.parametrize("body,message", ODD_BODIES.values(), ids=ODD_BODIES.keys())
def test_odd_bodies_are_refused(server, body, message):
    reply = requests.post(server.url + "/api/spin", data=body, headers=AUTH, timeout=30)
    assert reply.status_code == 400, reply.text
    assert reply.json() == {"success": False, "message": message}


def test_largest_node_count_does_not_wrap(server):
    reply = requests.post(server.url + "/api/spin", json={"num_nodes": 2**63 - 1},
                          headers=AUTH, timeout=30)
    try:
        if reply.status_code == 200:
            assert reply.json()["state"]["expected_nodes"] > 0
        else:
            assert reply.status_code == 400
    finally:
        requests.delete(server.url + "/api/spin", headers=AUTH, timeout=30)


# ---------------------------------------------------------------------------------------------
# Limits of the head, and what is refused before it is read

HEAD_LIMIT = 64 * 1024
# Before it has shown the token, a connection gets the shorter one (kStrangerTimeout).
STRANGER_DEADLINE = 5.0


@pytest.mark.parametrize("auth", [b"", b"Authorization: Bearer " + TOKEN.encode() + b"\r\n"],
                         ids=["without token", "with token"])
def test_head_over_64_kib_gets_431_and_is_closed(server, auth):
    lines = b"".join(b"X-Fill-%d: " % i + b"a" * 1000 + b"\r\n" for i in range(70))
    with Raw(server) as conn:
        conn.send(b"GET /api/spin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + lines + b"\r\n")
        reply = conn.reply()
        assert reply.status == 431
        assert reply.headers["connection"] == "close"
        assert conn.outcome() == "closed"


def test_head_just_under_the_limit_is_served(server):
    lines = b"".join(b"X-Fill-%d: " % i + b"a" * 1000 + b"\r\n" for i in range(60))
    with Raw(server) as conn:
        conn.send(health_request(lines))
        assert conn.outcome() == 200


@pytest.mark.parametrize("sent", [b"", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a"],
                         ids=["nothing", "part of a head"])
def test_head_deadline_closes_the_connection(server, sent):
    with Raw(server, timeout=STRANGER_DEADLINE + 10) as conn:
        start = time.monotonic()
        conn.send(sent)
        # Trickled bytes do not extend the deadline.
        try:
            for _ in range(3):
                time.sleep(1)
                if sent:
                    conn.send(b"a")
        except (ConnectionResetError, BrokenPipeError):
            pass
        assert conn.outcome() == "closed"
        elapsed = time.monotonic() - start
    assert STRANGER_DEADLINE - 1 <= elapsed <= STRANGER_DEADLINE + 3, elapsed


def test_unauthorized_body_is_refused_unread(server):
    with Raw(server) as conn:
        # The body is never sent: the 401 must not wait for it.
        conn.send(b"POST /api/spin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n")
        reply = conn.reply()
        assert reply.status == 401
        assert reply.headers["connection"] == "close"
        assert conn.outcome() == "closed"


def test_declared_oversize_body_gets_413_and_close_at_once(server):
    with Raw(server) as conn:
        conn.send(request_bytes("POST", "/api/flower/client", length=MIB + 1))
        reply = conn.reply()
        assert reply.status == 413
        assert reply.headers["connection"] == "close"
        assert conn.outcome() == "closed"


def test_pipelined_requests_after_a_slow_one_wait_their_turn(server):
    # The spin-up runs sbatch; the 404 behind it must not overtake it.
    with Raw(server) as conn:
        conn.send(request_bytes("POST", "/api/spin", b'{"num_nodes": 1}')
                  + b"GET /nosuch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  + request_bytes("DELETE", "/api/spin"))
        assert [conn.reply().status for _ in range(3)] == [200, 404, 200]


# ---------------------------------------------------------------------------------------------
# The private unix socket

def unix_exchange(path: Path, raw: bytes) -> Reply:
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(SOCKET_TIMEOUT)
    sock.connect(str(path))
    conn = Raw.__new__(Raw)
    conn.sock, conn.buf = sock, b""
    with conn:
        conn.send(raw)
        return conn.reply()


def test_unix_socket_serves_the_same_routes(server):
    path = server.home / ".corvane" / "run" / "api.sock"
    assert path.is_socket()
    assert path.stat().st_mode & 0o777 == 0o600
    assert path.parent.stat().st_mode & 0o777 == 0o700
    cases = [
        (health_request(), 200),
        (b"GET /api/spin HTTP/1.1\r\nHost: x\r\n\r\n", 401),
        (request_bytes("GET", "/api/nosuch"), 404),
        (request_bytes("PUT", "/api/spin"), 405),
    ]
    for raw, status in cases:
        assert unix_exchange(path, raw).status == status, raw


def test_unix_socket_is_replaced_when_stale_and_removed_at_exit(tmp_path):
    live = LiveServer(tmp_path, free_port("127.0.0.1"))
    path = live.home / ".corvane" / "run" / "api.sock"
    os.killpg(live.proc.pid, signal.SIGKILL)  # leaves the socket file behind
    live.proc.wait()
    assert path.is_socket()
    env = dict(os.environ, HOME=str(live.home), CORVANE_API_TOKEN=TOKEN)
    port = free_port("127.0.0.1")
    with live.log.open("w") as out:
        live.proc = subprocess.Popen(
            [str(corvane_binary()), "start", "--host", "127.0.0.1", "--port", str(port),
                 "--insecure-http"],
            stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
    live.url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 15
        while not live.healthy():
            assert live.alive() and time.monotonic() < deadline, live.output()
            time.sleep(0.1)
        assert unix_exchange(path, health_request()).status == 200
    finally:
        live.stop()  # SIGTERM: a clean exit
    assert live.proc.returncode == 0, live.output()
    assert not path.exists(), live.output()
