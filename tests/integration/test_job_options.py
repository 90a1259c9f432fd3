"""SLURM options of a spin request, and sbatch's own defaults, on the real local cluster."""
import os
import subprocess

import pytest

from conftest import in_queue, my_jobs, wait_for
from test_spin_cluster import agent_records, stand_in_agent  # noqa: F401  (a fixture)

DEFAULT_PARTITION = os.environ.get("CORVANE_CLUSTER_PARTITION", "debug")
SECOND_PARTITION = os.environ.get("CORVANE_CLUSTER_PARTITION2", "extra")


def job_fields(job_id: str) -> dict:
    out = subprocess.run(["scontrol", "show", "job", job_id], capture_output=True, text=True,
                         check=True).stdout
    return dict(f.split("=", 1) for f in out.split() if "=" in f)


def partitions():
    out = subprocess.run(["sinfo", "-h", "-o", "%R"], capture_output=True, text=True).stdout
    return set(out.split())


@pytest.mark.parametrize("exclusive,oversubscribe", [(True, "NO"), (None, "OK")])
def test_options_reach_the_running_job_and_the_stack_record(cluster, home, stand_in_agent,
                                                            server_factory, exclusive,
                                                            oversubscribe):
    if SECOND_PARTITION not in partitions():
        pytest.skip(f"the cluster has no second partition {SECOND_PARTITION!r}")
    server = server_factory()
    # The shared partition: in the default one every job gets whole nodes anyway.
    request = {"num_nodes": 1, "partition": SECOND_PARTITION, "constraint": "corvane",
               "cpus_per_task": 2}
    if exclusive is not None:
        request["exclusive"] = exclusive
    r = server.request("POST", "/api/spin", json=request)
    assert r.status_code == 200, r.text
    job_id = r.json()["job_id"]
    assert r.json()["state"]["request"] == request

    # Both agent steps start: the job got nodes with the feature and the CPUs it asked for.
    wait_for(lambda: len(agent_records(home)) == 2, 60, what="two agent steps")
    fields = job_fields(job_id)
    assert fields["JobState"] == "RUNNING"
    assert fields["Partition"] == SECOND_PARTITION
    assert fields["Features"] == "corvane"
    assert fields["CPUs/Task"] == "2"
    assert fields["OverSubscribe"] == oversubscribe
    assert server.request("GET", "/api/spin").json()["state"]["request"] == request
    assert server.request("DELETE", "/api/spin").status_code == 200
    wait_for(lambda: not in_queue(job_id), 30, what="job to leave the queue")


def test_a_feature_no_node_has_is_refused_with_sbatchs_reason(cluster, home, stand_in_agent,
                                                             server_factory):
    server = server_factory()
    r = server.request("POST", "/api/spin", json={"num_nodes": 1, "constraint": "nosuchfeature"})
    if r.status_code == 200:
        # A controller that accepts it must leave the job waiting, never run it elsewhere.
        job_id = r.json()["job_id"]
        assert job_fields(job_id)["JobState"] == "PENDING"
        assert server.request("GET", "/api/spin").json()["state"]["status"] == "pending"
        return
    assert r.status_code == 500
    message = r.json()["message"]
    assert message.startswith("Failed to submit job: command execution failed: exit status 1: "
                              "sbatch: error: "), message
    assert "Invalid feature specification" in message, message
    assert server.request("GET", "/api/spin").status_code == 404
    assert my_jobs(home) == []


def test_sbatch_partition_in_the_servers_environment_is_a_default(cluster, home, stand_in_agent,
                                                                 server_factory):
    if SECOND_PARTITION not in partitions():
        pytest.skip(f"the cluster has no second partition {SECOND_PARTITION!r}")
    server = server_factory(env_extra={"SBATCH_PARTITION": SECOND_PARTITION})
    for request, partition in [({"num_nodes": 1}, SECOND_PARTITION),
                               ({"num_nodes": 1, "partition": DEFAULT_PARTITION}, DEFAULT_PARTITION)]:
        r = server.request("POST", "/api/spin", json=request)
        assert r.status_code == 200, r.text
        job_id = r.json()["job_id"]
        assert job_fields(job_id)["Partition"] == partition, request
        assert server.request("DELETE", "/api/spin").status_code == 200
        wait_for(lambda: not in_queue(job_id), 30, what="job to leave the queue")
