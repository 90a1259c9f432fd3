"""The status page in a real browser: token once, the stack as it changes, spin and down."""
import os
from pathlib import Path

import pytest
import requests

from browser import Browser
from conftest import TOKEN, in_queue, wait_for
from test_spin_cluster import stand_in_agent  # noqa: F401  (a fixture)

FAST_WATCH = {"CORVANE_JOB_POLL_MS": "300"}
SHOTS = Path(os.environ.get("CORVANE_PAGE_SHOTS", "/tmp"))


@pytest.fixture
def browser():
    b = Browser()
    yield b
    b.close()


def text(b, element_id):
    return b.eval(f"document.getElementById({element_id!r}).textContent")


def visible(b, element_id):
    return b.eval(f"!document.getElementById({element_id!r}).classList.contains('hidden')")


def test_the_page_shows_the_stack_and_drives_it(cluster, home, stand_in_agent, server_factory,
                                                 browser):
    server = server_factory(env_extra=FAST_WATCH)
    # The page itself: no token needed, no data in it, and nothing else may load or frame it.
    page = requests.get(server.url + "/", timeout=5)
    assert page.status_code == 200
    assert page.headers["Content-Type"] == "text/html; charset=utf-8"
    csp = page.headers["Content-Security-Policy"]
    assert "default-src 'none'" in csp and "frame-ancestors 'none'" in csp
    assert TOKEN not in page.text

    b = browser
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
    # Nodes register as agents would; the page follows.
    assert server.request("POST", "/api/flower/server", json={
        "ip": "10.213.0.11", "server_app_io_api_port": 9093, "fleet_api_port": 9093,
        "control_api_port": 9093}).status_code == 200
    assert server.request("POST", "/api/flower/client",
                          json={"ip": "10.213.0.12"}).status_code == 200
    b.wait_for("document.getElementById('stack-state').textContent === 'running'", 15, "running")
    assert b.eval("document.querySelectorAll('#nodes tr').length") == 2
    assert job_id in text(b, "stack-rows")
    assert visible(b, "route-card")
    b.screenshot(SHOTS / "corvane-page-running.png")

    # Down from the page, after its question: the last stack says how it ended.
    b.eval("document.getElementById('down').click()")
    b.wait_for("document.getElementById('overall').textContent === 'ended'", 15, "the stack to end")
    assert "Cancel the stack" in b.dialogs[-1]
    assert "CANCELLED" in text(b, "last-rows")
    wait_for(lambda: not in_queue(job_id), 30, what="job to leave the queue")
    b.screenshot(SHOTS / "corvane-page-ended.png")
