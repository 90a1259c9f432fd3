#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::process {

// What happens to the child's standard output and error.
enum class Output {
  kDiscard,     // both on /dev/null
  kCombined,    // both into one pipe, in arrival order
  kStdoutOnly,  // stdout captured, stderr on /dev/null
  kToFd,        // both onto Options::output_fd (Spawn only): a log file the caller opened
};

struct Options {
  std::string cwd;                     // empty: inherited
  std::vector<std::string> extra_env;  // "NAME=value", win over inherited ones
  Output output = Output::kCombined;
  int output_fd = -1;  // with Output::kToFd

  // Zero: no limit. Otherwise the child is killed when it runs longer, and
  // Run fails with "timed out after ...".
  std::chrono::milliseconds timeout{0};
  // A file to read standard input from instead of /dev/null: the way to hand
  // a child a secret without putting it on its command line.
  std::string stdin_path;
  // A descriptor to read standard input from instead (Spawn only): the
  // caller keeps the other end, to say something to the child later.
  int stdin_fd = -1;
};

// Captured text of a finished child. Also present when the child failed, so
// callers can still show what it printed.
struct Completed {
  std::string output;
  int exit_code = -1;  // -1 when it did not exit normally
};

// Finds an executable file for `name`: a name containing '/' is taken as a
// path; otherwise PATH is searched, skipping directories and files without
// execute permission.
Result<std::string> LookPath(const std::string& name);

// Runs `program` with `args` (argv[1..]), stdin as `options` says, no descriptor but
// 0-2 inherited, and waits for it. Fails with "exit status N",
// "signal: NAME" or a start error; `out` receives the captured text in every
// case.
Status Run(const std::string& program, const std::vector<std::string>& args, const Options& options,
           Completed* out);

// Starts `program` with stdin on /dev/null (or `options.stdin_fd`), stdout and stderr on /dev/null
// or, with Output::kToFd, on `options.output_fd`, and does not wait for it.
// Returns the child's process ID.
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const Options& options = {});

// A child started with SpawnPiped: the caller writes its standard input and
// reads its standard output and its standard error, each a descriptor of
// its own (close-on-exec, the caller's to close). `in` is a socket: a write
// to a child that has gone fails with EPIPE when sent with MSG_NOSIGNAL.
struct Pipes {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `program` with its three standard streams connected to the caller
// (Options::output, output_fd and stdin_path are not read), and does not
// wait for it. See LineChild (util/line_child.h) for talking to it in lines.
Result<Pipes> SpawnPiped(const std::string& program, const std::vector<std::string>& args,
                         const Options& options = {});

// The current environment with `extra` entries appended; an extra entry
// replaces an inherited one of the same name.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& extra);

}  // namespace corvane::process
