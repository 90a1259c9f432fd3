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


def foreign_job(node: str) -> str:
    """Another user's (nobody's) short job on `node`, in the partition that shares nodes."""
    out = subprocess.run(["runuser", "-u", "nobody", "--", "sbatch", "--parsable",
                          "-p", SECOND_PARTITION, "-w", node, "--chdir=/tmp", "-o", "/dev/null",
                          "--wrap", "sleep 30"], capture_output=True, text=True, check=True)
    return out.stdout.strip().split(";")[0]


# Without a word from the request no other user's job may land on the stack's nodes; with
# shared_nodes it may, and with exclusive not even the owner's.
@pytest.mark.parametrize("options,oversubscribe,foreign_runs", [
    ({"exclusive": True, "cpus_per_task": 2}, "NO", False),
    ({"cpus_per_task": 2}, "USER", False),
    # One of the node's two CPUs, so there is room for the other job.
    ({"shared_nodes": True, "cpus_per_task": 1}, "OK", True),
])
def test_options_reach_the_running_job_and_the_stack_record(cluster, home, stand_in_agent,
                                                            server_factory, options,
                                                            oversubscribe, foreign_runs):
    if SECOND_PARTITION not in partitions():
        pytest.skip(f"the cluster has no second partition {SECOND_PARTITION!r}")
    server = server_factory()
    # The shared partition: in the default one every job gets whole nodes anyway.
    request = {"num_nodes": 1, "partition": SECOND_PARTITION, "constraint": "corvane", **options}
    r = server.request("POST", "/api/spin", json=request)
    assert r.status_code == 200, r.text
    job_id = r.json()["job_id"]
    assert r.json()["state"]["request"] == request
    assert ("warning: the nodes may be shared" in r.json()["message"]) == foreign_runs

    # Both agent steps start: the job got nodes with the feature and the CPUs it asked for.
    wait_for(lambda: len(agent_records(home)) == 2, 60, what="two agent steps")
    fields = job_fields(job_id)
    assert fields["JobState"] == "RUNNING"
    assert fields["Partition"] == SECOND_PARTITION
    assert fields["Features"] == "corvane"
    assert fields["CPUs/Task"] == str(options["cpus_per_task"])
    assert fields["OverSubscribe"] == oversubscribe
    assert server.request("GET", "/api/spin").json()["state"]["request"] == request

    node = subprocess.run(["scontrol", "show", "hostnames", fields["NodeList"]],
                          capture_output=True, text=True, check=True).stdout.split()[0]
    other = foreign_job(node)
    try:
        if foreign_runs:
            wait_for(lambda: job_fields(other)["JobState"] == "RUNNING", 30,
                     what="the other user's job to run beside the stack")
        else:
            # The controller places a job at once when it can; give it a few passes.
            wait_for(lambda: job_fields(other).get("Reason") not in (None, "None"), 15,
                     what="the other user's job to be held back")
            assert job_fields(other)["JobState"] == "PENDING", job_fields(other)
    finally:
        subprocess.run(["scancel", other], check=False)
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
