#include <fmt/format.h>

#include "api/spin_options.h"
#include "home/paths.h"
#include "slurm/jobscript.h"
#include "util/netinfo.h"

namespace corvane::slurm {
const char* const kSharedNodesWarning =
    "the nodes may be shared with other users' jobs: on those nodes they can reach the "
    "SuperLink's and the SuperNodes' local ports and read run tokens in process lists";

bool SharesNodes(const api::SpinRequest& req) {
  return req.SharedNodes.value_or(false) && !req.Exclusive.value_or(false);
}

std::vector<std::string> SbatchOptions(const api::SpinRequest& req) {
  std::vector<std::string> out = api::SbatchValueOptions(req);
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

Result<std::string> CreateFlowerStackScript(const api::SpinRequest& req, const std::string& apiHost,
                                            const std::string& apiPort,
                                            const std::string& credentialFile, bool insecureHTTP) {
  auto binDir = home::GetCorvaneBinDir();
  if (!binDir.ok()) return binDir.error();
  auto logsDir = home::GetCorvaneLogsDir();
  if (!logsDir.ok()) return logsDir.error();

  std::string s;
  auto line = [&s](const std::string& l) { s += l + "\n"; };
  line("#!/bin/bash");
  line("#SBATCH --job-name=flower-stack");
  line(fmt::format("#SBATCH --nodes={}", req.NumNodes + 1));
  line("#SBATCH --ntasks-per-node=1");
  for (const std::string& option : SbatchOptions(req)) line("#SBATCH " + option);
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
  line("# Flower Stack Deployment");
  line("# This script deploys 1 server node + N client nodes in parallel");
  line("");
  const bool bareV6 = apiHost.find(':') != std::string::npos && apiHost.front() != '[';
  line(fmt::format("export CORVANE_API_SERVER={}://{}{}{}:{}", insecureHTTP ? "http" : "https",
                   bareV6 ? "[" : "", apiHost, bareV6 ? "]" : "", apiPort));
  if (insecureHTTP) line("export CORVANE_ALLOW_HTTP=1");
  line(fmt::format("export {}={}", api::kJobCredentialFileVariable, credentialFile));
  line("");
  line(fmt::format("CORVANE_BIN={}/corvane", binDir.value()));
  line("");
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

}  // namespace corvane::slurm
