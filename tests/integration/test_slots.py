"""The owner keeps a way in when strangers fill the server's TCP slots: the private socket has
connections of its own, and one peer can hold only a few connections before it shows the token.

`corvane start` runs with a small descriptor limit (200), which lowers its connection cap to 136:
72 for TCP, the rest kept for api.sock. Needs no SLURM cluster."""
import os
import resource
import socket
import ssl
import subprocess
import time

from conftest import TOKEN, corvane_binary, free_port, wait_for

PER_PEER = 64  # kMaxStrangersPerPeer
TCP_SLOTS = 200 - 64 - 64  # descriptors - kept for files - kReservedUnixConnections


def small_fd_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (200, 200))


def health_keepalive(port, ctx, source):
    """A tokenless TLS connection that asked for /health and stays open."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    conn = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    conn.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert conn.recv(4096).startswith(b"HTTP/1.1 200")
    return conn


def refused(port, source):
    """True when the server closes a new connection at once."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    s.settimeout(1)
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False
    finally:
        s.close()


def unix_request(path):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(str(path))
    s.sendall(f"GET /api/spin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\r\n"
              "Connection: close\r\n\r\n".encode())
    reply = b""
    while chunk := s.recv(4096):
        reply += chunk
    s.close()
    return reply


def test_strangers_at_the_tcp_cap_leave_the_socket_to_the_owner(tmp_path):
    home = tmp_path / "home"
    (home / ".corvane" / "bin").mkdir(parents=True)
    port = free_port("127.0.0.1")
    env = dict(os.environ, HOME=str(home), CORVANE_API_TOKEN=TOKEN, USER="root")
    log = tmp_path / "start.log"
    proc = subprocess.Popen([str(corvane_binary()), "start", "--host", "127.0.0.1", "--port",
                             str(port)], stdout=log.open("w"), stderr=subprocess.STDOUT, env=env,
                            preexec_fn=small_fd_limit, start_new_session=True)
    held = []
    try:
        sock = home / ".corvane" / "run" / "api.sock"
        ca = home / ".corvane" / "config" / "tls" / "ca.crt"
        wait_for(lambda: sock.exists() and ca.exists(), 15, what="corvane start")
        ctx = ssl.create_default_context(cafile=str(ca))
        # One peer gets its share of tokenless connections, no more.
        for _ in range(PER_PEER):
            held.append(health_keepalive(port, ctx, "127.0.0.1"))
        assert refused(port, "127.0.0.1"), "a peer's strangers are capped"
        # Another peer fills what TCP has left.
        for _ in range(TCP_SLOTS - PER_PEER):
            held.append(health_keepalive(port, ctx, "127.0.0.2"))
        assert refused(port, "127.0.0.3"), "TCP is full"
        # The owner's socket still answers, with the server's own reply.
        start = time.monotonic()
        reply = unix_request(sock)
        assert b"No Flower stack is currently running" in reply, reply
        assert time.monotonic() - start < 2
    finally:
        for c in held:
            c.close()
        proc.terminate()
        proc.wait(10)
