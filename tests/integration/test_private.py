"""What a stack writes on the real cluster stays private to its user."""
import stat
from pathlib import Path

import pytest

from conftest import my_jobs, wait_for

# Stands in for the agents: writes a file where Flower unpacks apps, as Flower
# would, notes the umask it ran with, then stays alive like them.
STAND_IN_AGENT = """#!/bin/bash
app="$HOME/.corvane/tmp/flwr/$(hostname)/apps/demo"
mkdir -p "$app" && echo 'def main(): pass' > "$app/app.py"
echo "started $1 with umask $(umask)"
umask > "$HOME/.corvane/tmp/umask-$1-$(hostname)"
exec sleep 3600
"""


def mode(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def test_job_files_and_unpacked_apps_are_private(cluster, home, server_factory):
    if cluster < 2:
        pytest.skip("needs 2 nodes")
    agent = home / ".corvane" / "bin" / "corvane"
    agent.write_text(STAND_IN_AGENT)
    agent.chmod(0o755)
    corvane = home / ".corvane"
    corvane.chmod(0o755)  # as an older version left it

    server = server_factory()
    r = server.request("POST", "/api/spin", json={"num_nodes": 1})
    assert r.status_code == 200, r.text
    job = r.json()["job_id"]

    umasks = lambda: sorted((corvane / "tmp").glob("umask-*"))  # noqa: E731
    wait_for(lambda: len(umasks()) == 2, 60, what="both agents to start")
    assert [f.read_text() for f in umasks()] == ["0077\n", "0077\n"]

    log = corvane / "logs" / f"flower-stack-{job}.out"
    wait_for(lambda: log.exists() and "started" in log.read_text(), 30, what="the job's output")
    scripts = list((corvane / "tmp").glob("flower_stack_*.sh"))
    apps = list((corvane / "tmp" / "flwr").glob("*/apps/demo"))
    assert len(scripts) == 1 and len(apps) == 2

    expected = {corvane: 0o700, corvane / "tmp": 0o700, corvane / "logs": 0o700,
                scripts[0]: 0o600, log: 0o600,
                log.with_suffix(".err"): 0o600}
    for app in apps:
        expected[app] = 0o700
        expected[app / "app.py"] = 0o600
    assert {str(p): oct(mode(p)) for p in expected} == {str(p): oct(m) for p, m in expected.items()}
    assert f"⚠ {corvane} was open to other users; now only you can access it" in server.output()

    r = server.request("DELETE", "/api/spin")
    assert r.status_code == 200, r.text
    wait_for(lambda: not my_jobs(home), 30, what="the job to leave the queue")
