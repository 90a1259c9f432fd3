#pragma once

#include "client/session.h"
#include "util/result.h"

namespace corvane::client {

struct LogsOptions {
  bool follow = false;
  bool err = false;
};

// Prints the current stack job's output file (its error file with err) from
// the shared home; with follow, keeps printing what is appended until the
// stack is gone.
Status RunLogs(const ClientOptions& options, const LogsOptions& logs);

}  // namespace corvane::client
