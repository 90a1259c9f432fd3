"""Fixtures for black-box tests of a real `corvane start` on the local SLURM cluster."""
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import json

import pytest
import requests
from requests.adapters import HTTPAdapter

ROOT = Path(__file__).resolve().parents[2]
CLUSTER = ROOT / "scripts" / "slurm-cluster.sh"
HEAD_IP = os.environ.get("CORVANE_TEST_HEAD_IP", "10.213.0.1")
TOKEN = "integration-test-token-0123456789abcdef"


def corvane_binary() -> Path:
    return Path(os.environ.get("CORVANE_BINARY", ROOT / "build" / "corvane"))


def free_port(host: str) -> int:
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def write_exe(path: Path, text: str):
    """An executable file (a stand-in program) at `path`, its directory made when missing."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


def cluster_nodes() -> int:
    """Number of idle-or-allocated nodes of the local cluster; 0 when it is down."""
    if subprocess.run([str(CLUSTER), "status"], capture_output=True).returncode != 0:
        return 0
    out = subprocess.run(["sinfo", "-h", "-N", "-o", "%N"], capture_output=True, text=True)
    return len(set(out.stdout.split()))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Under CI=true a missing prerequisite fails the test instead of skipping it."""
    outcome = yield
    report = outcome.get_result()
    if os.environ.get("CI") == "true" and report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = f"missing prerequisite under CI=true: {report.longrepr}"
    if report.when == "call":
        item.call_failed = report.failed


@pytest.fixture(scope="session")
def cluster():
    n = cluster_nodes()
    if n == 0:
        pytest.skip("local SLURM cluster is not up (scripts/slurm-cluster.sh up)")
    return n


def wait_for(predicate, timeout, interval=0.2, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Server:
    """A `corvane start` process with its own HOME."""

    def __init__(self, home: Path, host: str, env_extra=None, insecure_http=False,
                 proxy_port=9093, proxy_host=None, extra_args=(), port=None):
        self.home = home
        self.host = host
        # A restarted server takes its predecessor's port: the job's agents know only that one.
        self.port = port or free_port(host)
        scheme = "http" if insecure_http else "https"
        # A wildcard is no name a certificate holds: this host by its loopback address.
        dial = "127.0.0.1" if host in ("0.0.0.0", "::") else host
        self.url = f"{scheme}://{dial}:{self.port}"
        # The login node's CA, which `start` makes: the only one trusted.
        self.ca = home / ".corvane" / "config" / "tls" / "ca.crt"
        self.log = home / "corvane-start.log"
        env = dict(os.environ, HOME=str(home), CORVANE_API_TOKEN=TOKEN, USER="root")
        env.update(env_extra or {})
        self.env = env
        args = [str(corvane_binary()), "start", "--host", host, "--port", str(self.port),
                "--proxy-port", str(proxy_port)]
        if proxy_host:
            args += ["--proxy-host", proxy_host]
        if insecure_http:
            args.append("--insecure-http")
        args += list(extra_args)
        self.proc = subprocess.Popen(args, stdout=self.log.open("w"), stderr=subprocess.STDOUT,
                                     env=env, start_new_session=True)
        wait_for(self._healthy, 15, what="corvane start")

    def verify(self):
        return str(self.ca) if self.url.startswith("https:") else True

    def _healthy(self):
        try:
            return requests.get(self.url + "/health", timeout=1,
                                verify=self.verify()).status_code == 200
        except (requests.RequestException, OSError):
            return False

    def request(self, method, path, **kw):
        headers = kw.pop("headers", {})
        headers.setdefault("Authorization", f"Bearer {TOKEN}")
        timeout = kw.pop("timeout", 30)
        kw.setdefault("verify", self.verify())
        return requests.request(method, self.url + path, headers=headers, timeout=timeout, **kw)

    def output(self) -> str:
        return self.log.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def my_jobs(home: Path):
    """IDs of queued or running jobs whose script lives under this HOME."""
    out = subprocess.run(["squeue", "-h", "-o", "%i %o"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if str(home) in line]


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    (h / ".corvane" / "bin").mkdir(parents=True)
    yield h
    for job in my_jobs(h):
        subprocess.run(["scancel", job])


@pytest.fixture
def server_factory(home, request):
    servers = []

    def make(**kw):
        s = Server(home, kw.pop("host", HEAD_IP), **kw)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()
    # A failed test's servers say what they saw: their homes go with the test.
    if getattr(request.node, "call_failed", False):
        for s in servers:
            print(f"\n--- control server output (exit {s.proc.returncode}) ---")
            print(s.output()[-6000:])


def install_real_agent(home: Path):
    """The built binary where the job script runs it from."""
    dst = home / ".corvane" / "bin" / "corvane"
    shutil.copy2(corvane_binary(), dst)
    return dst


def job_state(job_id: str) -> str:
    out = subprocess.run(["scontrol", "show", "job", job_id], capture_output=True, text=True)
    for field in out.stdout.split():
        if field.startswith("JobState="):
            return field.split("=", 1)[1]
    return ""


def in_queue(job_id: str) -> bool:
    out = subprocess.run(["squeue", "-h", "-j", job_id, "-o", "%T"], capture_output=True,
                         text=True).stdout.strip()
    return out in ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING")


# A stand-in Flower executable. Like the real daemons, flower-superlink and
# flower-supernode listen on their --host and --port (the agents register
# only once that port accepts); flower-superexec just runs, and flwr (which
# registers SuperNode keys) succeeds at once. Each records its name, host,
# arguments, PATH head and FLWR_HOME in $HOME/flower/.
STAND_IN_FLOWER = r"""#!/bin/bash
mkdir -p "$HOME/flower"
{
  echo "name=$(basename "$0")"
  echo "host=$(hostname)"
  echo "args=$*"
  echo "path_first=${PATH%%:*}"
  echo "flwr_home=$FLWR_HOME"
} > "$HOME/flower/$(basename "$0")-$(hostname)-$$"
[[ $(basename "$0") == flwr ]] && exit 0
host= port= cert= key=
while (($#)); do
  case $1 in
    --host) host=$2; shift ;; --port) port=$2; shift ;;
    --ssl-certfile) cert=$2; shift ;; --ssl-keyfile) key=$2; shift ;;
  esac
  shift
done
[[ -z $port ]] && exec sleep 3600
[[ $(basename "$0") == flower-superlink ]] || cert=
# The SuperLink answers the Control API's register-node over TLS, as Flower
# does (protobuf over HTTPS), and keeps each key it is given in ~/flower-keys.
exec python3 -c '
import json, os, socket, ssl, sys, time, uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
host, port, cert, key = sys.argv[1:5]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, int(port)))
s.listen(16)
if not cert:
    time.sleep(3600)
    sys.exit(0)

class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/v1/control/register-node" or body[:1] != b"\x0a":
            self.send_error(404)
            return
        n, i, shift = 0, 1, 0
        while True:
            b = body[i]
            i += 1
            n |= (b & 127) << shift
            shift += 7
            if b < 128:
                break
        keys = os.path.expanduser("~/flower-keys")
        os.makedirs(keys, exist_ok=True)
        with open(os.path.join(keys, uuid.uuid4().hex + ".json"), "w") as f:
            json.dump({"pem": body[i:i + n].decode(),
                       "content_type": self.headers.get("Content-Type", ""),
                       "authorization": self.headers.get("Authorization", "")}, f)
        reply = bytes([8, 1 + len(os.listdir(keys))])
        self.send_response(200)
        self.send_header("Content-Type", "application/protobuf")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server = ThreadingHTTPServer((host, int(port)), Handler, bind_and_activate=False)
server.socket.close()
server.socket = ctx.wrap_socket(s, server_side=True)
server.serve_forever()
' "$host" "$port" "$cert" "$key"
"""


def registered_keys(home: Path):
    """What the stand-in SuperLink was asked to register: one record per key."""
    d = home / "flower-keys"
    return [json.loads(f.read_text()) for f in sorted(d.iterdir())] if d.exists() else []


def install_stand_in_flower(home: Path, names=("flower-superlink", "flower-supernode",
                                              "flower-superexec", "flwr")):
    bindir = home / ".corvane" / "venv" / "flowerai-env" / "bin"
    bindir.mkdir(parents=True, exist_ok=True)
    for name in names:
        p = bindir / name
        p.write_text(STAND_IN_FLOWER)
        p.chmod(0o755)
    return bindir


def install_caddy(home: Path):
    """Debian's Caddy where the agents and `corvane start` look for the one init builds."""
    if not Path("/usr/bin/caddy").exists():
        pytest.skip("no /usr/bin/caddy")
    dst = home / ".corvane" / "bin" / "caddy"
    dst.parent.mkdir(parents=True, exist_ok=True)
    dst.symlink_to("/usr/bin/caddy")
    return dst


def flower_records(home: Path):
    d = home / "flower"
    if not d.exists():
        return []
    return [dict(line.split("=", 1) for line in f.read_text().splitlines())
            for f in sorted(d.iterdir())]


# ---------------------------------------------------------------------------------------------
# Registering as a job's node does: with the job's credential, from the node's own address.

CREDENTIAL_HEADER = "X-Corvane-Job-Credential"


def job_credential_file(home: Path, stack: str = "default") -> str:
    """The file of a live stack's registration credential, as its state file names it."""
    state = json.loads((home / ".corvane" / "data" / "stack.json").read_text())
    for record in state.get("stacks", []):
        if record.get("name") == stack and record.get("job_credential_file"):
            return record["job_credential_file"]
    raise KeyError(stack)


def job_credential(home: Path, stack: str = "default") -> str:
    """A live stack's registration credential, from the file its state file names."""
    try:
        return Path(job_credential_file(home, stack)).read_text().split("\n", 1)[0]
    except (OSError, ValueError, KeyError):
        return ""  # no stack, or it ended meanwhile


class _SourceAdapter(HTTPAdapter):
    def __init__(self, source: str):
        self.source = source
        super().__init__()

    def init_poolmanager(self, *args, **kw):
        kw["source_address"] = (self.source, 0)
        super().init_poolmanager(*args, **kw)


def node_session(source: str) -> requests.Session:
    """A session whose connections come from `source` (a loopback address stands for a node)."""
    session = requests.Session()
    session.mount("http://", _SourceAdapter(source))
    session.mount("https://", _SourceAdapter(source))
    return session


def stand_in_scontrol(node_addrs) -> str:
    """scontrol's body: every job RUNNING on nodes at `node_addrs`; `extra` on job lines."""
    nodes = "".join(f"echo 'NodeName=n{i} NodeAddr={a} NodeHostName=n{i}'\n"
                    for i, a in enumerate(node_addrs))
    return ('if [ "$1 $2" = "show node" ]; then\n' + nodes + "exit 0\nfi\n"
            'echo "JobId=${4:-$3} JobState=RUNNING NodeList=n[0-9] <&>"\n')


def install_stand_in_proxy(home: Path):
    """A Caddy that takes every route: its reload always succeeds."""
    caddy = home / ".corvane" / "bin" / "caddy"
    caddy.parent.mkdir(parents=True, exist_ok=True)
    caddy.write_text('#!/bin/sh\n[ "$1" = reload ] && exit 0\nexit 1\n')
    caddy.chmod(0o755)
    caddyfile = home / ".corvane" / "config" / "Caddyfile"
    if not caddyfile.exists():
        caddyfile.parent.mkdir(parents=True, exist_ok=True)
        caddyfile.write_text("")
        caddyfile.chmod(0o600)


def write_stand_in_stack_ca(home: Path, job_id: str):
    """The CA the job's server agent makes, as a placeholder."""
    tls = home / ".corvane" / "tmp" / "flwr" / job_id / "tls"
    tls.mkdir(parents=True, exist_ok=True)
    (tls / "ca.crt").write_text("stand-in CA\n")


def start_stand_in_front(home: Path, tmp: Path, job_ids, ip: str):
    """A SuperLink's front as a client agent meets it: TLS with a certificate for `ip` of a
    stack CA (written where the agents of `job_ids` look for it), answering register-node as
    the stand-in SuperLink does. Returns (port, process)."""
    tls = tmp / "front-tls"
    tls.mkdir(parents=True, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-384", "-nodes", "-keyout", str(tls / "ca.key"),
                    "-out", str(tls / "ca.crt"), "-days", "1", "-subj", "/CN=stand-in stack CA"],
                   check=True, capture_output=True)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384",
                    "-nodes", "-keyout", str(tls / "server.key"), "-out", str(tls / "server.csr"),
                    "-subj", "/CN=front"], check=True, capture_output=True)
    (tls / "ext").write_text(f"subjectAltName = IP:{ip}\n")
    subprocess.run(["openssl", "x509", "-req", "-in", str(tls / "server.csr"), "-CA",
                    str(tls / "ca.crt"), "-CAkey", str(tls / "ca.key"), "-CAcreateserial",
                    "-days", "1", "-extfile", str(tls / "ext"), "-out", str(tls / "server.crt")],
                   check=True, capture_output=True)
    for job in job_ids:
        write_stand_in_stack_ca(home, job)
        shutil.copy(tls / "ca.crt", home / ".corvane" / "tmp" / "flwr" / job / "tls" / "ca.crt")
    link = tmp / "front-bin" / "flower-superlink"
    link.parent.mkdir(parents=True, exist_ok=True)
    link.write_text(STAND_IN_FLOWER)
    link.chmod(0o755)
    port = free_port(ip)
    proc = subprocess.Popen([str(link), "--ssl-certfile", str(tls / "server.crt"),
                             "--ssl-keyfile", str(tls / "server.key"), "--host", ip,
                             "--port", str(port)], env=dict(os.environ, HOME=str(home)),
                            start_new_session=True)
    return port, proc


def register(url: str, token: str, home: Path, role: str, body: dict, source: str,
             timeout=30) -> requests.Response:
    """POST /api/flower/<role> as the agent on `source` sends it."""
    headers = {"Authorization": f"Bearer {token}", CREDENTIAL_HEADER: job_credential(home)}
    # Over https, the login node's CA alone, as the agents trust it.
    verify = str(home / ".corvane" / "config" / "tls" / "ca.crt") if url.startswith("https:") else True
    with node_session(source) as session:
        return session.post(f"{url}/api/flower/{role}", json=body, headers=headers,
                            timeout=timeout, verify=verify)


def flower_pid(home: Path, daemon: str, host: str) -> int:
    """A stand-in Flower process records itself in a file named after it, its host and its PID
    (it execs, so the PID stays)."""
    (rec,) = (home / "flower").glob(f"{daemon}-{host}-*")
    return int(rec.name.rsplit("-", 1)[1])


def agent_pids(home: Path, host: str, kind: str = "flowerclient"):
    """The agents of `kind` running on `host` (srun's own processes name the agent too, but run
    on the batch host)."""
    out = subprocess.run(["pgrep", "-f", f"{home}/.corvane/bin/corvane {kind}"],
                         capture_output=True, text=True).stdout.split()
    pids = []
    for pid in out:
        try:
            env = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if f"SLURMD_NODENAME={host}".encode() in env:
            pids.append(int(pid))
    return pids


def say_hello(bindir: Path):
    """Each stand-in Flower process says one line first, as Flower logs its start."""
    for exe in bindir.iterdir():
        text = exe.read_text()
        exe.write_text(text.replace("#!/bin/bash\n",
                                    '#!/bin/bash\necho "stand-in $(basename "$0") on $(hostname) is up"\n', 1))


def record_fault_time(name, what, seconds):
    """How long a fault took to show, printed and, for bench/faults.sh, appended as a JSON line
    to $CORVANE_FAULT_TIMES when set."""
    print(f"FAULT-TIME {name}: {what} after {seconds:.2f}s")
    if path := os.environ.get("CORVANE_FAULT_TIMES"):
        with open(path, "a") as f:
            f.write(json.dumps({"fault": name, "what": what, "seconds": round(seconds, 3)}) + "\n")


def flwr_venv() -> Path:
    """The venv whose `flwr` CORVANE_FLWR names: the Flower the stacks run."""
    flwr = os.environ.get("CORVANE_FLWR", "")
    if not flwr or not os.access(flwr, os.X_OK):
        pytest.skip("no flwr (set CORVANE_FLWR to a venv's flwr)")
    return Path(flwr).parent.parent


class RealFlower:
    """A home that runs real stacks: the built agent, the test Caddy and the venv's Flower,
    and the environment a user's `corvane` and `flwr` calls get there."""

    def __init__(self, home: Path, tmp_path: Path):
        self.venv = flwr_venv()
        self.flwr = str(self.venv / "bin" / "flwr")
        install_real_agent(home)
        install_caddy(home)
        (home / ".corvane" / "venv").mkdir(parents=True)
        (home / ".corvane" / "venv" / "flowerai-env").symlink_to(self.venv)
        self.cwd = tmp_path
        self.env = None

    def serve(self, server):
        """Calls go to `server` from now on; returns it."""
        self.env = dict(server.env, FLWR_HOME=str(self.cwd / "flwr-home"),
                        FLWR_TELEMETRY_ENABLED="0", FLWR_DISABLE_UPDATE_CHECK="1")
        return server

    def corvane(self, *args, check=True, timeout=120):
        return subprocess.run([str(corvane_binary()), *args], env=self.env, capture_output=True,
                              text=True, timeout=timeout, check=check)

    def flwr_cmd(self, *args, timeout=300):
        return subprocess.run([self.flwr, *args], env=self.env, cwd=self.cwd,
                              capture_output=True, text=True, timeout=timeout)

