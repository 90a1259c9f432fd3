#include "slurm/client.h"

#include "util/process.h"

namespace corvane {

namespace {
const std::vector<std::string> commands = {"sinfo",  "scontrol", "squeue", "sstat",
                                           "sacct", "sacctmgr", "sreport"};
}

SlurmClient NewSlurmClient(const Logger* logger) {
  return SlurmClient(logger ? *logger : DefaultLogger);
}

Result<CommandResult> SlurmClient::executeCommand(const std::string& command,
                                                  const std::vector<std::string>& args) const {
  CommandResult result;
  result.Command = command + " ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) result.Command += " ";
    result.Command += args[i];
  }
  process::Completed done;
  Status st = process::Run(command, args, {}, &done);
  result.Output = std::move(done.output);
  if (!st.ok()) {
    logger_.Debug("Command failed: {}, Error: {}", result.Command, st.message());
    return Error::Wrap("command execution failed", st.error());
  }
  return result;
}

Result<CommandResult> SlurmClient::Sinfo(const std::vector<std::string>& args) const {
  logger_.Debug("Executing sinfo command");
  return executeCommand("sinfo", args);
}

Result<CommandResult> SlurmClient::Scontrol(const std::vector<std::string>& args) const {
  logger_.Debug("Executing scontrol command");
  return executeCommand("scontrol", args);
}

Result<CommandResult> SlurmClient::Squeue(const std::vector<std::string>& args) const {
  logger_.Debug("Executing squeue command");
  return executeCommand("squeue", args);
}

Result<CommandResult> SlurmClient::Sbatch(const std::string& script_path,
                                          const std::vector<std::string>& args) const {
  logger_.Debug("Submitting batch job: {}", script_path);
  std::vector<std::string> allArgs{script_path};
  allArgs.insert(allArgs.end(), args.begin(), args.end());
  return executeCommand("sbatch", allArgs);
}

Result<CommandResult> SlurmClient::Scancel(const std::string& job_id) const {
  logger_.Debug("Cancelling job: {}", job_id);
  return executeCommand("scancel", {job_id});
}

Status SlurmClient::CheckSlurmAvailability() const {
  std::string missingCommands;
  for (const auto& cmd : commands) {
    if (process::LookPath(cmd).ok()) continue;
    if (!missingCommands.empty()) missingCommands += ", ";
    missingCommands += cmd;
  }
  if (!missingCommands.empty()) return Error("SLURM commands not found: " + missingCommands);
  logger_.Success("All SLURM commands are available");
  return Status::Ok();
}

}  // namespace corvane
