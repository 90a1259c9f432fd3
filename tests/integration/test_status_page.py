"""The status page in a real browser: token once, a card per stack as it changes, spin,
scale and down."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest
import requests

from browser import Browser
from conftest import TOKEN, in_queue, install_stand_in_proxy, wait_for

# Each node registers from where it runs, as the real agents do, with the job's credential
# read from a pipe, and says so in the job's output; the proxy behind the server is a stand-in
# that takes every route. The client node writes a line to its node log, and once
# $HOME/fail-<its job> exists reports that its Flower process exited with status 3.
REGISTERING_AGENT = r"""#!/bin/bash
ip=$(hostname -I | awk '{print $1}') host=$(hostname)
echo "stand-in $1 of job $SLURM_JOB_ID on $host"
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
while [ ! -e "$HOME/fail-$SLURM_JOB_ID" ]; do sleep 0.2; done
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


def in_card(name, selector=""):
    """JavaScript for the element of `name`'s card that `selector` picks (the card itself
    without one), null while there is none."""
    return f"document.querySelector({json.dumps(f'section.stack[data-stack={name!r}] {selector}')})"


def card_text(b, name, selector):
    return b.eval(f"({in_card(name, selector)} || {{}}).textContent")


def card_count(b, name, selector):
    sel = json.dumps(f"section.stack[data-stack={name!r}] {selector}")
    return b.eval(f"document.querySelectorAll({sel}).length")


def card_hosts(b, name):
    sel = json.dumps(f"section.stack[data-stack={name!r}] .nodes a")
    return b.eval(f"Array.from(document.querySelectorAll({sel})).map((a) => a.textContent)")


def card_rows(b, name):
    """The card's table of the stack, as {label: value}."""
    sel = json.dumps(f"section.stack[data-stack={name!r}] .rows tr")
    return dict(b.eval(f"Array.from(document.querySelectorAll({sel})).map("
                       "(tr) => [tr.children[0].textContent, tr.children[1].textContent])"))


def reply_message(res):
    """What the page shows of a reply: its message, else its error, else its status."""
    try:
        body = res.json()
    except ValueError:
        body = {}
    return body.get("message") or body.get("error") or f"HTTP {res.status_code}"


def test_the_page_shows_the_stacks_and_drives_them(cluster, home, server_factory):
    if not shutil.which("promtool"):
        pytest.skip("no promtool (Debian's prometheus package)")
    if cluster < 4:
        pytest.skip("two stacks of 1 server + 1 client need 4 nodes")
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
    assert visible(b, "empty") and text(b, "empty") == "No stacks are running."
    # The token lives in this tab only.
    assert b.eval("localStorage.length") == 0
    assert b.eval("sessionStorage.getItem('corvane-token')") == TOKEN

    # Spin from the page, each after its question: without a name the default stack, with one
    # a named stack; each gets a card of its own.
    for name, question in [("", "Submit a stack of 1 server + 1 client nodes?"),
                           ("exp2", "Submit stack exp2 of 1 server + 1 client nodes?")]:
        b.eval(f"document.getElementById('f-name').value = {name!r}")
        b.eval("document.getElementById('f-nodes').value = '1'")
        b.eval("document.getElementById('f-pending').value = '10m'")
        b.eval("document.getElementById('spin-form').requestSubmit()")
        b.wait_for(f"!!{in_card(name or 'default', '.state')}?.textContent", 15, f"{name}'s card")
        assert b.dialogs[-1] == question
    assert not visible(b, "empty")
    listed = {s["name"]: s for s in server.request("GET", "/api/stacks").json()["stacks"]}
    assert sorted(listed) == ["default", "exp2"]
    assert all(s["request"]["pending_timeout"] == "10m" for s in listed.values())
    jobs = {name: s["job_id"] for name, s in listed.items()}
    assert server.request("GET", "/api/spin").json()["job_id"] == jobs["default"]

    # The nodes register as they start; each card follows its own stack.
    for name in jobs:
        b.wait_for(f"{in_card(name, '.state')}.textContent === 'running'", 20, f"{name} running")
    b.wait_for("document.getElementById('overall').textContent === '2 stacks'", 5)
    listed = {s["name"]: s for s in server.request("GET", "/api/stacks").json()["stacks"]}
    routes = {"default": ("corvane connect", "flwr run . corvane --stream", "flwr ls corvane"),
              "exp2": ("corvane connect exp2", "flwr run . corvane-exp2 --stream",
                       "flwr ls corvane-exp2")}
    for name, other in [("default", "exp2"), ("exp2", "default")]:
        state = listed[name]
        assert card_count(b, name, ".nodes tr") == 2
        assert card_hosts(b, name) == [state["server_node"]["hostname"]] + [
            n["hostname"] for n in state["client_nodes"].values()]
        rows = card_rows(b, name)
        assert rows["SLURM job"] == jobs[name] and rows["Allocated"] == state["slurm_nodes"]
        assert rows["Nodes ready"] == "2 / 2 (1 server + 1 client)"
        assert b.eval(f"!{in_card(name, '.route')}.classList.contains('hidden')")
        assert card_text(b, name, ".route-port") == str(state["proxy_port"])
        assert (card_text(b, name, ".route-connect"), card_text(b, name, ".route-run"),
                card_text(b, name, ".route-ls")) == routes[name]
        # The tail of this stack's own job output.
        b.wait_for(f"{in_card(name, '.log')}.textContent.includes("
                   f"'stand-in flowerserver of job {jobs[name]} on ')", 15, f"{name}'s log")
        assert f"of job {jobs[other]}" not in card_text(b, name, ".log")
    assert listed["default"]["proxy_port"] != listed["exp2"]["proxy_port"]

    # Flower's runs, newest first, the failed one named as the cause; their words are text.
    b.wait_for(f"{in_card('default', '.runs')}.children.length === 2", 15, "the runs")
    sel = json.dumps("section.stack[data-stack='default'] .runs tr")
    cells = b.eval(f"Array.from(document.querySelectorAll({sel})).map("
                   "(tr) => Array.from(tr.children).map((td) => td.textContent))")
    assert cells == [
        ["18446744073709551615", "@e2e/<b>app</b>==1.0.0", "finished:failed", "1m05s",
         "<img src=x onerror=alert(1)>"],
        ["12", "@e2e/e2e-linreg==1.0.0", "finished:completed", "1h02m05s", ""],
    ]
    assert b.eval("document.querySelectorAll('#stacks b, #stacks img').length") == 0
    assert card_text(b, "default", ".cause") == ("Run 18446744073709551615 finished:failed: "
                                                 "<img src=x onerror=alert(1)>")
    b.screenshot(SHOTS / "corvane-page-running.png")

    # A scrape while the stacks run passes Prometheus' own check, and shows both.
    metrics = server.request("GET", "/metrics")
    assert metrics.status_code == 200
    check = subprocess.run(["promtool", "check", "metrics"], input=metrics.text,
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    assert 'corvane_stacks{state="running"} 2\n' in metrics.text
    assert 'corvane_registrations_total{role="server",result="accepted"} 2\n' in metrics.text
    assert 'corvane_nodes{role="client",state="ready"} 2\n' in metrics.text

    # Scale: a change of 0 is refused on the page without a question; any other is asked
    # first, and a refusal shows the server's own words for that request on the card.
    for delta, asked in [("0", False), ("-1", True)]:
        before = len(b.dialogs)
        b.eval(f"{in_card('exp2', '.scale-delta')}.value = {delta!r}")
        b.eval(f"{in_card('exp2', '.scale-form')}.requestSubmit()")
        if not asked:
            assert card_text(b, "exp2", ".notice") == ("The change is a whole number of client "
                                                       "nodes other than 0")
            assert len(b.dialogs) == before
            continue
        assert b.dialogs[before:] == ["Remove 1 added client node from stack exp2? Runs in "
                                      "progress on them stop."]
        reply = server.request("POST", "/api/stacks/exp2/scale", json={"delta": int(delta)})
        assert not reply.ok
        b.wait_for(f"{in_card('exp2', '.notice')}.textContent === {reply_message(reply)!r}", 10,
                   "the refusal")
        assert b.eval(f"{in_card('exp2', '.notice')}.classList.contains('bad')")

    # Jobs that scaling added: without the key the card names none; with it, their count and
    # states, and each node's job. The card is drawn from exp2's own record with the key added
    # and read in the same turn, before the next refresh draws it again.
    assert "Added jobs" not in card_rows(b, "exp2")
    assert b.eval(f"{in_card('exp2', '.job-col')}.classList.contains('hidden')")
    state = server.request("GET", "/api/stacks/exp2").json()["state"]
    base_node = next(iter(state["client_nodes"].values()))
    state["added_jobs"] = [
        {"job_id": "41", "slurm_state": "RUNNING", "slurm_reason": "None", "slurm_nodes": "node3"},
        {"job_id": "42", "slurm_state": "PENDING", "slurm_reason": "<b>Resources</b>"}]
    state["client_nodes"]["client-added"] = dict(base_node, node_id="client-added", job_id="41")
    sel = json.dumps("section.stack[data-stack='exp2'] .nodes tr")
    drawn = b.eval(f"""(() => {{
        renderCard(cards.get("exp2"), {json.dumps(state)});
        const jobs = Array.from(document.querySelectorAll({sel})).map(
            (tr) => tr.lastChild.textContent);
        const rows = Array.from({in_card('exp2', '.rows')}.children).map(
            (tr) => [tr.children[0].textContent, tr.children[1].textContent]);
        return {{jobs, rows, column: !{in_card('exp2', '.job-col')}.classList.contains("hidden"),
                 markup: {in_card('exp2')}.querySelectorAll("b").length}};
    }})()""")
    assert dict(drawn["rows"])["Added jobs"] == ("2: 41 RUNNING on node3; "
                                                 "42 PENDING, <b>Resources</b>")
    assert drawn["column"] and drawn["jobs"] == [jobs["exp2"], jobs["exp2"], "41"]
    assert drawn["markup"] == 0

    # Down, declined: nothing is sent, exp2 stays up (it is still running below).
    b.accept = False
    b.eval(f"{in_card('exp2', '.down')}.click()")
    b.accept = True
    assert b.dialogs[-1] == "Cancel the SLURM job of stack exp2? Runs in progress stop."

    # The default stack's client ends: its card says which node and why, each host links to
    # its node's log, and the degraded stack can still be reached. exp2 is not touched.
    (server.home / f"fail-{jobs['default']}").touch()
    b.wait_for(f"{in_card('default', '.state')}.textContent === 'degraded'", 15,
               "the stack to be degraded")
    assert card_text(b, "exp2", ".state") == "running"
    client_host = card_hosts(b, "default")[1]
    assert card_text(b, "default", ".cause") == (f"Node {client_host} exited with status 3: "
                                                 f"stand-in client on {client_host}")
    assert b.eval(f"!{in_card('default', '.route')}.classList.contains('hidden')")
    for name in jobs:
        host = card_hosts(b, name)[1]
        log = server.request("GET", f"/api/logs?stack={name}&node={host}")
        assert log.status_code == 200 and log.text == f"stand-in client on {host}\n"
    b.screenshot(SHOTS / "corvane-page-degraded.png")

    # Down from exp2's card, after its question: that stack ends, the other's card stays.
    b.eval(f"{in_card('exp2', '.down')}.click()")
    b.wait_for(f"!{in_card('exp2')}", 15, "exp2's card to go")
    assert b.dialogs[-1] == "Cancel the SLURM job of stack exp2? Runs in progress stop."
    b.wait_for("document.getElementById('notice').textContent === "
               f"'Flower stack job {jobs['exp2']} cancelled successfully'", 5, "down's reply")
    assert card_text(b, "default", ".state") == "degraded"
    assert text(b, "overall") == "degraded"
    wait_for(lambda: not in_queue(jobs["exp2"]), 30, what="exp2's job to leave the queue")
    assert in_queue(jobs["default"])
    b.wait_for("!!document.querySelector('#ended-rows tr[data-stack=\"exp2\"]')", 10)
    ended = b.eval("document.querySelector('#ended-rows tr[data-stack=\"exp2\"]').textContent")
    assert jobs["exp2"] in ended and "CANCELLED" in ended

    # Then the default one: the page says there are none, and how each ended, the default
    # stack's runs as last seen with it.
    b.eval(f"{in_card('default', '.down')}.click()")
    b.wait_for("document.getElementById('overall').textContent === 'ended'", 15, "the stack to end")
    assert b.dialogs[-1] == "Cancel the SLURM job of stack default? Runs in progress stop."
    assert visible(b, "empty") and b.eval("document.querySelectorAll('#stacks > *').length") == 0
    names = b.eval("Array.from(document.querySelectorAll('#ended-rows tr[data-stack]'))"
                   ".map((tr) => tr.dataset.stack)")
    assert sorted(names) == ["default", "exp2"]
    assert "CANCELLED" in b.eval(
        "document.querySelector('#ended-rows tr[data-stack=\"default\"]').textContent")
    last_seen = "#ended-rows tr[data-runs-of=\"default\"]"
    assert b.eval(f"document.querySelector({json.dumps(last_seen + ' summary')}).textContent") == \
        "Flower runs, as last seen (2)"
    assert b.eval(f"document.querySelectorAll({json.dumps(last_seen + ' .runs tr')}).length") == 2
    wait_for(lambda: not in_queue(jobs["default"]), 30, what="job to leave the queue")
    b.screenshot(SHOTS / "corvane-page-ended.png")
    # The counters moved with the stacks.
    metrics = server.request("GET", "/metrics").text
    assert 'corvane_job_state_changes_total{to="CANCELLED"} 2\n' in metrics
    assert 'corvane_stacks{state="running"} 0\n' in metrics
    assert 'corvane_slurm_command_duration_seconds_count{command="scancel"} 2\n' in metrics
