/*
 * Checks the exact bytes the logger writes and the stream they go to, by holding a capture open
 * around the calls and comparing what it collected. The capture has to exist before the first
 * call, and threads that log must be joined before it is read. Expected glyphs are spelled as
 * UTF-8 bytes, so lengths count bytes, not characters. The fatal case ends its process and
 * therefore runs as a death test in a child.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "util/logger.h"

namespace corvane {
namespace {

using testutil::CapturedOutput;

enum class Op { kInfo, kSuccess, kWarning, kError, kDebug };

// The message goes in as an argument to "{}", not as the format itself, so braces in it would be
// printed rather than interpreted.
void Call(const Logger& l, Op op, const std::string& msg) {
  switch (op) {
    case Op::kInfo:
      l.Info("{}", msg);
      break;
    case Op::kSuccess:
      l.Success("{}", msg);
      break;
    case Op::kWarning:
      l.Warning("{}", msg);
      break;
    case Op::kError:
      l.Error("{}", msg);
      break;
    case Op::kDebug:
      l.Debug("{}", msg);
      break;
  }
}

TEST(Logger, EachLevelWritesItsPrefixToItsStream) {
  struct Case {
    const char* name;
    Op op;
    bool verbose;
    std::string out, err;  // exact bytes expected on each stream
  };
  const std::vector<Case> cases = {
      {"info", Op::kInfo, false, "\xE2\x84\xB9 msg 7\n", ""},
      {"success", Op::kSuccess, false, "\xE2\x9C\x93 msg 7\n", ""},
      {"warning", Op::kWarning, false, "\xE2\x9A\xA0 msg 7\n", ""},
      {"error", Op::kError, false, "", "\xE2\x9C\x97 msg 7\n"},
      {"debug quiet", Op::kDebug, false, "", ""},
      {"debug verbose", Op::kDebug, true, "\xF0\x9F\x94\x8D msg 7\n", ""},
      {"info verbose", Op::kInfo, true, "\xE2\x84\xB9 msg 7\n", ""},
  };
  for (const auto& c : cases) {
    Logger l = NewLogger(c.verbose);
    CapturedOutput cap;
    Call(l, c.op, "msg 7");
    std::string out = cap.Stdout(), err = cap.Stderr();
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

TEST(Logger, FormatsArgumentsAndHeadingsStartWithALoneGlyph) {
  Logger l = NewLogger(false);
  CapturedOutput cap;
  l.Info("\nAvailable endpoints:");
  l.Info("Port: {} of {}", "8080", 3);
  l.Warning("100%");
  EXPECT_EQ(cap.Stdout(),
            "\xE2\x84\xB9 \nAvailable endpoints:\n"
            "\xE2\x84\xB9 Port: 8080 of 3\n"
            "\xE2\x9A\xA0 100%\n");
}

// Text a peer chose stays on its own line and cannot drive the terminal.
TEST(Logger, EscapeForLog) {
  // The input with a NUL needs its length, 3 + 1 + 3 = 7, or the string would end at "nul". The
  // csi literal is split because \x9B would otherwise swallow the 2 as another hex digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"a\nimport /etc", "a\\nimport /etc"},
      {"cr\r tab\t", "cr\\r tab\\t"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},  // a literal "\n" stays told apart
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x8D", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x94\x8D"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\u009b2J"},                                                // C1 control as UTF-8
      {"raw\x9b\xff\xC3", "raw\\x9b\\xff\\xc3"},                       // not UTF-8
      {"\xE0\x80\x80\xED\xA0\x80", "\\xe0\\x80\\x80\\xed\\xa0\\x80"},  // overlong, surrogate
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out) << c.in;
}

TEST(Logger, DefaultLoggerIsQuiet) {
  EXPECT_FALSE(DefaultLogger.verbose());
  CapturedOutput cap;
  DefaultLogger.Debug("hidden");
  EXPECT_EQ(cap.Stdout(), "");
}

// Lines printed by concurrent request threads must never interleave.
TEST(Logger, ConcurrentLinesStayWhole) {
  Logger l = NewLogger(false);
  const std::string body(300, 'x');
  CapturedOutput cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) l.Info("{}-{}", t, body);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = testutil::SplitLines(cap.Stdout());
  ASSERT_EQ(lines.size(), 8u * 200u);
  for (const auto& line : lines) {
    // Three glyph bytes and a space, then one digit and a hyphen, then the body: 4 + 2 + 300 =
    // 306. This holds only while thread numbers have one digit.
    ASSERT_EQ(line.size(), 4 + 2 + body.size()) << line;
    ASSERT_EQ(line.substr(0, 4), "\xE2\x84\xB9 ");
  }
}

TEST(LoggerDeathTest, FatalPrintsOnStderrAndExitsWithStatusOne) {
  // This style runs the test binary anew for the child instead of only forking, which matters in a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Logger l = NewLogger(false);
  // The pattern is anchored at both ends, so a line from the call after Fatal would make it fail.
  EXPECT_EXIT(
      {
        l.Fatal("Server failed to start: {}", "boom");
        l.Error("after fatal");  // must never run
      },
      ::testing::ExitedWithCode(1), "^\xE2\x9C\x97 Server failed to start: boom\n$");
}

}  // namespace
}  // namespace corvane
