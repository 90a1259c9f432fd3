#include "util/logger.h"
#include "util/fd.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "util/file.h"
#include "util/json.h"
#include "util/timestamp.h"

namespace corvane {

const Logger DefaultLogger(false);

namespace {
std::atomic<Logger::BeforeLineHook> before_line_hook{nullptr};
std::atomic<Logger::Format> line_format{Logger::Format::kText};

const char* LevelName(int level) {
  static constexpr const char* kNames[] = {"info", "info", "warning", "error", "debug", "fatal"};
  return kNames[level];
}
}  // namespace

// CORVANE_DEBUG=1 turns Debug lines on for every command, so a user can see
// what the tools said without a rebuild.
Logger NewLogger(bool verbose) {
  const char* debug = std::getenv("CORVANE_DEBUG");
  return Logger(verbose || (debug != nullptr && std::string_view(debug) == "1"));
}

void Logger::SetBeforeLineHook(BeforeLineHook hook) { before_line_hook.store(hook); }

void Logger::SetFormat(Format format) { line_format.store(format); }

void Logger::Emit(Level level, std::string_view message, const Fields* fields) const {
  if (line_format.load() == Format::kJSON) {
    json::Value v;
    v["ts"] = Timestamp::Now().RFC3339Nano();
    v["level"] = LevelName(static_cast<int>(level));
    v["msg"] = std::string(message);
    if (fields != nullptr) {
      for (const auto& [key, value] : *fields) {
        if (!value.empty()) v[std::string(key)] = value;
      }
    }
    const bool toStderr = level == Level::kError || level == Level::kFatal;
    // JSON escapes control characters itself; bytes that are not UTF-8
    // become U+FFFD instead of making the dump throw.
    WriteAll(toStderr ? STDERR_FILENO : STDOUT_FILENO,
             v.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n");
    return;
  }
  const char* prefix = "";
  int fd = STDOUT_FILENO;
  switch (level) {
    case Level::kInfo:
      prefix = "ℹ ";
      break;
    case Level::kSuccess:
      prefix = "✓ ";
      break;
    case Level::kWarning:
      prefix = "⚠ ";
      break;
    case Level::kDebug:
      prefix = "🔍 ";
      break;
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

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (at least two
// bytes long), or 0.
size_t MultiByteLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && b(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// `layout` keeps line breaks, tabs and backslashes as they are, for text
// shown on a terminal in lines of its own.
std::string Escape(std::string_view text, bool layout) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (layout && (c == '\n' || c == '\t')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\' && !layout) out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c >= 0x80) {
      if (size_t n = MultiByteLength(text.substr(i)); n > 0) {
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (n == 2 && c == 0xC2 && second <= 0x9F) {
          out += "\\u00";
          out += kHex[second >> 4];
          out += kHex[second & 0xF];
        } else {
          out.append(text.substr(i, n));
        }
        i += n;
        continue;
      }
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    ++i;
  }
  return out;
}

}  // namespace

std::string EscapeForLog(std::string_view text) { return Escape(text, false); }

std::string EscapeForTerminal(std::string_view text) { return Escape(text, true); }

}  // namespace corvane
