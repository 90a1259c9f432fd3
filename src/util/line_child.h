#pragma once

// A long-lived child spoken to in lines: a request written to its standard
// input, its answer read back as one line of its standard output, each wait
// with a time limit. What it says on its standard error is kept (its last
// lines), to tell why it failed.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.h"
#include "util/result.h"

namespace corvane::process {

class LineChild {
 public:
  // Starts `program` (see SpawnPiped). Lines longer than `maxLine` bytes are
  // refused as kTooLong.
  static Result<std::unique_ptr<LineChild>> Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const Options& options = {},
                                                  size_t maxLine = 4 << 20);
  // Ends the child (as End with a short grace) and reaps it.
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  // Writes `line` and a line break. Fails when the child has closed its
  // input or is gone, or does not take it within `limit`.
  Status Send(std::string_view line, std::chrono::milliseconds limit);

  enum class Read {
    kLine,       // *line holds the next line, without its break
    kTimedOut,   // no whole line within the limit
    kClosed,     // the child closed its output: it ended, or soon will
    kCancelled,  // `cancelled` said so
    kTooLong,    // a line longer than maxLine
  };
  // Waits at most `limit` for the next line; `cancelled`, when given, is
  // asked about every 100 ms and ends the wait early.
  Read ReadLine(std::string* line, std::chrono::milliseconds limit,
                const std::function<bool()>& cancelled = {});

  // The last line the child wrote on its standard error that is not blank,
  // "" when none.
  std::string LastErrorLine();

  // Closes the child's input, gives it `grace` to exit, then kills it; reaps
  // it. Returns how it ended ("exit status 1", "signal: killed"); "" when it
  // exited with 0. Called again, returns the first answer.
  std::string End(std::chrono::milliseconds grace);

  pid_t pid() const { return pipes_.pid; }

 private:
  LineChild(Pipes pipes, size_t maxLine) : pipes_(pipes), max_line_(maxLine) {}
  // Reads what standard error holds without waiting. False at its end.
  bool DrainErr();
  void CloseFd(int* fd);

  Pipes pipes_;
  size_t max_line_;
  std::string out_buf_;   // read from stdout, not yet handed out as a line
  std::string err_tail_;  // the last bytes of stderr
  bool ended_ = false;
  std::string how_ended_;
};

}  // namespace corvane::process
