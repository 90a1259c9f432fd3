#include "util/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace corvane {

const Logger DefaultLogger(false);

namespace {
std::atomic<Logger::BeforeLineHook> before_line_hook{nullptr};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

// CORVANE_DEBUG=1 turns Debug lines on for every command, so a user can see
// what the tools said without a rebuild.
Logger NewLogger(bool verbose) {
  const char* debug = std::getenv("CORVANE_DEBUG");
  return Logger(verbose || (debug != nullptr && std::string_view(debug) == "1"));
}

void Logger::SetBeforeLineHook(BeforeLineHook hook) { before_line_hook.store(hook); }

void Logger::Emit(Level level, std::string_view message) const {
  const char* prefix = "";
  int fd = STDOUT_FILENO;
  switch (level) {
    case Level::kInfo: prefix = "ℹ "; break;
    case Level::kSuccess: prefix = "✓ "; break;
    case Level::kWarning: prefix = "⚠ "; break;
    case Level::kDebug: prefix = "🔍 "; break;
    case Level::kError:
    case Level::kFatal:
      prefix = "✗ ";
      fd = STDERR_FILENO;
      break;
  }
  std::string line;
  line.reserve(message.size() + 8);
  line.append(prefix).append(message).push_back('\n');
  if (auto hook = before_line_hook.load()) hook();
  WriteAll(fd, line);
}

void Logger::Exit() { std::exit(1); }

}  // namespace corvane
