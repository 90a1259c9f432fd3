#pragma once

// Flower's view of the stack: the runs on its SuperLink, read in the
// background through the login proxy, the way the owner's `flwr ls` reads
// them (the proxy secret as basic auth, the login node's CA), and kept for
// the replies, which never wait for Flower.
//
// One helper process per stack (flower/runs_helper: the venv's Python with
// Flower loaded once) is asked over a pipe every interval while the stack
// has a ready server node; every question has a time limit. A failure keeps
// the last list and records why. A helper that hangs is killed, one that
// ends is started again, both after a pause that doubles with each failure
// in a row (Python's start-up costs seconds of CPU on a shared login node).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/wire.h"
#include "util/line_child.h"
#include "util/logger.h"
#include "util/result.h"

namespace corvane::server {

struct FlowerRunsConfig {
  // Off: no helper, no runs (the default, for in-process tests).
  bool enabled = false;
  // The helper's command line and extra environment ("NAME=value").
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // When set, `scriptText` is written to `scriptFile` (0600) before each
  // start: the helper's program text, which `args` name.
  std::string scriptFile;
  std::string scriptText;
  // The login proxy ("host:port"), the file of its secret, the CA it is
  // checked against.
  std::string proxyAddress;
  std::string secretFile;
  std::string caFile;
  // Between two looks; the limit of one question; of the helper's start
  // (Python loading Flower); the longest pause before a restart.
  std::chrono::milliseconds interval{3000};
  std::chrono::milliseconds callTimeout{10000};
  std::chrono::milliseconds startTimeout{60000};
  std::chrono::milliseconds maxBackoff{std::chrono::minutes(5)};
  // Runs asked for: the newest, as many as `flwr ls` lists by default.
  int64_t limit = 20;
};

// The helper that `corvane start` runs: the venv's Python (`-I`, the script
// in the private temp directory), the login proxy at `proxyHost`:`proxyPort`
// (a wildcard host is reached on 127.0.0.1), the interval and time limit
// from CORVANE_FLOWER_RUNS_POLL_MS and CORVANE_FLOWER_RUNS_TIMEOUT_MS.
Result<FlowerRunsConfig> LoginProxyRunsConfig(const std::string& proxyHost, int proxyPort);

// Whose runs to read now: the stack's job ("" without a stack), and whether
// its SuperLink may be asked.
struct RunsTarget {
  std::string jobID;
  bool ask = false;
};

// A running or degraded stack whose server node is ready is asked.
RunsTarget TargetOf(const std::optional<api::FlowerStackState>& state);

// Reads one answer line of the helper; an error for anything but a list or
// Flower's refusal. `refusal` receives the helper's {"error": ...}.
Result<std::vector<api::FlowerRun>> DecodeRunsAnswer(const std::string& line, std::string* refusal);

class FlowerRunsWatch {
 public:
  using TargetFn = std::function<RunsTarget()>;
  FlowerRunsWatch(const Logger& logger, FlowerRunsConfig config, TargetFn target);
  // Stops the thread and ends the helper.
  ~FlowerRunsWatch();
  FlowerRunsWatch(const FlowerRunsWatch&) = delete;
  FlowerRunsWatch& operator=(const FlowerRunsWatch&) = delete;

  // Looks every interval on a thread of its own.
  void Start();
  // One look: ends the helper of a stack that is gone, starts one when due,
  // asks it. Never concurrent with itself: the thread's, or a test's.
  void Tick();

  // The runs last read for `jobID`'s stack; empty for any other job.
  api::FlowerRuns Get(const std::string& jobID) const;
  // The same, and forgets them: the stack ended, its last record keeps them.
  api::FlowerRuns Take(const std::string& jobID);

  // The helper's process ID, 0 while none runs.
  pid_t HelperPID() const { return helper_pid_; }
  // Helpers started so far.
  int64_t HelperStarts() const { return helper_starts_; }

 private:
  bool StartHelper(const std::string& jobID);
  void Ask(const std::string& jobID);
  // Ends the helper, if one runs, after `grace` for it to go by itself;
  // returns how it ended ("" for a clean exit).
  std::string StopHelper(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // The helper failed: it is ended when `end`, and started again after the
  // pause.
  void Fail(const std::string& jobID, const std::string& why, bool end);
  // What its end says, with its last word on standard error.
  std::string GoneReason();
  void RecordError(const std::string& jobID, const std::string& why);
  void RecordRuns(const std::string& jobID, std::vector<api::FlowerRun> runs);

  const Logger& logger_;
  const FlowerRunsConfig config_;
  const TargetFn target_;

  // What readers get; guarded by data_mu_, never held while the helper is
  // asked.
  mutable std::mutex data_mu_;
  std::string data_job_;
  api::FlowerRuns data_;

  // The tick's own: the helper and its pacing.
  std::unique_ptr<process::LineChild> helper_;
  std::string helper_job_;
  std::chrono::steady_clock::time_point next_start_{};
  std::chrono::milliseconds backoff_;
  std::string last_logged_error_;
  int64_t job_starts_ = 0;  // helpers started for helper_job_
  std::atomic<pid_t> helper_pid_{0};
  std::atomic<int64_t> helper_starts_{0};

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool stopping_ = false;  // guarded by wake_mu_
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace corvane::server
