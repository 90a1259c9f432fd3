#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::slurm {

// What SLURM says of one job.
struct JobStatus {
  enum class Kind {
    kActive,    // pending, running, or on its way out (COMPLETING)
    kEnded,     // a final state
    kUnknown,   // SLURM no longer knows the job ID
    kNoAnswer,  // the tool failed for another reason: nothing is known
  };
  Kind kind = Kind::kNoAnswer;
  std::string State;     // e.g. "PENDING", "TIMEOUT"
  std::string Reason;    // e.g. "Resources", "None"
  std::string ExitCode;  // "0:0"
  std::string EndTime;   // as SLURM prints it; "Unknown" while running
  std::string NodeList;  // "node[1-3]"; "" or "(null)" before nodes are allocated
  int64_t Restarts = 0;  // how often SLURM has put the job back in the queue
  std::string Name;      // JobName
  std::string User;      // the user name of UserId ("alice" of "alice(1000)")
  std::string Detail;    // the tool's error text for kNoAnswer
};

// Reads what `sacct -j <id> -X -n -P -o State,ExitCode,Reason` prints: the
// job's record in the site's accounting, which outlives what the controller
// remembers. No line is kUnknown; a failed tool (no accounting on the site)
// is kNoAnswer.
JobStatus ParseAccounting(const std::string& output, bool failed);

// When a job's time limit ends, from an EndTime SLURM prints in the
// controller's local time ("2026-12-17T13:50:00"); nullopt for "Unknown",
// "None" and anything else.
std::optional<std::chrono::system_clock::time_point> ParseSlurmTime(const std::string& text);

// Reads `scontrol show job -o` output (one line of Key=Value words).
// `failed` tells whether the tool exited non-zero; "Invalid job id" is the
// only failure that counts as an answer.
JobStatus ParseJobStatus(const std::string& output, bool failed);

// The NodeAddr of every line of `scontrol show node -o` output (NodeHostName
// where a line has no NodeAddr): how the controller reaches each node.
std::vector<std::string> ParseNodeAddresses(const std::string& output);

// The job ID from what sbatch printed: the ID after "Submitted batch job" at
// the start of any line; empty when there is none.
std::string ParseJobID(const std::string& output);

}  // namespace corvane::slurm
