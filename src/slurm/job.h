#pragma once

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
  std::string Detail;    // the tool's error text for kNoAnswer
};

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
