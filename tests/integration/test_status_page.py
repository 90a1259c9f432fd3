"""The status page in a real browser: token once, the stack as it changes, spin and down."""
import base64
import hashlib
import os
import shutil
import subprocess
from pathlib import Path

import pytest
import requests

from browser import Browser
from conftest import TOKEN, in_queue, install_stand_in_proxy, wait_for

# Each node registers from where it runs, as the real agents do, with the job's credential
# read from a pipe; the proxy behind the server is a stand-in that takes every route. The
# client node writes a line to its node log, and once $HOME/fail-now exists reports that its
# Flower process exited with status 3.
REGISTERING_AGENT = r"""#!/bin/bash
ip=$(hostname -I | awk '{print $1}') host=$(hostname)
post() {
  curl -s -o /dev/null --cacert "$HOME/.corvane/config/tls/ca.crt" -X POST -H "Authorization: Bearer $CORVANE_API_TOKEN" \
    -H @<(printf 'X-Corvane-Job-Credential: %s\n' "$(head -n 1 "$CORVANE_JOB_CREDENTIAL_FILE")") \
    -d "$2" "$CORVANE_API_SERVER/api/flower/$1"
}
if [ "$1" = flowerserver ]; then
  post server "{\"ip\":\"$ip\",\"hostname\":\"$host\",\"server_app_io_api_port\":9093,\"fleet_api_port\":9093,\"control_api_port\":9093}"
  exec sleep 3600
fi
post client "{\"ip\":\"$ip\",\"hostname\":\"$host\"}"
logs=$HOME/.corvane/logs/flower-stack-$SLURM_JOB_ID
mkdir -p "$logs" && echo "stand-in client on $host" >> "$logs/$host.log"
while [ ! -e "$HOME/fail-now" ]; do sleep 0.2; done
post heartbeat "{\"role\":\"client\",\"ip\":\"$ip\",\"hostname\":\"$host\",\"state\":\"exited\",\"exit_code\":3,\"last_lines\":[\"stand-in client on $host\"]}"
exec sleep 3600
"""
# The venv's Python as the server's reader of Flower runs runs it: a stand-in that lists a
# failed run whose words are markup, and a finished one.
RUNS_HELPER = r"""#!/bin/bash
read -r connection
echo '{"ready": true, "flwr": "1.42.0"}'
while read -r word; do
  echo '{"now": "2025-11-15T11:32:40Z", "runs": [
    {"run_id": "18446744073709551615", "fab_id": "e2e/<b>app</b>", "fab_version": "1.0.0",
     "status": "finished:failed", "details": "Traceback:\n<img src=x onerror=alert(1)>",
     "elapsed_seconds": 65},
    {"run_id": "12", "fab_id": "e2e/e2e-linreg", "fab_version": "1.0.0",
     "status": "finished:completed", "elapsed_seconds": 3725}]}' | tr -d '\n'
  echo
done
"""
# The server node sends no heartbeats: it must not be lost while the test runs.
FAST_WATCH = {"CORVANE_JOB_POLL_MS": "300", "CORVANE_TEST_PLAIN_ROUTES": "1",
              "CORVANE_NODE_LOST_MS": "600000", "CORVANE_FLOWER_RUNS_POLL_MS": "300"}
SHOTS = Path(os.environ.get("CORVANE_PAGE_SHOTS", "/tmp"))


def spki_pin(cert: Path) -> str:
    """The base64 SHA-256 of a certificate's public key, as Chromium pins it."""
    pub = subprocess.run(["openssl", "x509", "-pubkey", "-noout", "-in", str(cert)],
                         capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub,
                         capture_output=True, check=True).stdout
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


def text(b, element_id):
    return b.eval(f"document.getElementById({element_id!r}).textContent")


def visible(b, element_id):
    return b.eval(f"!document.getElementById({element_id!r}).classList.contains('hidden')")


def test_the_page_shows_the_stack_and_drives_it(cluster, home, server_factory):
    if not shutil.which("promtool"):
        pytest.skip("no promtool (Debian's prometheus package)")
    agent = home / ".corvane" / "bin" / "corvane"
    agent.write_text(REGISTERING_AGENT)
    agent.chmod(0o755)
    install_stand_in_proxy(home)
    python = home / ".corvane" / "venv" / "flowerai-env" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(RUNS_HELPER)
    python.chmod(0o755)
    # What the helper is handed to pass the login proxy with (the stand-in proxy makes none).
    secret = home / ".corvane" / "config" / "proxy_secret"
    secret.write_text("0123456789abcdef\n")
    secret.chmod(0o600)
    server = server_factory(env_extra=FAST_WATCH)
    # The page itself: no token needed, no data in it, and nothing else may load or frame it.
    page = requests.get(server.url + "/", timeout=5, verify=server.verify())
    assert page.status_code == 200
    assert page.headers["Content-Type"] == "text/html; charset=utf-8"
    csp = page.headers["Content-Security-Policy"]
    assert "default-src 'none'" in csp and "frame-ancestors 'none'" in csp
    assert TOKEN not in page.text

    # The browser trusts the server's own certificate, as a user who accepted it once would.
    b = Browser([f"--ignore-certificate-errors-spki-list="
                 f"{spki_pin(home / '.corvane' / 'config' / 'tls' / 'login.crt')}"])
    try:
        drive_the_page(b, server)
    finally:
        b.close()


def drive_the_page(b, server):
    b.goto(server.url + "/")
    assert visible(b, "login") and text(b, "overall") == "locked"
    b.screenshot(SHOTS / "corvane-page-login.png")

    # A wrong token is refused and forgotten; the right one opens the page.
    for token, expect in [("not-the-token", "The token was refused."), (TOKEN, "")]:
        b.eval(f"document.getElementById('token').value = {token!r}")
        b.eval("document.getElementById('login-form').requestSubmit()")
        if expect:
            b.wait_for(f"document.getElementById('error').textContent === {expect!r}", 10)
            assert b.eval("sessionStorage.length") == 0
    b.wait_for("document.getElementById('overall').textContent === 'none'", 10, "no stack")
    # The token lives in this tab only.
    assert b.eval("localStorage.length") == 0
    assert b.eval("sessionStorage.getItem('corvane-token')") == TOKEN

    # Spin from the page: it asks first, then the stack shows up and follows SLURM.
    b.eval("document.getElementById('f-nodes').value = '1'")
    b.eval("document.getElementById('f-pending').value = '10m'")
    b.eval("document.getElementById('spin-form').requestSubmit()")
    b.wait_for("!!document.getElementById('stack-state').textContent", 15, "the stack")
    assert b.dialogs and "1 client nodes" in b.dialogs[-1]
    job_id = server.request("GET", "/api/spin").json()["job_id"]
    assert server.request("GET", "/api/spin").json()["state"]["request"]["pending_timeout"] == "10m"
    # The nodes register as they start; the page follows.
    b.wait_for("document.getElementById('stack-state').textContent === 'running'", 15, "running")
    assert b.eval("document.querySelectorAll('#nodes tr').length") == 2
    assert job_id in text(b, "stack-rows")
    assert visible(b, "route-card")
    # Flower's runs, newest first, the failed one named as the cause; their words are text.
    b.wait_for("document.querySelectorAll('#runs tr').length === 2", 15, "the runs")
    cells = b.eval("Array.from(document.querySelectorAll('#runs tr')).map("
                   "(tr) => Array.from(tr.children).map((td) => td.textContent))")
    assert cells == [
        ["18446744073709551615", "@e2e/<b>app</b>==1.0.0", "finished:failed", "1m05s",
         "<img src=x onerror=alert(1)>"],
        ["12", "@e2e/e2e-linreg==1.0.0", "finished:completed", "1h02m05s", ""],
    ]
    assert b.eval("document.querySelectorAll('#runs b, #runs img, #stack-cause img').length") == 0
    assert text(b, "stack-cause") == ("Run 18446744073709551615 finished:failed: "
                                      "<img src=x onerror=alert(1)>")
    b.screenshot(SHOTS / "corvane-page-running.png")

    # A scrape while the stack runs passes Prometheus' own check, and shows the stack.
    metrics = server.request("GET", "/metrics")
    assert metrics.status_code == 200
    check = subprocess.run(["promtool", "check", "metrics"], input=metrics.text,
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert 'corvane_stacks{state="running"} 1\n' in metrics.text
    assert 'corvane_registrations_total{role="server",result="accepted"} 1\n' in metrics.text
    assert 'corvane_nodes{role="client",state="ready"} 1\n' in metrics.text

    # The client's Flower process ends: the page says which node and why, each host links to
    # its node's log, and the degraded stack can still be reached and taken down.
    (server.home / "fail-now").touch()
    b.wait_for("document.getElementById('stack-state').textContent === 'degraded'", 15,
               "the stack to be degraded")
    hosts = b.eval("Array.from(document.querySelectorAll('#nodes a')).map((a) => a.textContent)")
    assert len(hosts) == 2, hosts
    client_host = hosts[1]
    assert text(b, "stack-cause") == (f"Node {client_host} exited with status 3: "
                                      f"stand-in client on {client_host}")
    assert visible(b, "route-card")
    log = server.request("GET", f"/api/logs?node={client_host}")
    assert log.status_code == 200 and log.text == f"stand-in client on {client_host}\n"
    b.screenshot(SHOTS / "corvane-page-degraded.png")

    # Down from the page, after its question: the last stack says how it ended.
    b.eval("document.getElementById('down').click()")
    b.wait_for("document.getElementById('overall').textContent === 'ended'", 15, "the stack to end")
    assert "Cancel the stack" in b.dialogs[-1]
    assert "CANCELLED" in text(b, "last-rows")
    # The runs as last seen stay with it.
    assert text(b, "runs-title") == "Flower runs, as last seen"
    assert b.eval("document.querySelectorAll('#runs tr').length") == 2
    wait_for(lambda: not in_queue(job_id), 30, what="job to leave the queue")
    b.screenshot(SHOTS / "corvane-page-ended.png")
    # The counters moved with the stack.
    metrics = server.request("GET", "/metrics").text
    assert 'corvane_job_state_changes_total{to="CANCELLED"} 1\n' in metrics
    assert 'corvane_stacks{state="running"} 0\n' in metrics
    assert 'corvane_slurm_command_duration_seconds_count{command="scancel"} 1\n' in metrics
