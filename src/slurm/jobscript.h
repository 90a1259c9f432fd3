#pragma once

#include <string>
#include <vector>

#include "api/wire.h"
#include "util/result.h"

namespace corvane::slurm {

// The batch script that runs one server agent and req.NumNodes client agents,
// which call the control server at https://<apiHost>:<apiPort> (http://…
// with `insecureHTTP`: a server started with --insecure-http; the agents
// then accept plain HTTP because the script says so), and present the job's
// registration credential read from `credentialFile` (the script names the
// file, never holds the secret).
Result<std::string> CreateFlowerStackScript(const api::SpinRequest& req, const std::string& apiHost,
                                            const std::string& apiPort,
                                            const std::string& credentialFile,
                                            bool insecureHTTP = false);

// The batch script of one SuperNode added to the running stack of job
// `stackJobID`: one client agent that joins that stack, with the stack's
// credential file and `req`'s options. The agent reads the stack's job from
// api::kStackJobVariable.
Result<std::string> CreateSuperNodeScript(const api::SpinRequest& req,
                                          const std::string& stackJobID, const std::string& apiHost,
                                          const std::string& apiPort,
                                          const std::string& credentialFile,
                                          bool insecureHTTP = false);
// The job name of every SuperNode added to `stackJobID`'s stack.
std::string SuperNodeJobName(const std::string& stackJobID);
// sbatch's command-line options for an added SuperNode's job: `req`'s, no
// requeue, and a start only after the stack's job has begun.
std::vector<std::string> SuperNodeOptions(const api::SpinRequest& req,
                                          const std::string& stackJobID);

// The host the compute nodes should call: a wildcard listen address means
// "this machine", which on a compute node would mean the node itself.
std::string APIHostForJobs(const std::string& listenHost);

// The sbatch options a spin request asks for beyond the node layout, each as
// "--name=value" (a bare "--exclusive"), in the order the job script writes
// them. Options not given are left out, but for the nodes: no other user's
// job may share them unless the request says shared_nodes: sbatch's own defaults then apply.
//
// sbatch lets its SBATCH_* environment win over #SBATCH lines, so the same
// options also go on its command line, which wins over the environment: a
// site default such as SBATCH_PARTITION then fills in only what the request
// leaves out.
std::vector<std::string> SbatchOptions(const api::SpinRequest& req);

// What another user reaches on nodes the stack shares with their jobs, for
// the spin reply, `status` and the job's log of a request with shared_nodes.
extern const char* const kSharedNodesWarning;

// Whether the job may share its nodes with other users' jobs.
bool SharesNodes(const api::SpinRequest& req);

}  // namespace corvane::slurm
