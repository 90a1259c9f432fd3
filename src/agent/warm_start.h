#pragma once

// A Flower daemon whose Python start-up runs before its arguments are known.
// Importing Flower takes seconds; a client node would otherwise begin it only
// once its server node is up, and a server node only once the stack's TLS is
// made. The venv's interpreter loads the daemon's entry point, waits for one
// line on its standard input (the arguments, a JSON list), then runs the
// daemon as its own script would.

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::agent {

class WarmDaemon {
 public:
  WarmDaemon() = default;
  ~WarmDaemon();
  WarmDaemon(WarmDaemon&& other) noexcept;
  WarmDaemon& operator=(WarmDaemon&& other) noexcept;
  WarmDaemon(const WarmDaemon&) = delete;
  WarmDaemon& operator=(const WarmDaemon&) = delete;

  // Starts loading `name` (a Flower executable of the venv) with the
  // environment StartFlower gives. A venv without its own interpreter gets
  // no warm process: Launch then starts the daemon cold.
  static WarmDaemon Start(const std::string& name, const std::string& flwrHome, int logFd);

  // The warm process, -1 when there is none (or once launched).
  pid_t pid() const { return pid_; }

  // Hands the daemon `args` and returns its process. A warm process that
  // ended before it got them (reaped here; `gone` says why) is replaced by
  // a cold start.
  Result<pid_t> Launch(const std::vector<std::string>& args, std::string* gone);

 private:
  std::string name_;
  std::string flwr_home_;
  int log_fd_ = -1;
  pid_t pid_ = -1;
  int in_ = -1;  // our end of its standard input
};

}  // namespace corvane::agent
