"""Every reply of a live `corvane start` matches docs/openapi.yaml.

Schemathesis generates valid and invalid requests for each documented operation and checks
status codes, content types, headers and bodies against the document. Before each request the
server is put into a drawn stack state (none, pending, starting, running) and the stand-in SLURM
tools into a drawn behaviour (working, sbatch failing, sbatch printing no job ID, scancel
failing), so every documented reply can occur. Nothing is submitted to a real cluster.

GET /api/flower/server waits up to 300 s while no ready server node is registered, so it is
only drawn with the states that have one ("starting", "running") and answers at once; its 404
after the wait is described by the document but not exercised here.
"""
import json

import pytest
import requests

from conftest import free_port
from test_bad_input import AUTH, REQUEST_TIMEOUT, ROOT, TOOL_FAULTS, LiveServer

schemathesis = pytest.importorskip(
    "schemathesis", reason="pip install -r tests/integration/requirements.txt")
from hypothesis import HealthCheck, reject, settings  # noqa: E402  (a schemathesis dependency)
from hypothesis import strategies as st  # noqa: E402
from schemathesis.checks import not_a_server_error  # noqa: E402

DOCUMENT = ROOT / "docs" / "openapi.yaml"
INT64_MAX = 2**63 - 1
EXAMPLES_PER_OPERATION = 100

STATES = ("none", "pending", "starting", "running")
STATES_WITH_READY_SERVER = ("starting", "running")


class ContractServer(LiveServer):
    """A LiveServer that can be put into each stack state through the API."""

    state = "none"

    def arrange(self, state: str, fault) -> None:
        """Puts the stack into `state` through the API, then switches `fault` on."""
        self.set_fault(None)
        self.call("DELETE", "/api/spin")  # 404 when there is no stack
        self.expect(404, "GET", "/api/spin")
        if state != "none":
            self.expect(200, "POST", "/api/spin", {"num_nodes": 1})
        if state in ("starting", "running"):
            reply = self.register("server", {"ip": "127.0.0.2", "server_app_io_api_port": 9091,
                                             "fleet_api_port": 9092, "control_api_port": 9093})
            assert reply.status_code == 200, reply.text
        if state == "running":
            reply = self.register("client", {"ip": "127.0.0.3"})
            assert reply.status_code == 200, reply.text
        self.state = state
        self.set_fault(fault)


class CountingSession(requests.Session):
    """Counts every request Schemathesis sends, its own probes included.

    Each request goes out on a new connection, so one odd request (test_bad_input.py covers
    those) cannot turn later replies on a shared connection into noise.
    """

    sent = 0

    def request(self, *args, **kwargs):
        CountingSession.sent += 1
        kwargs.setdefault("timeout", REQUEST_TIMEOUT)
        try:
            return super().request(*args, **kwargs)
        finally:
            self.close()  # drops pooled connections; the adapters open new ones


@schemathesis.deserializer("text/plain")
def _plain_text(_ctx, response):
    # Validated as a string, so the document's exact texts are checked too.
    return response.content.decode("utf-8")


# The schema is loaded at collection, so the port is chosen then too (loading it lazily from a
# fixture does not work with current pytest).
PORT = free_port("127.0.0.1")
schema = schemathesis.openapi.from_path(DOCUMENT)
schema.config.update(base_url=f"http://127.0.0.1:{PORT}", headers=dict(AUTH))
schema.config.generation.update(max_examples=EXAMPLES_PER_OPERATION)
# Explicit examples cannot take the drawn stack state; the two in the document are ordinary
# requests that the other phases produce as well.
schema.config.phases.update(phases=["coverage", "fuzzing"])
SERVER = {}  # the running server, for the check below


@pytest.fixture(scope="module")
def live_server(tmp_path_factory):
    server = ContractServer(tmp_path_factory.mktemp("contract"), PORT)
    SERVER["live"] = server
    yield server
    server.stop()


@pytest.fixture(scope="module")
def session():
    with CountingSession() as s:
        yield s


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":")) + "\n"


def expected_server_errors_only(ctx, response, case):
    """A 5xx only where the arranged state or tool fault calls for it."""
    if response.status_code < 500:
        return None
    server = SERVER["live"]
    label = f"{case.method} {case.path}"
    try:
        message = json.loads(response.text).get("message", "")
    except (ValueError, AttributeError):
        message = ""
    allowed = {
        "POST /api/spin": server.fault in ("sbatch-fails", "sbatch-no-id")
        and message.startswith("Failed to submit job: "),
        "DELETE /api/spin": server.fault == "scancel-fails"
        and message.startswith("Failed to cancel job: "),
    }
    # The named stacks' routes fail as the default stack's do.
    allowed["POST /api/stacks"] = allowed["POST /api/spin"]
    allowed["DELETE /api/stacks/{name}"] = allowed["DELETE /api/spin"]
    # The fuzzer's named stacks stay: once they hold every port, the next is refused.
    if label == "POST /api/stacks" and response.status_code == 503:
        assert message.startswith("No room for another stack: "), response.text
        return None
    assert response.status_code == 500 and allowed.get(label, False), (
        f"{label} with stack {server.state!r} and fault {server.fault!r} answered "
        f"{response.status_code}: {response.text!r}")
    return None


def overflows_node_count(case) -> bool:
    body = case.body
    return (case.method == "POST" and case.path in ("/api/spin", "/api/stacks")
            and isinstance(body, dict)
            and isinstance(body.get("num_nodes"), int) and body["num_nodes"] >= INT64_MAX)


@schema.parametrize()
@schema.given(data=st.data())
@settings(deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
def test_every_reply_matches_the_document(case, data, live_server, session):
    if overflows_node_count(case):
        reject()  # test_bad_input.py has its own test of the largest node count
    long_poll = case.method == "GET" and case.path == "/api/flower/server"
    state = data.draw(st.sampled_from(STATES_WITH_READY_SERVER if long_poll else STATES))
    live_server.arrange(state, data.draw(st.sampled_from(TOOL_FAULTS)))
    try:
        case.call_and_validate(session=session, excluded_checks=[not_a_server_error],
                               additional_checks=[expected_server_errors_only])
    finally:
        assert live_server.alive(), f"corvane start died:\n{live_server.output()}"


def test_server_survives_the_run(live_server, request):
    assert live_server.alive(), live_server.output()
    reply = requests.get(live_server.url + "/health", timeout=5)
    assert reply.status_code == 200
    assert reply.json()["status"] == "healthy"
    # Far fewer would mean the generator quietly skipped operations.
    assert CountingSession.sent >= 200
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print(f"\nschemathesis sent {CountingSession.sent} requests")
