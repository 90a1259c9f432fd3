"""The client commands take nothing a server says as a path: a server (or anyone who took its
place) that names a job like `../x` makes `corvane logs` refuse, reading no file."""
import json
import os
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import TOKEN, corvane_binary


def serve_job_id(job_id: str):
    """A plain-HTTP stand-in for the control server whose stack is job `job_id`."""
    replies = {
        "/api/spin": {"status": "running", "job_id": job_id, "state": {"job_id": job_id}},
        "/api/monitoring": {"flower_stack": {"job_id": job_id}},
    }

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            reply = replies.get(self.path)
            body = json.dumps(reply if reply is not None else {"error": "not found"}).encode()
            self.send_response(200 if reply is not None else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# Each names a file that a plain join with the logs directory would reach; a secret is planted
# there, so a client that followed the ID would print it.
@pytest.mark.parametrize("job_id,planted", [
    ("../x", ".corvane/logs/flower-stack-../x.out"),
    ("42/../../../secret", "secret.out"),
    ("..", ".corvane/logs/flower-stack-...out"),
    ("/etc/passwd", None),
], ids=["parent", "escapes the home", "dots alone", "absolute"])
@pytest.mark.parametrize("follow", [False, True], ids=["once", "follow"])
def test_logs_refuses_a_job_id_that_is_not_a_plain_name(tmp_path, job_id, planted, follow):
    home = tmp_path / "home"
    logs = home / ".corvane" / "logs"
    (logs / "flower-stack-42").mkdir(parents=True)
    (logs / "flower-stack-..").mkdir()
    if planted:
        (home / planted).write_text("SECRET-OUTSIDE-THE-LOGS\n")
    server = serve_job_id(job_id)
    try:
        env = dict(os.environ, HOME=str(home), CORVANE_API_TOKEN=TOKEN, CORVANE_ALLOW_HTTP="1",
                   CORVANE_SERVER=f"http://127.0.0.1:{server.server_address[1]}")
        args = [str(corvane_binary()), "logs"] + (["--follow"] if follow else [])
        # --follow would wait for the file: a refusal must come at once.
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=20)
    finally:
        server.shutdown()
        server.server_close()
    assert done.returncode != 0
    assert "SECRET" not in done.stdout + done.stderr
    assert "unusable job ID" in done.stderr, done.stderr
