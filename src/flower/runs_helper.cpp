/*
 * Holds a Python program as a string and hands it out. The program reads its configuration from
 * the first input line, loads Flower, announces itself and then handles one request at a time, so
 * replies come in the order of the "list" lines. It duplicates descriptor 1 before pointing
 * sys.stdout at standard error; a stray print from a library would otherwise break the line
 * protocol. Failures while listing, SystemExit included, become error replies and the loop goes
 * on, but a failed import or unreadable CA file ends the program before "ready". A client stays
 * cached after a failed call until "drop" removes it.
 */
#include "flower/runs_helper.h"

namespace corvane::flower {
namespace {

// Flower 1.42's CLI reaches the Control API as protobuf over HTTPS
// (flwr.supercore.control.ControlHttpClient); `flwr ls` makes its client in
// flwr.cli.utils.init_http_client_from_connection and its rows with
// flwr.cli.run_utils.format_runs. This does the same, minus the account
// login that Corvane's SuperLinks do not use: the address carries the
// proxy's user and secret, which httpx sends as basic auth, and the root
// certificates are the login node's CA, so nobody else gets the secret.
constexpr std::string_view kScript = R"py(
"""Corvane's reader of the stacks' Flower runs (see src/flower/runs_helper.h)."""
import json
import os
import sys
from datetime import datetime, timezone

# Replies go to the real standard output alone; anything a library prints
# goes to standard error.
OUT = os.fdopen(os.dup(1), "w", encoding="utf-8")
sys.stdout = sys.stderr
MAX_ERROR = 400


def reply(obj):
    OUT.write(json.dumps(obj) + "\n")
    OUT.flush()


SECRETS = []


def one_line(text):
    """`text` on one line, short, and without the secret (httpx names URLs with their user info)."""
    text = " ".join(str(text).split())
    for secret in SECRETS:
        text = text.replace(secret, "***")
    return text if len(text) <= MAX_ERROR else text[: MAX_ERROR - 3] + "..."


def rfc3339(iso):
    """Flower's ISO 8601 instant in UTC with a "Z", "" when unset or unreadable."""
    if not iso:
        return ""
    try:
        t = datetime.fromisoformat(iso)
    except ValueError:
        return ""
    if t.tzinfo is None:
        t = t.replace(tzinfo=timezone.utc)
    return t.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def main():
    first = sys.stdin.readline()
    if not first:
        return 0
    config = json.loads(first)
    user, secret = config["user"], config["secret"]
    if secret:
        SECRETS.append(secret)
    timeout = float(config.get("timeout", 10))
    limit = int(config.get("limit", 20))

    import httpx
    import flwr
    from flwr.cli.cli_client_interceptor import CliClientHttpInterceptor
    from flwr.cli.run_utils import format_runs
    from flwr.common.serde import run_from_proto
    from flwr.proto.control_pb2 import ListRunsRequest  # pylint: disable=E0611
    from flwr.supercore.control import ControlHttpClient
    from flwr.supercore.error import FlowerError
    from flwr.supercore.interceptors import RuntimeVersionHttpInterceptor

    with open(config["root_certificates"], "rb") as f:
        root_certificates = f.read()
    clients = {}

    def client_of(address):
        """The address's client, made on its first question."""
        if address not in clients:
            client = ControlHttpClient.from_server_address(
                server_address=f"{user}:{secret}@{address}",
                insecure=False,
                root_certificates=root_certificates,
                interceptors=[
                    CliClientHttpInterceptor(),
                    RuntimeVersionHttpInterceptor(component_name="flwr CLI"),
                ],
            )
            # Every phase of a call (connect, send, wait, read) within the
            # limit; the caller bounds the whole call too.
            client._client.timeout = httpx.Timeout(timeout)  # pylint: disable=W0212
            clients[address] = client
        return clients[address]

    def list_runs(address):
        res = client_of(address).ListRuns(ListRunsRequest(limit=limit))
        runs = {}
        for proto in res.run_dict.values():
            run = run_from_proto(proto)
            runs[run.run_id] = run
        rows = []
        # `flwr ls`'s own rows: its status words, elapsed time and order.
        for row in format_runs(list(runs.values()), res.now):
            run = runs[row.run_id]
            rows.append({
                "run_id": str(row.run_id),
                "fab_id": row.fab_id,
                "fab_version": row.fab_version,
                "status": row.status_text,
                "details": run.status.details or "",
                "elapsed_seconds": max(0, int(row.elapsed)),
                "pending_at": rfc3339(run.pending_at),
                "starting_at": rfc3339(run.starting_at),
                "running_at": rfc3339(run.running_at),
                "finished_at": rfc3339(run.finished_at),
            })
        return {"now": rfc3339(res.now), "runs": rows}

    def describe(err):
        if isinstance(err, httpx.HTTPStatusError):
            response = err.response
            code = response.status_code
            flower_error = FlowerError.from_json(response.text)
            if flower_error is not None:
                return f"the SuperLink refused ListRuns: {flower_error.message}"
            if code == 401:
                return "the login proxy refused the proxy secret (HTTP 401)"
            if code in (502, 503, 504):
                return f"the login proxy cannot reach the SuperLink (HTTP {code})"
            return f"HTTP {code} from the login proxy: {response.text[:200]}"
        if isinstance(err, httpx.TimeoutException):
            return f"no answer from the SuperLink within {timeout:g} s ({type(err).__name__})"
        if isinstance(err, httpx.RequestError):
            return f"cannot reach the login proxy: {err}"
        if isinstance(err, SystemExit):
            return f"Flower refused the call (exit {err.code}); see the server's log"
        return f"{type(err).__name__}: {err}"

    reply({"ready": True, "flwr": flwr.__version__})
    for line in sys.stdin:
        word, _, address = line.strip().partition(" ")
        if word == "drop":
            client = clients.pop(address, None)
            if client is not None:
                client.close()
            continue
        if word != "list" or not address:
            reply({"error": one_line(f"unknown request {line.strip()[:40]!r}")})
            continue
        try:
            reply(list_runs(address))
        except (Exception, SystemExit) as err:  # pylint: disable=broad-exception-caught
            reply({"error": one_line(describe(err))})
    for client in clients.values():
        client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
)py";

}  // namespace

// The literal starts with a line break, and substr(1) drops exactly that one character; were the
// script to begin right after the opening parenthesis, its docstring would lose a quote. The view
// points into static storage, so it stays valid for the life of the process and needs no copy. The
// literal's "py" delimiter is needed because the script itself contains a parenthesis followed by
// a quote, as at the end of its HTTP 401 message, which would close a plain raw string. An edit
// must therefore not bring in that pair with "py" between them.
std::string_view RunsHelperScript() {
  // Past the raw string's first line break.
  return kScript.substr(1);
}

}  // namespace corvane::flower
