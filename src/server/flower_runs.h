#pragma once

// Flower's view of the stacks: the runs on each stack's SuperLink, read in
// the background through that stack's login proxy port, the way the owner's
// `flwr ls` reads them (the proxy secret as basic auth, the login node's
// CA), and kept per job for the replies, which never wait for Flower.
//
// One helper process for all stacks (flower/runs_helper: the venv's Python
// with Flower loaded once; a process per stack would cost each stack ~60 MB
// and seconds of CPU on a shared login node) is asked over a pipe, every
// interval, about each stack that has a ready server node in turn, each
// question naming the address to ask and each with a time limit. A failure
// keeps the stack's last list and records why. Flower's or the proxy's
// refusal only delays that stack's next question (a pause that doubles); a
// helper that hangs is killed, one that ends is started again, both after a
// pause that doubles with each failure in a row.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
  // The host of the login proxy, as dialled (each stack has a port of its
  // own there), the file of its secret, the CA it is checked against.
  std::string proxyHost = "127.0.0.1";
  std::string secretFile;
  std::string caFile;
  // Between two looks; the limit of one question; of the helper's start
  // (Python loading Flower); the longest pause before a restart; before a
  // stack refused is asked again (its SuperLink is back within that).
  std::chrono::milliseconds interval{3000};
  std::chrono::milliseconds callTimeout{10000};
  std::chrono::milliseconds startTimeout{60000};
  std::chrono::milliseconds maxBackoff{std::chrono::minutes(5)};
  std::chrono::milliseconds maxRefusalBackoff{std::chrono::minutes(1)};
  // Runs asked for: the newest, as many as `flwr ls` lists by default.
  int64_t limit = 20;
};

// The helper that `corvane start` runs: the venv's Python (`-I`, the script
// in the private temp directory), the login proxy on `proxyHost` (a
// wildcard host is reached on 127.0.0.1), the interval and time limit from
// CORVANE_FLOWER_RUNS_POLL_MS and CORVANE_FLOWER_RUNS_TIMEOUT_MS.
Result<FlowerRunsConfig> LoginProxyRunsConfig(const std::string& proxyHost);

// One live stack whose runs are read: its job, its login proxy address
// ("host:port"), and whether its SuperLink may be asked now.
struct RunsTarget {
  std::string jobID;
  std::string address;
  bool ask = false;
};

// `state`'s target at `proxyHost`:`proxyPort`: a running or degraded stack
// whose server node is ready is asked.
RunsTarget TargetOf(const api::FlowerStackState& state, const std::string& proxyHost,
                    int64_t proxyPort);

// Reads one answer line of the helper; an error for anything but a list or
// Flower's refusal. `refusal` receives the helper's {"error": ...}.
Result<std::vector<api::FlowerRun>> DecodeRunsAnswer(const std::string& line, std::string* refusal);

class FlowerRunsWatch {
 public:
  // Every live stack, asked in the order given; called on the watch's
  // thread with none of the watch's locks held.
  using TargetFn = std::function<std::vector<RunsTarget>()>;
  FlowerRunsWatch(const Logger& logger, FlowerRunsConfig config, TargetFn target);
  // Stops the thread and ends the helper.
  ~FlowerRunsWatch();
  FlowerRunsWatch(const FlowerRunsWatch&) = delete;
  FlowerRunsWatch& operator=(const FlowerRunsWatch&) = delete;

  // Looks every interval on a thread of its own.
  void Start();
  // One look: forgets the stacks that are gone (the helper goes with the
  // last one), starts the helper when due, asks it about each stack that is
  // due. Never concurrent with itself: the thread's, or a test's.
  void Tick();

  // The runs last read for `jobID`'s stack; empty for a job not watched.
  api::FlowerRuns Get(const std::string& jobID) const;
  // The same, and forgets them: the stack ended, its last record keeps them.
  api::FlowerRuns Take(const std::string& jobID);

  // The helper's process ID, 0 while none runs.
  pid_t HelperPID() const { return helper_pid_; }
  // Helpers started so far.
  int64_t HelperStarts() const { return helper_starts_; }

 private:
  // A watched stack's pacing and what was last logged about it; the tick's.
  struct Watched {
    std::string address;
    std::chrono::milliseconds backoff{0};
    std::chrono::steady_clock::time_point nextAsk{};
    std::chrono::steady_clock::time_point lastAsked{};
    std::string lastLoggedError;
    bool read = false;  // a list was read at least once
  };
  // Brings the watched stacks in line with `targets`; drops the helper's
  // clients of addresses no longer asked, and the helper with the last one.
  void Sync(const std::vector<RunsTarget>& targets);
  bool StartHelper(const std::vector<std::string>& waiting);
  // Asks about one stack; false when the helper failed (and is gone).
  bool Ask(const std::string& jobID, Watched& w);
  // Ends the helper, if one runs, after `grace` for it to go by itself;
  // returns how it ended ("" for a clean exit).
  std::string StopHelper(std::chrono::milliseconds grace = std::chrono::seconds(1));
  // The helper failed: it is ended when `end`, and started again after the
  // pause; `why` is recorded for each of `jobs`.
  void Fail(const std::vector<std::string>& jobs, const std::string& why, bool end);
  // What its end says, with its last word on standard error.
  std::string GoneReason();
  void RecordError(const std::string& jobID, const std::string& why);
  void RecordRuns(const std::string& jobID, std::vector<api::FlowerRun> runs);

  const Logger& logger_;
  const FlowerRunsConfig config_;
  const TargetFn target_;

  // What readers get, by job; guarded by data_mu_, never held while the
  // helper is asked. A job is entered by the tick that first sees it, so a
  // late answer for a job already taken is dropped.
  mutable std::mutex data_mu_;
  std::map<std::string, api::FlowerRuns> data_;

  // The tick's own: the stacks, the helper and its pacing.
  std::map<std::string, Watched> watched_;
  std::unique_ptr<process::LineChild> helper_;
  std::vector<std::string> helper_addresses_;  // the clients the helper holds
  std::chrono::steady_clock::time_point next_start_{};
  std::chrono::milliseconds backoff_;
  std::atomic<pid_t> helper_pid_{0};
  std::atomic<int64_t> helper_starts_{0};

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool stopping_ = false;  // guarded by wake_mu_
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace corvane::server
