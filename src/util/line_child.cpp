/*
 * Exchanges lines with a child process, timing each wait against a steady-clock deadline. Send
 * pushes a line into the child's input; ReadLine gathers output in a buffer and cuts lines from
 * it. Standard error is drained along the way into a bounded tail, where LastErrorLine looks for
 * the last message. End closes the input, reaps the child once and remembers the outcome, and the
 * destructor goes through it too. Nothing here locks, so calls on one object must not overlap.
 */
#include "util/line_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace corvane::process {
namespace {

using Clock = std::chrono::steady_clock;

// How much of standard error is kept: enough for a traceback's last lines.
constexpr size_t kErrTailBytes = 8192;

int MillisLeft(Clock::time_point deadline) {
  // The cast truncates, so less than a full millisecond left counts as 0, which callers treat as
  // expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::string HowEnded(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : fmt::format("exit status {}", code);
  }
  if (WIFSIGNALED(status)) {
    // The description is lowercased below: SIGKILL's "Killed" gives "signal: killed". A signal
    // without a description is named by its number.
    const char* desc = sigdescr_np(WTERMSIG(status));
    std::string name = desc ? desc : fmt::format("signal {}", WTERMSIG(status));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return "signal: " + name;
  }
  return "ended abnormally";
}

}  // namespace

Result<std::unique_ptr<LineChild>> LineChild::Start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    const Options& options, size_t maxLine) {
  auto pipes = SpawnPiped(program, args, options);
  if (!pipes.ok()) return pipes.error();
  // Standard error is only ever drained, never waited on.
  ::fcntl(pipes->err, F_SETFL, ::fcntl(pipes->err, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<LineChild>(new LineChild(pipes.value(), maxLine));
}

LineChild::~LineChild() { End(std::chrono::milliseconds(200)); }

void LineChild::CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

Status LineChild::Send(std::string_view line, std::chrono::milliseconds limit) {
  if (pipes_.in < 0) return Error("the child's input is closed", ErrorCode::kUnavailable);
  std::string data(line);
  data += '\n';
  const auto deadline = Clock::now() + limit;
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE that could end
    // this process; MSG_DONTWAIT leaves the waiting to poll, which knows the deadline.
    ssize_t n =
        ::send(pipes_.in, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{pipes_.in, POLLOUT, 0};
      int left = MillisLeft(deadline);
      // A poll interrupted by a signal returns -1, so it falls through and retries with the time
      // that remains.
      if (left == 0 || ::poll(&p, 1, left) == 0) {
        return Error(fmt::format("the child took no input for {} ms", limit.count()),
                     ErrorCode::kBusy);
      }
      continue;
    }
    return Error::FromErrno("write to the child", errno);
  }
  return Status::Ok();
}

bool LineChild::DrainErr() {
  if (pipes_.err < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipes_.err, buf, sizeof buf);
    if (n > 0) {
      err_tail_.append(buf, static_cast<size_t>(n));
      // Drops the oldest bytes: 8000 kept plus 4096 read make 12096, so the first 3904 go.
      if (err_tail_.size() > kErrTailBytes) err_tail_.erase(0, err_tail_.size() - kErrTailBytes);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so this is how the loop ends while the child still has
    // standard error open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    CloseFd(&pipes_.err);  // its end, or an error that ends it as well
    return false;
  }
}

LineChild::Read LineChild::ReadLine(std::string* line, std::chrono::milliseconds limit,
                                    const std::function<bool()>& cancelled) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered lines come before the checks for closure, cancellation and time, so lines already
    // read are still handed out after the child closes its output. Text without a final line break
    // is not.
    if (size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
      *line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      // The long line has already left the buffer, so the next call starts at the line after it.
      if (line->size() > max_line_) {
        line->clear();
        return Read::kTooLong;
      }
      return Read::kLine;
    }
    // Checked before each read, this keeps the buffer within max_line_ plus one 65536-byte read.
    if (out_buf_.size() > max_line_) return Read::kTooLong;
    if (pipes_.out < 0) return Read::kClosed;
    if (cancelled && cancelled()) return Read::kCancelled;
    int left = MillisLeft(deadline);
    if (left == 0) return Read::kTimedOut;
    // Short slices let `cancelled` be asked again while the child is silent; an expired slice
    // returns 0 from poll and loops back to the deadline check.
    if (cancelled) left = std::min(left, 100);
    pollfd p[2] = {{pipes_.out, POLLIN, 0}, {pipes_.err, POLLIN, 0}};
    int ready = ::poll(p, pipes_.err >= 0 ? 2 : 1, left);
    if (ready < 0 && errno != EINTR) return Read::kClosed;
    if (ready <= 0) continue;
    // A hang-up counts as an event too: DrainErr then reads the end and closes the descriptor,
    // which keeps the next poll from waking for it again.
    if (pipes_.err >= 0 && p[1].revents != 0) DrainErr();
    if (p[0].revents == 0) continue;
    char buf[65536];
    ssize_t n = ::read(pipes_.out, buf, sizeof buf);
    if (n > 0) {
      out_buf_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseFd(&pipes_.out);
    }
  }
}

std::string LineChild::LastErrorLine() {
  DrainErr();
  size_t end = err_tail_.size();
  // Walks back line by line. For "a\nb\n\n" the two empty candidates at the end are passed over
  // and "b" is returned.
  while (end > 0) {
    size_t start = err_tail_.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string_view candidate(err_tail_.data() + start, end - start);
    if (candidate.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == '\n')) {
        candidate.remove_suffix(1);
      }
      return std::string(candidate);
    }
    end = start > 0 ? start - 1 : 0;
  }
  return "";
}

std::string LineChild::End(std::chrono::milliseconds grace) {
  if (ended_) return how_ended_;
  // Set before the work, so the child is waited for only once; after reaping, its pid may belong
  // to another process.
  ended_ = true;
  CloseFd(&pipes_.in);
  const auto deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pipes_.pid, &status, WNOHANG);
    if (r == pipes_.pid) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      how_ended_ = "not a child of ours any more";
      status = -1;
      break;
    }
    // Keeps a child that is blocked writing to a full standard error from using up its grace.
    DrainErr();
    if (Clock::now() >= deadline) {
      ::kill(pipes_.pid, SIGKILL);
      while (::waitpid(pipes_.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // -1 marks a failed waitpid, whose text is already set and has no status to decode.
  if (status != -1) how_ended_ = HowEnded(status);
  // Collects what the child wrote just before it ended, so LastErrorLine still works after the
  // descriptors are closed.
  DrainErr();
  CloseFd(&pipes_.out);
  CloseFd(&pipes_.err);
  return how_ended_;
}

}  // namespace corvane::process
