// The node agents' settings and their early failures (the full agents run on
// the cluster in tests/integration).
#include <gtest/gtest.h>

#include "cmd/agent.h"
#include "testutil.h"

namespace corvane::cmd {
namespace {

using testutil::RunCorvane;
using testutil::ScopedEnv;

TEST(GetEnvInt, Parsing) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  } cases[] = {
      {std::nullopt, 9092},
      {"", 9092},
      {"19092", 19092},
      {"+7", 7},
      {"-1", -1},
      {"0", 0},
      {"abc", 9092},
      {" 9000", 9092},
      {"9000 ", 9092},
      {"90.5", 9092},
      {"0x10", 9092},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 9092},
      {"-9223372036854775809", 9092},
      {"-", 9092},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CORVANE_TEST_PORT", c.value);
    EXPECT_EQ(getEnvInt("CORVANE_TEST_PORT", 9092), c.want) << c.value.value_or("<unset>");
  }
}

TEST(Agents, NeedTheControlServerURL) {
  for (const char* agent : {"flowerserver", "flowerclient"}) {
    auto r = RunCorvane({agent}, {.env = {{"CORVANE_API_SERVER", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 1) << agent;
    std::string first = std::string(agent) == "flowerserver" ? "ℹ Starting Flower server stack...\n"
                                                             : "ℹ Starting Flower client stack...\n";
    EXPECT_EQ(r.out, first) << agent;
    EXPECT_EQ(r.err, "✗ CORVANE_API_SERVER environment variable not set\n") << agent;
  }
}

TEST(Agents, ServerWithoutFlowerEnvironmentFails) {
  testutil::TempDir home;
  auto r = RunCorvane({"flowerserver"}, {.env = {{"HOME", home.path()},
                                                 {"CORVANE_API_SERVER", "http://127.0.0.1:1"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ℹ Starting flower-superlink...\n"), std::string::npos);
  EXPECT_EQ(r.err.rfind("✗ Failed to start superlink: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(home.path() + "/.corvane/venv/flowerai-env/bin/flower-superlink"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::cmd
