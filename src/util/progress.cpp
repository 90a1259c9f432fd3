/*
 * Draws a spinner with a label and elapsed seconds from a background thread while a scope object
 * lives. line_mu guards the drawn line, which the thread, the destructor and the logger's hook all
 * touch; mu_ guards stop_, which ends the thread.
 */
#include "util/progress.h"
#include "util/fd.h"

#include <string_view>

#include <fmt/format.h>

#include "util/file.h"
#include "util/logger.h"

namespace corvane {
namespace {

// The terminal line is shared by every scope and the logger's hook.
std::mutex line_mu;
int drawn_fd = -1;  // fd holding a spinner line, -1 when none

// Caller holds line_mu.
void EraseLocked() {
  if (drawn_fd < 0) return;
  WriteAll(drawn_fd, "\r\033[K");
  drawn_fd = -1;
}

void EraseBeforeLogLine() {
  std::lock_guard<std::mutex> lock(line_mu);
  EraseLocked();
}

const char* const kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

ProgressScope::ProgressScope(std::string label, int fd)
    : label_(std::move(label)), fd_(fd), start_(std::chrono::steady_clock::now()) {
  if (::isatty(fd_) != 1) return;
  Logger::SetBeforeLineHook(&EraseBeforeLogLine);
  thread_ = std::thread([this] { Loop(); });
}

ProgressScope::~ProgressScope() {
  // No thread was started if fd is not a terminal, so nothing was drawn.
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // The thread is joined first, so this scope cannot redraw the line after the erase.
  std::lock_guard<std::mutex> lock(line_mu);
  EraseLocked();
}

void ProgressScope::Loop() {
  size_t frame = 0;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
            .count();
    {
      std::lock_guard<std::mutex> line(line_mu);
      WriteAll(fd_, fmt::format("\r\033[K{} {} ({}s)", kFrames[frame % std::size(kFrames)], label_,
                                secs));
      drawn_fd = fd_;
    }
    ++frame;
    // Releases mu_ while waiting, so the destructor can set stop_ and end the wait early.
    cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
  }
}

}  // namespace corvane
