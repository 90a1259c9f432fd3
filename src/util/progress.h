#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace corvane {

// While alive, redraws "<frame> <label> (<n>s)" on the terminal line below
// the last logged line every 100 ms, and erases it when destroyed or when the
// logger is about to print. Put one around a long child process; it prints
// nothing at all unless `fd` is a terminal, so piped output stays exact.
// One scope at a time: the drawn line is process-wide state.
class ProgressScope {
 public:
  explicit ProgressScope(std::string label, int fd = STDOUT_FILENO);
  ~ProgressScope();
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  bool active() const { return thread_.joinable(); }

 private:
  void Loop();

  std::string label_;
  int fd_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace corvane
