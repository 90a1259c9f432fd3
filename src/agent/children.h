#pragma once

// The processes a node agent starts and the files it writes for the job:
// started, watched until they serve, and taken down with the agent.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/process.h"
#include "util/result.h"

namespace corvane::agent {

// Starts a Flower executable detached, its stdout and stderr appended to
// `logFd` (the node's log; /dev/null when -1), with the venv's bin first on
// PATH (Flower starts its app processes by bare name), Flower's phone-home
// features off and a Flower home of its own per job and node.
Result<pid_t> StartFlower(const std::string& name, const std::vector<std::string>& args,
                          const std::string& flwrHome, int logFd = -1);

// How StartFlower starts a Flower process, for starts of its own kind.
process::Options FlowerProcessOptions(const std::string& flwrHome, int logFd);

// Blocks until a process of `pid`'s tree listens at `host`:`port` or
// `timeout` passes. Something accepting there is not enough: on a node
// other users share, it may be theirs, and it would then serve this stack's
// apps or take its secrets. Fails at once when another process listens
// there or `pid` exits first.
Status WaitUntilHeld(const std::string& daemon, pid_t pid, const std::string& host, int64_t port,
                     std::chrono::milliseconds timeout);

// What the agent started and wrote. None of it may outlive the agent: the
// Flower processes would retry for ever without their peers, and the files
// (Flower home with the SuperExec secret and the SuperNode key, the stack's
// TLS files) hold secrets.
class Children {
 public:
  void AddProcess(pid_t pid, std::string name = "") {
    pids_.push_back(pid);
    names_.push_back(std::move(name));
  }
  // A process that ended and was reaped elsewhere: no longer ours to stop.
  void Forget(pid_t pid);
  void AddJobFiles(std::string path) { files_.push_back(std::move(path)); }

  // Asks the processes to stop, gives them a moment, kills what is left,
  // then removes the job's files.
  void Stop() const;

  // What ended a wait: a stop signal, one of the processes exiting, or
  // neither before the time was up.
  struct Event {
    int signal = 0;  // SIGTERM, SIGINT or SIGHUP; SIGUSR1: SLURM says the job's end is near
    pid_t pid = 0;   // a process that exited, no longer ours to stop
    std::string name;
    int exitCode = 0;  // its exit status, 128+signal for a signal
  };
  // Holds SIGTERM, SIGINT, SIGHUP and SIGCHLD for Wait from now on: call
  // once, before the first Wait.
  static void HoldSignals();
  // SLURM signals every process of a job step, so SIGUSR1, its word that the
  // job's end is near, would kill Flower before the agent could stop it
  // cleanly. Ignored from the start (the processes started later inherit
  // that) and held for Wait, which still receives it. Call first thing.
  static void HoldEndSignal();
  // Waits up to `timeout` for a stop signal or the exit of a process, and
  // reaps it.
  Event Wait(std::chrono::milliseconds timeout);

 private:
  std::vector<pid_t> pids_;
  std::vector<std::string> names_;
  std::vector<std::string> files_;
};

}  // namespace corvane::agent
