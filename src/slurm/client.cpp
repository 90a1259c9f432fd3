/*
 * Runs SLURM's command-line tools and turns what they print into results for the server. Tool runs
 * go through run(), which hands the tool's name to the runner, by default child processes with a
 * time limit. From there two paths part: RunChecked turns a failed run into an error, while Submit
 * and the job queries keep working with the failed run's output. Node lookups build on both, and
 * ToolReason condenses tool output for messages.
 */
#include "slurm/client.h"

#include <fmt/format.h>

#include "util/netinfo.h"
#include "util/process.h"

namespace corvane::slurm {

CommandResult ProcessRunner::Run(const std::string& tool,
                                 const std::vector<std::string>& args) const {
  CommandResult result;
  result.Command = tool + " ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) result.Command += " ";
    result.Command += args[i];
  }
  process::Options options;
  options.timeout = timeout_;
  process::Completed done;
  Status st = process::Run(tool, args, options, &done);
  result.Output = std::move(done.output);
  if (!st.ok()) result.Error = st.error();
  return result;
}

// A null runner is replaced by a ProcessRunner, so run() can use runner_ without a check. The
// logger is held by reference and must outlive the client.
SlurmClient::SlurmClient(const Logger& logger, std::shared_ptr<const CommandRunner> runner)
    : logger_(logger),
      runner_(runner ? std::move(runner) : std::make_shared<ProcessRunner>(kSlurmToolTimeout)) {}

CommandResult SlurmClient::run(SlurmTool tool, const std::vector<std::string>& args) const {
  // The enum value is the index, so SlurmTool and kSlurmTools must keep the same order: kScontrol
  // is 2 and gives "scontrol".
  return runner_->Run(kSlurmTools[static_cast<size_t>(tool)], args);
}

Result<CommandResult> SlurmClient::RunChecked(SlurmTool tool,
                                              const std::vector<std::string>& args) const {
  CommandResult result = run(tool, args);
  if (result.Error) {
    logger_.Debug("Command failed: {}, Error: {}", result.Command, result.Error->message());
    return Error::Wrap("command execution failed", *result.Error);
  }
  return result;
}

CommandResult SlurmClient::Submit(const std::string& script_path,
                                  const std::vector<std::string>& options) const {
  logger_.Debug("Submitting batch job: {}", script_path);
  std::vector<std::string> args = options;
  // The script goes last: sbatch hands whatever follows it to the script as arguments.
  args.push_back(script_path);
  return run(SlurmTool::kSbatch, args);
}

namespace {

// A job status the tool gave no answer for says why the tool failed.
JobStatus WithRunError(JobStatus st, const CommandResult& r) {
  // kUnknown is an answer although the tool failed, so it passes unchanged. For kNoAnswer, an
  // error "timed out" and the output "a\n b\n" give "timed out: a; b".
  if (st.kind == JobStatus::Kind::kNoAnswer && r.Error) {
    st.Detail = r.Error->message() + (st.Detail.empty() ? "" : ": " + ToolReason(st.Detail));
  }
  return st;
}

}  // namespace

JobStatus SlurmClient::QueryJob(const std::string& job_id) const {
  // run() and not RunChecked: a failed scontrol that prints "Invalid job id" must still reach the
  // parser to become kUnknown.
  CommandResult r = run(SlurmTool::kScontrol, {"show", "job", "-o", job_id});
  JobStatus st = ParseJobStatus(r.Output, r.Error.has_value());
  return WithRunError(std::move(st), r);
}

JobStatus SlurmClient::QueryAccounting(const std::string& job_id) const {
  // ParseAccounting reads the columns by position, so the order State,ExitCode,Reason must stay.
  // -n drops the header line, which would otherwise be taken for the job's record, and -P
  // separates the columns with "|".
  CommandResult r =
      run(SlurmTool::kSacct, {"-j", job_id, "-X", "-n", "-P", "-o", "State,ExitCode,Reason"});
  JobStatus st = ParseAccounting(r.Output, r.Error.has_value());
  return WithRunError(std::move(st), r);
}

Result<std::vector<std::string>> SlurmClient::JobNodeAddresses(const std::string& job_id) const {
  JobStatus job = QueryJob(job_id);
  if (job.kind != JobStatus::Kind::kActive) {
    return Error(fmt::format("job {} is not active", job_id));
  }
  if (job.NodeList.empty() || job.NodeList == "(null)") {
    return Error(fmt::format("job {} has no nodes yet", job_id));
  }
  auto addrs = NodeAddresses(job.NodeList);
  if (!addrs.ok()) return Error(fmt::format("{} of job {}", addrs.message(), job_id));
  return addrs;
}

Result<std::vector<std::string>> SlurmClient::NodeAddresses(const std::string& node_list) const {
  auto shown = RunChecked(SlurmTool::kScontrol, {"show", "node", "-o", node_list});
  if (!shown.ok()) return shown.error();
  std::vector<std::string> out;
  for (const std::string& addr : ParseNodeAddresses(shown->Output)) {
    auto resolved = ResolveHost(addr);
    // A node that does not resolve is skipped; with no address left the call ends in an error.
    if (!resolved.ok()) {
      logger_.Debug("Cannot resolve node address {}: {}", addr, resolved.message());
      continue;
    }
    out.insert(out.end(), resolved->begin(), resolved->end());
  }
  if (out.empty()) return Error(fmt::format("no address for the nodes {}", node_list));
  return out;
}

std::string ToolReason(const std::string& output, size_t limit) {
  std::string out;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    size_t a = line.find_first_not_of(" \t\r");
    size_t b = line.find_last_not_of(" \t\r");
    // A blank line has no such character and adds nothing: "a\n\n b \r\n" becomes "a; b".
    if (a != std::string::npos) {
      if (!out.empty()) out += "; ";
      out += line.substr(a, b - a + 1);
    }
    pos = end + 1;
  }
  // Control characters would break the one-line replies and logs it lands in.
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // text would turn into blanks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (out.size() > limit) out = out.substr(0, limit) + "...";
  return out;
}

Result<CommandResult> SlurmClient::Sinfo(const std::vector<std::string>& args) const {
  logger_.Debug("Executing sinfo command");
  return RunChecked(SlurmTool::kSinfo, args);
}

Result<CommandResult> SlurmClient::Scontrol(const std::vector<std::string>& args) const {
  logger_.Debug("Executing scontrol command");
  return RunChecked(SlurmTool::kScontrol, args);
}

Result<CommandResult> SlurmClient::Squeue(const std::vector<std::string>& args) const {
  logger_.Debug("Executing squeue command");
  return RunChecked(SlurmTool::kSqueue, args);
}

Result<CommandResult> SlurmClient::Scancel(const std::string& job_id) const {
  logger_.Debug("Cancelling job: {}", job_id);
  return RunChecked(SlurmTool::kScancel, {job_id});
}

Status SlurmClient::CheckSlurmAvailability() const {
  std::string missingCommands;
  for (const char* cmd : kSlurmTools) {
    // The loop goes on after a miss, so one error names all missing tools, such as "sbatch,
    // sacct".
    if (process::LookPath(cmd).ok()) continue;
    if (!missingCommands.empty()) missingCommands += ", ";
    missingCommands += cmd;
  }
  if (!missingCommands.empty()) return Error("SLURM commands not found: " + missingCommands);
  logger_.Success("All SLURM commands are available");
  return Status::Ok();
}

}  // namespace corvane::slurm
