#pragma once

#include "client/session.h"
#include "util/result.h"

namespace corvane::client {

struct LogsOptions {
  bool follow = false;
  bool err = false;
  std::string node;  // a node's log, by its host name, instead of the job's output
};

// Prints the current stack job's output file (its error file with err) from
// the shared home, or with node that node's log; with follow, keeps printing
// what is appended until the stack is gone.
Status RunLogs(const ClientOptions& options, const LogsOptions& logs);

}  // namespace corvane::client
