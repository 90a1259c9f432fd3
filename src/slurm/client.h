#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "slurm/job.h"
#include "util/logger.h"
#include "util/result.h"

namespace corvane::slurm {

// One run of a SLURM tool.
struct CommandResult {
  std::string Command;                    // tool, a blank, the arguments joined by blanks
  std::string Output;                     // stdout and stderr as they arrived
  std::optional<::corvane::Error> Error;  // none when the tool ended with status 0
};

// Runs one tool to its end. A run that fails has Error set and keeps what the
// tool printed, so callers can show SLURM's own reason.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const std::string& tool,
                            const std::vector<std::string>& args) const = 0;
};

// Child processes with a time limit: a controller that hangs must not hang
// the caller for ever.
class ProcessRunner : public CommandRunner {
 public:
  explicit ProcessRunner(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  CommandResult Run(const std::string& tool, const std::vector<std::string>& args) const override;

 private:
  std::chrono::milliseconds timeout_;
};

inline constexpr std::chrono::seconds kSlurmToolTimeout{60};

// The SLURM tools the server runs, in kSlurmTools' order.
enum class SlurmTool { kSbatch, kScancel, kScontrol, kSinfo, kSqueue, kSacct };
inline constexpr std::array<const char*, 6> kSlurmTools = {"sbatch", "scancel", "scontrol",
                                                           "sinfo",  "squeue",  "sacct"};

// Runs SLURM's command-line tools on the login node. Shared by all request
// threads; holds its logger and its runner, both immutable.
class SlurmClient {
 public:
  explicit SlurmClient(const Logger& logger, std::shared_ptr<const CommandRunner> runner = nullptr);

  Result<CommandResult> Sinfo(const std::vector<std::string>& args) const;
  Result<CommandResult> Scontrol(const std::vector<std::string>& args) const;
  Result<CommandResult> Squeue(const std::vector<std::string>& args) const;
  Result<CommandResult> Scancel(const std::string& job_id) const;

  // sbatch, keeping what it printed on failure too. `options` go before the
  // script, where sbatch lets them win over its SBATCH_* environment.
  CommandResult Submit(const std::string& script_path,
                       const std::vector<std::string>& options = {}) const;
  // `scontrol show job -o <id>`, read into what the server needs to know.
  JobStatus QueryJob(const std::string& job_id) const;
  // The job's record in the site's accounting (`sacct`), for a job the
  // controller no longer remembers; kNoAnswer where the site keeps none.
  JobStatus QueryAccounting(const std::string& job_id) const;
  // The addresses of a running job's nodes as SLURM reaches them (each
  // NodeAddr, resolved); an error while the job has no nodes yet or SLURM
  // cannot say. Blocks on SLURM and the resolver: never on an I/O thread.
  Result<std::vector<std::string>> JobNodeAddresses(const std::string& job_id) const;
  // The same for a node list SLURM gave (`JobStatus::NodeList`).
  Result<std::vector<std::string>> NodeAddresses(const std::string& node_list) const;
  // Looks every tool in kSlurmTools up on PATH; runs nothing.
  Status CheckSlurmAvailability() const;

 private:
  // Every tool runs through here, so none escapes the time limit or the
  // start-up probe.
  CommandResult run(SlurmTool tool, const std::vector<std::string>& args) const;
  // On failure the result is lost to the caller; every caller here reads it
  // only on success.
  Result<CommandResult> RunChecked(SlurmTool tool, const std::vector<std::string>& args) const;
  const Logger& logger_;
  std::shared_ptr<const CommandRunner> runner_;
};

// The tool's text for an error reply: blanks trimmed, lines joined with "; ",
// at most `limit` bytes.
std::string ToolReason(const std::string& output, size_t limit = 512);

}  // namespace corvane::slurm
