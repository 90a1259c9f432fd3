#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/logger.h"
#include "util/result.h"

namespace corvane {

// One run of a SLURM tool.
struct CommandResult {
  std::string Command;  // tool, a blank, the arguments joined by blanks
  std::string Output;   // stdout and stderr as they arrived
  std::optional<::corvane::Error> Error;  // none when the tool ended with status 0
};

// Runs SLURM's command-line tools on the login node. Never parses what they
// print. Shared by all request threads; holds nothing but its logger.
class SlurmClient {
 public:
  explicit SlurmClient(const Logger& logger) : logger_(logger) {}

  Result<CommandResult> Sinfo(const std::vector<std::string>& args) const;
  Result<CommandResult> Scontrol(const std::vector<std::string>& args) const;
  Result<CommandResult> Squeue(const std::vector<std::string>& args) const;
  // A refusal ends with sbatch's last line of output: the reason (an unknown
  // partition, account or feature) the person who asked for the job needs.
  // `env` changes sbatch's environment as process::Options::extra_env does.
  Result<CommandResult> Sbatch(const std::string& script_path,
                               const std::vector<std::string>& args = {},
                               const std::vector<std::string>& env = {}) const;
  Result<CommandResult> Scancel(const std::string& job_id) const;
  // Looks every tool up on PATH; runs nothing.
  Status CheckSlurmAvailability() const;

 private:
  // On failure the result is lost to the caller, but for what the tool
  // printed when `failed_output` asks for it.
  Result<CommandResult> executeCommand(const std::string& command,
                                       const std::vector<std::string>& args,
                                       std::string* failed_output = nullptr,
                                       const std::vector<std::string>& env = {}) const;
  const Logger& logger_;
};

SlurmClient NewSlurmClient(const Logger* logger);

}  // namespace corvane
