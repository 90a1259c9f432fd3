#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "testutil.h"
#include "util/env.h"
#include "util/strings.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Tests and sites set these by hand: anything but a whole number must fall
// back, never be half-read ("5s" as 5 ms, "1e3" as 1).
TEST(Env, OnlyWholeNumbersAreRead) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"19092", 19092},
      {"+7", 7},
      {"-1", -1},
      {"0", 0},
      {"abc", std::nullopt},
      {" 9000", std::nullopt},
      {"9000 ", std::nullopt},
      {"90.5", std::nullopt},
      {"5s", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"++1", std::nullopt},
      {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv env("CORVANE_TEST_ENV_INT", c.value);
    EXPECT_EQ(EnvInt("CORVANE_TEST_ENV_INT"), c.want) << c.value.value_or("<unset>");
  }
  // A wait of zero or less would spin: the fallback holds.
  for (const char* v : {"0", "-5", "soon"}) {
    testutil::ScopedEnv env("CORVANE_TEST_ENV_INT", v);
    EXPECT_EQ(EnvMillis("CORVANE_TEST_ENV_INT", 5s), 5000ms) << v;
  }
  testutil::ScopedEnv env("CORVANE_TEST_ENV_INT", "40");
  EXPECT_EQ(EnvMillis("CORVANE_TEST_ENV_INT", 5s), 40ms);
}

TEST(Strings, TrimSpaceTakesEveryAsciiBlank) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fkey ssh-ed25519 AAAA\n\n"), "key ssh-ed25519 AAAA");
  EXPECT_EQ(TrimSpace(" \n\t "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
}

}  // namespace
}  // namespace corvane
