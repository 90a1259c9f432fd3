#include <algorithm>

#include <fmt/format.h>

#include "api/spin_options.h"
#include "home/paths.h"
#include "slurm/jobscript.h"
#include "util/netinfo.h"
#include "util/timestamp.h"

namespace corvane::slurm {
const char* const kSharedNodesWarning =
    "the nodes may be shared with other users' jobs: on those nodes they can reach the "
    "SuperLink's and the SuperNodes' local ports and read run tokens in process lists";

bool SharesNodes(const api::SpinRequest& req) {
  return req.SharedNodes.value_or(false) && !req.Exclusive.value_or(false);
}

namespace {

int64_t StopBeforeSeconds(const api::SpinRequest& req) {
  if (auto d = ParseDuration(req.StopBefore)) return d->count();
  return api::kDefaultStopBeforeSeconds;
}

}  // namespace

std::vector<std::string> SbatchOptions(const api::SpinRequest& req) {
  std::vector<std::string> out = api::SbatchValueOptions(req);
  // Only the batch shell is signalled: it passes the signal on to the agents
  // and decides whether the job goes back to the queue. The default lead is
  // the job script's alone, so it does not clutter every stack's options.
  if (!req.StopBefore.empty()) {
    out.push_back(fmt::format("--signal=B:USR1@{}", StopBeforeSeconds(req)));
  }
  if (req.Requeue.value_or(0) > 0) out.push_back("--requeue");
  // Another user on a stack's node reaches Flower's loopback ports and sees
  // its run tokens in process lists, so no other user's job may share the
  // nodes unless the request says so. The owner's own jobs still may.
  if (req.Exclusive.value_or(false)) {
    out.push_back("--exclusive");
  } else if (!SharesNodes(req)) {
    out.push_back("--exclusive=user");
  }
  return out;
}

std::string APIHostForJobs(const std::string& listenHost) {
  if (!listenHost.empty() && listenHost != "0.0.0.0" && listenHost != "::" &&
      listenHost != "[::]") {
    return listenHost;
  }
  std::string name = Hostname();
  return name.empty() ? GetLocalIP() : name;
}

namespace {

// The lines every job of a stack starts with: its SBATCH header (after
// `layout`), `intro`, the environment the agents read, and the trap of
// SLURM's signal ahead of the job's end, which puts the job back in the
// queue as often as `req` allows.
Result<std::string> ScriptHead(const api::SpinRequest& req, const std::vector<std::string>& layout,
                               const std::vector<std::string>& intro, const std::string& apiHost,
                               const std::string& apiPort, const std::string& credentialFile,
                               bool insecureHTTP) {
  const int64_t requeues = req.Requeue.value_or(0);
  auto binDir = home::GetCorvaneBinDir();
  if (!binDir.ok()) return binDir.error();
  auto logsDir = home::GetCorvaneLogsDir();
  if (!logsDir.ok()) return logsDir.error();

  std::string s;
  auto line = [&s](const std::string& l) { s += l + "\n"; };
  line("#!/bin/bash");
  for (const std::string& option : layout) line("#SBATCH " + option);
  line("#SBATCH --ntasks-per-node=1");
  for (const std::string& option : SbatchOptions(req)) line("#SBATCH " + option);
  if (req.StopBefore.empty()) {
    line(fmt::format("#SBATCH --signal=B:USR1@{}", api::kDefaultStopBeforeSeconds));
  }
  line(fmt::format("#SBATCH --output={}/{}", logsDir.value(), home::JobLogName("%j", "out")));
  line(fmt::format("#SBATCH --error={}/{}", logsDir.value(), home::JobLogName("%j", "err")));
  line("");
  line("# Whatever the job writes (Flower's unpacked apps included) stays private");
  line("umask 077");
  line("");
  if (SharesNodes(req)) {
    line(fmt::format("echo \"corvane: warning: {}\" >&2", kSharedNodesWarning));
    line("");
  }
  for (const std::string& l : intro) line(l);
  if (!intro.empty()) line("");
  const bool bareV6 = apiHost.find(':') != std::string::npos && apiHost.front() != '[';
  line(fmt::format("export CORVANE_API_SERVER={}://{}{}{}:{}", insecureHTTP ? "http" : "https",
                   bareV6 ? "[" : "", apiHost, bareV6 ? "]" : "", apiPort));
  if (insecureHTTP) line("export CORVANE_ALLOW_HTTP=1");
  line(fmt::format("export {}={}", api::kJobCredentialFileVariable, credentialFile));
  line("");
  line(fmt::format("CORVANE_BIN={}/corvane", binDir.value()));
  line("");
  line("# SLURM signals this shell ahead of the job's end; srun passes the signal on to the");
  line("# agents, which stop Flower cleanly.");
  line("corvane_end_near() {");
  line("  echo \"corvane: SLURM signalled the job's end; stopping Flower\" >&2");
  line("  kill -USR1 $(jobs -p) 2>/dev/null");
  // Bounded, so that a requeue still comes before SLURM's own end of the job.
  line(fmt::format("  for _ in $(seq {}); do [ -z \"$(jobs -pr)\" ] && break; sleep 1; done",
                   std::max<int64_t>(1, StopBeforeSeconds(req) / 2)));
  if (requeues > 0) {
    line("  # Back to the queue as the same job, a bounded number of times.");
    line(fmt::format("  if [ \"${{SLURM_RESTART_COUNT:-0}}\" -lt {} ]; then", requeues));
    line("    echo \"corvane: putting the job back in the queue\" >&2");
    line("    scontrol requeue \"$SLURM_JOB_ID\" && exit 0");
    line("  fi");
  }
  line("  # SLURM ends the job at its limit, so it ends as what it is.");
  line("  sleep infinity");
  line("}");
  line("trap corvane_end_near USR1");
  line("");
  return s;
}

// An added SuperNode's job is never requeued: a requeue of the stack's job
// cancels it, and one of its own would rejoin a SuperLink that may be gone.
api::SpinRequest SuperNodeRequest(api::SpinRequest req) {
  req.Requeue.reset();
  return req;
}

}  // namespace

std::string SuperNodeJobName(const std::string& stackJobID) {
  return fmt::format("flower-supernode-{}", stackJobID);
}

Result<std::string> CreateFlowerStackScript(const api::SpinRequest& req, const std::string& apiHost,
                                            const std::string& apiPort,
                                            const std::string& credentialFile, bool insecureHTTP) {
  auto head =
      ScriptHead(req, {"--job-name=flower-stack", fmt::format("--nodes={}", req.NumNodes + 1)},
                 {"# Flower Stack Deployment",
                  "# This script deploys 1 server node + N client nodes in parallel"},
                 apiHost, apiPort, credentialFile, insecureHTTP);
  if (!head.ok()) return head.error();
  std::string s = std::move(head).value();
  auto line = [&s](const std::string& l) { s += l + "\n"; };
  line("# Launch server on first node");
  line(
      "srun --nodes=1 --ntasks=1 --nodelist=$(scontrol show hostname $SLURM_JOB_NODELIST | "
      "head -n 1) \\");
  line("  $CORVANE_BIN flowerserver &");
  line("");
  line("# Launch clients on remaining nodes");
  line("if [ $SLURM_NNODES -gt 1 ]; then");
  line("  CLIENT_NODES=$(scontrol show hostname $SLURM_JOB_NODELIST | tail -n +2)");
  line("  for node in $CLIENT_NODES; do");
  line("    srun --nodes=1 --ntasks=1 --nodelist=$node \\");
  line("      $CORVANE_BIN flowerclient &");
  line("  done");
  line("fi");
  line("");
  line("# Wait for all background processes");
  line("wait");
  return s;
}

Result<std::string> CreateSuperNodeScript(const api::SpinRequest& req,
                                          const std::string& stackJobID, const std::string& apiHost,
                                          const std::string& apiPort,
                                          const std::string& credentialFile, bool insecureHTTP) {
  // Named after the stack's job, so that a job can be checked to be one of
  // the stack's before it is cancelled.
  auto head =
      ScriptHead(SuperNodeRequest(req), {"--job-name=" + SuperNodeJobName(stackJobID), "--nodes=1"},
                 {"# One more SuperNode for the stack of job " + stackJobID,
                  fmt::format("export {}={}", api::kStackJobVariable, stackJobID)},
                 apiHost, apiPort, credentialFile, insecureHTTP);
  if (!head.ok()) return head.error();
  std::string s = std::move(head).value();
  auto line = [&s](const std::string& l) { s += l + "\n"; };
  line("srun --nodes=1 --ntasks=1 $CORVANE_BIN flowerclient &");
  line("wait");
  return s;
}

std::vector<std::string> SuperNodeOptions(const api::SpinRequest& req,
                                          const std::string& stackJobID) {
  std::vector<std::string> out = SbatchOptions(SuperNodeRequest(req));
  // Started only once the stack's job runs: its server is there to join.
  out.push_back("--dependency=after:" + stackJobID);
  return out;
}

}  // namespace corvane::slurm
