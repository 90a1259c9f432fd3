#include "slurm/client.h"

#include "util/process.h"

namespace corvane {

namespace {
const std::vector<std::string> commands = {"sinfo",  "scontrol", "squeue", "sstat",
                                           "sacct", "sacctmgr", "sreport"};

// The last line with more than white space, without its surrounding white space.
std::string lastLine(const std::string& text) {
  constexpr const char* kSpace = " \t\r\n\v\f";
  size_t end = text.find_last_not_of(kSpace);
  if (end == std::string::npos) return "";
  size_t start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  start = text.find_first_not_of(kSpace, start);
  return text.substr(start, end + 1 - start);
}

}  // namespace

SlurmClient NewSlurmClient(const Logger* logger) {
  return SlurmClient(logger ? *logger : DefaultLogger);
}

Result<CommandResult> SlurmClient::executeCommand(const std::string& command,
                                                  const std::vector<std::string>& args,
                                                  std::string* failed_output,
                                                  const std::vector<std::string>& env) const {
  CommandResult result;
  result.Command = command + " ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) result.Command += " ";
    result.Command += args[i];
  }
  process::Completed done;
  process::Options options;
  options.extra_env = env;
  Status st = process::Run(command, args, options, &done);
  result.Output = std::move(done.output);
  if (!st.ok()) {
    logger_.Debug("Command failed: {}, Error: {}", result.Command, st.message());
    if (failed_output != nullptr) *failed_output = std::move(result.Output);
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
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& env) const {
  logger_.Debug("Submitting batch job: {}", script_path);
  std::vector<std::string> allArgs{script_path};
  allArgs.insert(allArgs.end(), args.begin(), args.end());
  std::string output;
  auto submitted = executeCommand("sbatch", allArgs, &output, env);
  if (submitted.ok()) return submitted;
  std::string reason = lastLine(output);
  if (reason.empty()) return submitted;
  return Error::WrapWith(submitted.message() + ": " + reason, submitted.error());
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
