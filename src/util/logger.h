#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Console logger: one line per call, a glyph per level, written with a single
// write(2) so lines from concurrent request threads never interleave.
// Takes no lock. Messages are fmt formats ("{}" placeholders).
class Logger {
 public:
  explicit Logger(bool verbose) : verbose_(verbose) {}

  template <typename... Args>
  void Info(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(Level::kInfo, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Success(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(Level::kSuccess, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warning(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(Level::kWarning, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Error(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(Level::kError, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (verbose_) Emit(Level::kDebug, fmt::format(f, std::forward<Args>(args)...));
  }
  // Prints on standard error and ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) const {
    Emit(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
    Exit();
  }

  // A change a program reading the log may act on: one line whose fields
  // (job_id, from, to, reason, ...) JSON lines carry as members of their own;
  // text lines carry only `message`. Fields with an empty value are left out.
  enum class Level { kInfo, kSuccess, kWarning, kError, kDebug, kFatal };
  using Fields = std::vector<std::pair<std::string_view, std::string>>;
  void Event(Level level, const Fields& fields, std::string_view message) const {
    Emit(level, message, &fields);
  }

  bool verbose() const { return verbose_; }

  // How every logger of the process writes its lines: glyph-prefixed text
  // for people (the default), or one JSON object per line ("ts", "level",
  // "msg" and an event's fields) for log collectors.
  enum class Format { kText, kJSON };
  static void SetFormat(Format format);

  // Hook for things that draw on the terminal (progress spinners): called
  // before every line is written so they can erase what they drew.
  using BeforeLineHook = void (*)();
  static void SetBeforeLineHook(BeforeLineHook hook);

 private:
  void Emit(Level level, std::string_view message, const Fields* fields = nullptr) const;
  [[noreturn]] static void Exit();

  bool verbose_;
};

// Verbose when asked, or when CORVANE_DEBUG=1.
Logger NewLogger(bool verbose);

// `text` safe to put in a log line when a peer chose it: control characters
// (C0, DEL and C1), backslashes and bytes that are not UTF-8 come out as
// escapes ("\n", "\x1b", "\u009b", "\\"), so the text can neither forge a
// line of its own nor drive the terminal. Other UTF-8 is kept.
std::string EscapeForLog(std::string_view text);

// The same for text a peer chose that is shown as it is laid out: line
// breaks, tabs and backslashes are kept, every other control character
// (ESC sequences, BEL, C1, CR) is escaped.
std::string EscapeForTerminal(std::string_view text);

// Process-wide logger for constructors that are given none. Never verbose.
extern const Logger DefaultLogger;

}  // namespace corvane
