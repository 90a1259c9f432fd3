#!/usr/bin/env python3
"""The control server's limits under load, on loopback only, each run bounded in time:

  flood   FLOOD_MB of header lines without a token on one connection: time to the 431,
          bytes the server took before it, growth of its peak RSS;
  slow    SLOW connections that send part of a head and then a byte a second: /health
          latency meanwhile (p50/p99), and when each slow connection was closed;
  polls   POLLS held GET /api/flower/server long-polls, answered by one registration:
          answered, errors, time to answer all, peak RSS.

  bench/limits.py CORVANE [--flood-mb 62] [--slow 1000] [--polls 20000] [--only NAME]
Prints one "RESULT kind=..." line per measurement.
"""
import argparse
import json
import os
import resource
import select
import selectors
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

TOKEN = "bench-token-0123456789abcdefghijklmnop"  # start refuses shorter ones
# A connection that has not shown the token must finish its head within this.
HEAD_DEADLINE = 5.0
# Below the server's 64 connections per peer before the token.
SLOW_PER_PEER = 50
POLLS_PER_PEER = 32


def raise_fd_limit(want: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= want:
        return
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def reply_complete(data: bytes) -> bool:
    head, sep, rest = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(rest) >= int(value)
    return False


class Server:
    def __init__(self, corvane: str, work: Path):
        self.home = work / "home"
        self.home.mkdir(parents=True)
        bin_dir = work / "bin"
        bin_dir.mkdir()
        (bin_dir / "sbatch").write_text("#!/bin/sh\necho 'Submitted batch job 1'\n")
        # The job runs on one node, 127.0.0.2, which registers as its server
        # node; the proxy's reload is a stand-in that succeeds.
        (bin_dir / "scontrol").write_text(
            "#!/bin/bash\ncase \"$1 $2\" in\n"
            "  'show job') echo \"JobId=${4:-$3} JobState=RUNNING Reason=None NodeList=n0\" ;;\n"
            "  'show node') echo 'NodeName=n0 NodeAddr=127.0.0.2 NodeHostName=n0 State=ALLOCATED' ;;\n"
            "  *) exit 1 ;;\nesac\n")
        caddy = self.home / ".corvane/bin/caddy"
        caddy.parent.mkdir(parents=True)
        caddy.write_text("#!/bin/bash\n[ \"$1\" = reload ] && exit 0\nexit 1\n")
        for f in (bin_dir / "sbatch", bin_dir / "scontrol", caddy):
            f.chmod(0o755)
        caddyfile = self.home / ".corvane/config/Caddyfile"
        caddyfile.parent.mkdir(parents=True)
        caddyfile.write_text("")
        caddyfile.chmod(0o600)
        self.port = free_port()
        env = dict(os.environ, HOME=str(self.home), CORVANE_API_TOKEN=TOKEN,
                   PATH=f"{bin_dir}:/usr/bin:/bin")
        self.proc = subprocess.Popen(
            [corvane, "start", "--host", "127.0.0.1", "--port", str(self.port),
             "--insecure-http"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
            start_new_session=True)
        deadline = time.monotonic() + 15
        while self.request("GET", "/health")[0] != 200:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("corvane start did not come up")
            time.sleep(0.1)

    def status_kb(self, field: str) -> int:
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def request(self, method: str, path: str, body: bytes = b"", timeout=5.0, source="",
                headers=""):
        """(status, body) of one request on a new connection; (0, b"") on failure."""
        head = (f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{headers}"
                f"Authorization: Bearer {TOKEN}\r\nContent-Length: {len(body)}\r\n\r\n")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                          source_address=(source, 0) if source else None) as s:
                s.sendall(head.encode() + body)
                data = b""
                # Done once the reply is whole, as an agent's client reads it, not at
                # the close that follows.
                while not reply_complete(data) and (chunk := s.recv(65536)):
                    data += chunk
        except OSError:
            return 0, b""
        if not data.startswith(b"HTTP/1.1 "):
            return 0, data
        return int(data.split(b" ", 2)[1]), data.split(b"\r\n\r\n", 1)[-1]

    def server_registration(self):
        """What the job's server node sends to register from 127.0.0.2: its stack's CA
        made (a stand-in), the (body, headers) of its POST."""
        state = json.loads((self.home / ".corvane/data/stack.json").read_text())
        (record,) = [r for r in state["stacks"] if r["name"] == "default"]
        credential = Path(record["job_credential_file"]).read_text().split("\n", 1)[0]
        ca = self.home / f".corvane/tmp/flwr/{record['stack']['job_id']}/tls/ca.crt"
        ca.parent.mkdir(parents=True, exist_ok=True)
        ca.write_text("stand-in CA\n")
        body = (b'{"ip": "127.0.0.2", "server_app_io_api_port": 1, '
                b'"fleet_api_port": 2, "control_api_port": 3}')
        return body, f"X-Corvane-Job-Credential: {credential}\r\n"

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def flood(server: Server, megabytes: int) -> None:
    before = server.status_kb("VmHWM")
    line = b"X-Flood: " + b"a" * 1000 + b"\r\n"
    piece = line * 64
    total = megabytes << 20
    sent = 0
    status = "none"
    start = time.monotonic()
    answered_at = None
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(b"GET /api/spin HTTP/1.1\r\nHost: x\r\n")
        s.setblocking(False)
        reply = b""
        while sent < total and time.monotonic() - start < 60:
            try:
                sent += s.send(piece)
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                break
            try:
                chunk = s.recv(4096)
                reply += chunk
                if chunk and answered_at is None:
                    answered_at = time.monotonic()
                if not chunk:
                    break
            except BlockingIOError:
                pass
            except OSError:
                break
        s.settimeout(5)
        try:
            while chunk := s.recv(4096):
                reply += chunk
                answered_at = answered_at or time.monotonic()
        except OSError:
            pass
        if reply.startswith(b"HTTP/1.1 "):
            status = reply.split(b" ", 2)[1].decode()
    grown = server.status_kb("VmHWM") - before
    ms = (answered_at - start) * 1000 if answered_at else -1
    print(f"RESULT kind=flood offered_mb={megabytes} sent_kb={sent >> 10} status={status} "
          f"time_to_reply_ms={ms:.1f} peak_rss_growth_kb={grown}", flush=True)


def health_latencies(server: Server, seconds: float) -> list:
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.monotonic()
        status, _ = server.request("GET", "/health", timeout=5)
        out.append((time.monotonic() - t) * 1000 if status == 200 else float("inf"))
    return out


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def slow(server: Server, count: int) -> None:
    raise_fd_limit(count + 256)
    sel = selectors.DefaultSelector()
    opened = {}
    for i in range(count):
        # A peer may hold only a few connections before it shows the token: the slow heads
        # come from many loopback addresses, as from many hosts, and /health from another.
        peer = i // SLOW_PER_PEER
        source = (f"127.1.{peer // 250}.{1 + peer % 250}", 0)
        s = socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                     source_address=source)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        s.setblocking(False)
        opened[s.fileno()] = (s, time.monotonic())
        sel.register(s, selectors.EVENT_READ)
    latencies = health_latencies(server, 5.0)
    closed_after = []
    last_trickle = time.monotonic()
    deadline = time.monotonic() + HEAD_DEADLINE + 10
    while opened and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s, t0 = opened.pop(key.fd)
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                opened[key.fd] = (s, t0)  # a reply: not what a slow head should get
                continue
            closed_after.append(time.monotonic() - t0)
            sel.unregister(s)
            s.close()
        if time.monotonic() - last_trickle >= 1.0:
            last_trickle = time.monotonic()
            for s, _ in list(opened.values()):
                try:
                    s.send(b"a")
                except OSError:
                    pass
    still_open = len(opened)
    for s, _ in opened.values():
        s.close()
    print(f"RESULT kind=slow connections={count} health_requests={len(latencies)} "
          f"health_p50_ms={pct(latencies, 0.5):.2f} health_p99_ms={pct(latencies, 0.99):.2f} "
          f"closed={len(closed_after)} still_open={still_open} "
          f"closed_after_min_s={min(closed_after, default=-1):.1f} "
          f"closed_after_max_s={max(closed_after, default=-1):.1f}", flush=True)


def polls(server: Server, count: int) -> None:
    raise_fd_limit(count + 256)
    # Where the hard limit cannot be raised (a container), hold what fits: each
    # side needs a descriptor per connection and a few of its own.
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if count + 256 > limit:
        print(f"# polls: {count} do not fit the descriptor limit {limit}; holding "
              f"{limit - 256}", flush=True)
        count = limit - 256
    status, body = server.request("POST", "/api/spin", b'{"num_nodes": 1}')
    if status != 200:
        raise SystemExit(f"spin-up failed: {status} {body!r}")
    head = (f"GET /api/flower/server HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            f"Authorization: Bearer {TOKEN}\r\n\r\n").encode()
    sel = selectors.DefaultSelector()
    conns = {}
    errors = 0
    for i in range(count):
        # The waiters are client agents on many nodes: from many loopback addresses,
        # as a peer may have only a few heads unread at once.
        peer = i // POLLS_PER_PEER
        source = (f"127.2.{peer // 250}.{1 + peer % 250}", 0)
        try:
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10,
                                         source_address=source)
            s.sendall(head)
        except OSError:
            errors += 1
            continue
        s.setblocking(False)
        conns[s.fileno()] = [s, b""]
        sel.register(s, selectors.EVENT_READ)
    time.sleep(1)
    held_rss = server.status_kb("VmRSS")
    early = sum(1 for key, _ in sel.select(timeout=0))
    sel.close()
    ep = select.epoll()
    for fd in conns:
        ep.register(fd, select.EPOLLIN | select.EPOLLONESHOT)
    latencies = health_latencies(server, 2.0)
    body, headers = server.server_registration()
    # As the server agent does while its SuperLink boots: the route first.
    route_status, _ = server.request("POST", "/api/flower/route", body, timeout=30,
                                     source="127.0.0.2", headers=headers)
    start = time.monotonic()
    status, _ = server.request("POST", "/api/flower/server", body, timeout=30,
                               source="127.0.0.2", headers=headers)
    registered_ms = (time.monotonic() - start) * 1000
    # A poll is answered once its reply is whole, as the registration's: the close that
    # follows is not waited for. One-shot epoll, so each connection costs the reader one
    # read, not a read and a second for the end of stream: the reader shares the cores.
    answered = 0
    done_at = start
    deadline = time.monotonic() + 60
    pending = dict(conns)
    while pending and time.monotonic() < deadline:
        for fd, _ in ep.poll(0.5, 1024):
            entry = pending[fd]
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            entry[1] += chunk
            if chunk and not reply_complete(entry[1]):
                ep.modify(fd, select.EPOLLIN | select.EPOLLONESHOT)
                continue
            del pending[fd]
            done_at = time.monotonic()
            if entry[1].startswith(b"HTTP/1.1 200 ") and reply_complete(entry[1]):
                answered += 1
            else:
                errors += 1
    ep.close()
    errors += len(pending)
    for s, _ in conns.values():
        s.close()
    all_ms = (done_at - start) * 1000
    print(f"RESULT kind=polls held={count} answered={answered} errors={errors} early={early} "
          f"route_status={route_status} register_status={status} register_ms={registered_ms:.1f} all_answered_ms={all_ms:.1f} "
          f"health_p99_ms={pct(latencies, 0.99):.2f} held_rss_kb={held_rss} "
          f"peak_rss_kb={server.status_kb('VmHWM')}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corvane")
    ap.add_argument("--flood-mb", type=int, default=62)
    ap.add_argument("--slow", type=int, default=1000)
    ap.add_argument("--polls", type=int, default=20000)
    ap.add_argument("--only", choices=["flood", "slow", "polls"])
    args = ap.parse_args()
    # The server inherits the limit: held connections are descriptors.
    raise_fd_limit(max(args.slow, args.polls) + 1024)
    runs = {"flood": lambda s: flood(s, args.flood_mb), "slow": lambda s: slow(s, args.slow),
            "polls": lambda s: polls(s, args.polls)}
    for name, run in runs.items():
        if args.only and name != args.only:
            continue
        with tempfile.TemporaryDirectory(prefix="corvane-limits.") as work:
            server = Server(args.corvane, Path(work))
            try:
                run(server)
            finally:
                server.stop()


if __name__ == "__main__":
    main()
