"""Nobody but the owner's server hears a credential: another listener on the address where the
control server or the login proxy should be (the owner's server is down, Caddy crashed, or
someone was faster) gets no token and no proxy password from the client commands, the node
agents or `flwr` with the configuration `corvane connect` wrote. Each refuses before it sends
anything of value: over TLS the squatter cannot prove himself with the login node's CA, and
plain HTTP to a TCP address is refused outright.

Needs no SLURM cluster: the squatter is a local listener that records what it received."""
import glob
import os
import socket
import ssl
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import TOKEN, Server, corvane_binary, free_port, wait_for

SECRET = "5e" * 32  # the proxy password the squatter must never see


class Squatter:
    """A listener on 127.0.0.1 that keeps every byte each connection sent: plain, or TLS with
    a certificate for 127.0.0.1 from a CA of its own (a good certificate, just not the owner's)."""

    def __init__(self, tmp: Path, tls: bool):
        self.received = []
        self.connections = 0
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.ctx = None
        if tls:
            key, cert = tmp / "squatter.key", tmp / "squatter.crt"
            subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", str(key),
                 "-out", str(cert)], check=True, capture_output=True)
            self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.ctx.load_cert_chain(cert, key)
            self.ctx.set_alpn_protocols(["h2", "http/1.1"])
        self.stopping = False
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            threading.Thread(target=self._record, args=(conn,), daemon=True).start()

    def _record(self, conn):
        conn.settimeout(3)
        try:
            if self.ctx is not None:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                self.received.append(data)
                # Answer like an HTTP server would, so a client has no reason to stop early.
                if b"\r\n\r\n" in data:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def heard(self) -> bytes:
        return b"".join(self.received)

    def close(self):
        self.stopping = True
        self.sock.close()


@pytest.fixture(scope="module")
def owner_home(tmp_path_factory):
    """A home whose `corvane start` made the login node's CA, then stopped."""
    home = tmp_path_factory.mktemp("pinning") / "home"
    (home / ".corvane" / "bin").mkdir(parents=True)
    server = Server(home, "127.0.0.1")
    server.stop()
    secret = home / ".corvane" / "config" / "proxy_secret"
    secret.write_text(SECRET + "\n")
    secret.chmod(0o600)
    assert (home / ".corvane" / "config" / "tls" / "ca.crt").exists()
    return home


def client_env(home: Path, **extra):
    env = dict(os.environ, HOME=str(home), CORVANE_API_TOKEN=TOKEN)
    for key in ("CORVANE_SERVER", "CORVANE_ALLOW_HTTP", "CORVANE_API_CA"):
        env.pop(key, None)
    env.update(extra)
    return env


def run_cli(home: Path, url: str, **extra):
    return subprocess.run([str(corvane_binary()), "status", "--server", url],
                          env=client_env(home, **extra), capture_output=True, text=True,
                          timeout=30)


CREDENTIAL = "c7" * 32  # the job's registration credential, which no squatter may see either


def run_agent(home: Path, url: str, **extra):
    """An agent waiting for its server node, for 3 s: it asks again every second."""
    credential = home / ".corvane" / "tmp" / "jobs" / "pinning" / "credential"
    credential.parent.mkdir(parents=True, exist_ok=True, mode=0o700)
    credential.write_text(CREDENTIAL + "\n")
    credential.chmod(0o600)
    env = client_env(home, CORVANE_API_SERVER=url, CORVANE_JOB_CREDENTIAL_FILE=str(credential),
                     FLOWER_CLIENT_APP_IO_API_PORT=str(free_port("127.0.0.1")), **extra)
    proc = subprocess.Popen([str(corvane_binary()), "flowerclient"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=3)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return proc.returncode, out


# (who, squatter speaks TLS, the URL scheme the client was given)
ROWS = [
    ("cli", True, "https"),
    ("cli", False, "https"),
    ("cli", True, "bare"),  # host:port means https
    ("cli", False, "http"),
    ("agent", True, "https"),
    ("agent", False, "https"),
    ("agent", False, "http"),
]


@pytest.mark.parametrize("who,tls,scheme", ROWS,
                         ids=[f"{w}-{'tls' if t else 'plain'}-squatter-{s}" for w, t, s in ROWS])
def test_no_client_sends_the_token_to_a_squatter(owner_home, tmp_path, who, tls, scheme):
    squatter = Squatter(tmp_path, tls)
    try:
        url = (f"127.0.0.1:{squatter.port}" if scheme == "bare"
               else f"{scheme}://127.0.0.1:{squatter.port}")
        if who == "cli":
            done = run_cli(owner_home, url)
            assert done.returncode == 1, done.stdout + done.stderr
            output = done.stdout + done.stderr
        else:
            _, output = run_agent(owner_home, url)
        heard = squatter.heard()
        assert b"Authorization" not in heard and TOKEN.encode() not in heard, heard[:200]
        assert CREDENTIAL.encode() not in heard
        if scheme == "http":
            # Refused before connecting at all, with the reason.
            assert squatter.connections == 0
            assert "plain HTTP" in output
        elif who == "cli":
            assert "did not prove itself" in output, output
        else:
            # It tried (and keeps trying) the squatter, and got nowhere.
            assert squatter.connections > 0, output
    finally:
        squatter.close()


def test_plain_http_only_when_asked_for(owner_home, tmp_path):
    """The control: with CORVANE_ALLOW_HTTP=1 (a server in --insecure-http mode) the agent does
    talk to a plain listener, which then hears the token. So the squatter would have heard it."""
    squatter = Squatter(tmp_path, tls=False)
    try:
        run_agent(owner_home, f"http://127.0.0.1:{squatter.port}", CORVANE_ALLOW_HTTP="1")
        assert f"Bearer {TOKEN}".encode() in squatter.heard()
    finally:
        squatter.close()


def test_clients_reach_the_owners_server_over_tls(owner_home):
    server = Server(owner_home, "127.0.0.1")
    try:
        done = run_cli(owner_home, server.url)
        # No stack: the server's own 404, which only the real server could answer.
        assert "No Flower stack is currently running" in done.stderr, done.stderr
        assert done.returncode == 1
        # Plain HTTP to the TLS port gets nowhere.
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            s.settimeout(5)
            try:
                reply = s.recv(100)
            except OSError:
                reply = b""
            assert not reply.startswith(b"HTTP/1.1 200")
    finally:
        server.stop()


def find_flwr():
    candidates = [os.environ.get("CORVANE_FLWR", "")]
    candidates += sorted(glob.glob("/tmp/corvane-real-init.*/home/.corvane/venv/flowerai-env/bin/flwr"))
    for c in candidates:
        if c and os.access(c, os.X_OK):
            return c
    return None


@pytest.mark.parametrize("tls", [True, False], ids=["tls-squatter", "plain-squatter"])
def test_flwr_with_the_connect_config_refuses_a_squatter(owner_home, tmp_path, tls):
    flwr = find_flwr()
    if flwr is None:
        pytest.skip("no flwr (set CORVANE_FLWR to a venv's flwr)")
    squatter = Squatter(tmp_path, tls)
    flwr_home = tmp_path / "flwr-home"
    # The venv `init` makes, whose Flower stores the proxy's credentials for `connect`.
    venv = owner_home / ".corvane" / "venv" / "flowerai-env"
    if not venv.exists():
        venv.parent.mkdir(parents=True, exist_ok=True)
        venv.symlink_to(Path(flwr).parent.parent)
    try:
        env = client_env(owner_home, FLWR_HOME=str(flwr_home), FLWR_TELEMETRY_ENABLED="0",
                         FLWR_DISABLE_UPDATE_CHECK="1")
        subprocess.run([str(corvane_binary()), "connect", "--port", str(squatter.port)],
                       env=env, check=True, capture_output=True, timeout=30)
        config = (flwr_home / "config.toml").read_text()
        assert "insecure" not in config
        assert "root-certificates" in config
        subprocess.run([flwr, "ls", "corvane"], env=env, capture_output=True, timeout=120,
                       cwd=tmp_path)
        time.sleep(0.5)
        heard = squatter.heard()
        assert b"Authorization" not in heard and SECRET.encode() not in heard, heard[:200]
        assert wait_for(lambda: squatter.connections > 0, 5, what="flwr to try the squatter")
    finally:
        squatter.close()


def test_start_fails_when_another_user_holds_the_proxy_port(tmp_path):
    """`start` says so instead of reporting a proxy that is someone else's."""
    if not Path("/usr/bin/caddy").exists():
        pytest.skip("no /usr/bin/caddy")
    if os.geteuid() != 0:
        pytest.skip("needs root to listen as another user")
    home = tmp_path / "home"
    (home / ".corvane" / "bin").mkdir(parents=True)
    (home / ".corvane" / "bin" / "caddy").symlink_to("/usr/bin/caddy")
    port = free_port("127.0.0.1")
    squatter = subprocess.Popen(
        ["runuser", "-u", "nobody", "--", "python3", "-c",
         "import socket,time; s=socket.create_server(('127.0.0.1', %d)); time.sleep(60)" % port])
    try:
        wait_for(lambda: subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                                        text=True).stdout.strip(), 10, what="the squatter")
        done = subprocess.run(
            [str(corvane_binary()), "start", "--host", "127.0.0.1",
             "--port", str(free_port("127.0.0.1")), "--proxy-port", str(port)],
            env=client_env(home, USER="root"), capture_output=True, text=True, timeout=60)
        assert done.returncode == 1, done.stdout + done.stderr
        assert "The Control API proxy is not yours" in done.stderr, done.stderr
        assert f"port {port} is held by another user (uid 65534)" in done.stderr
        assert "Caddy reverse proxy started" not in done.stdout
    finally:
        squatter.kill()
        subprocess.run(["pkill", "-f", f"{home}/.corvane/bin/caddy"])
