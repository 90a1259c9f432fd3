// A Flower daemon loaded ahead of its arguments runs as its own script
// would, whichever way it ends up being started.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/warm_start.h"
#include "testutil.h"

namespace corvane::agent {
namespace {

using testutil::ScopedEnv;

constexpr const char* kDaemon = "flower-fake";

// What the daemon saw, as its record file says, once it has exited.
std::string RunToEnd(pid_t pid, const std::string& record) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return std::filesystem::exists(record) ? testutil::ReadTestFile(record) : "";
}

TEST(WarmDaemon, RunsAsItsScriptWould) {
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  struct Case {
    const char* name;
    bool interpreter;   // the venv has its own python3
    bool entryPoint;    // the daemon is a console script of an installed package
    bool killedBefore;  // the loaded process is gone before its arguments come
    const char* ran;    // which code ran it
  };
  const Case cases[] = {
      {"loaded entry point", true, true, false, "entry point"},
      {"no entry point: the script, once the arguments are there", true, false, false, "script"},
      {"no interpreter: started cold", false, true, false, "script"},
      {"loaded process gone: started cold", true, true, true, "script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    ScopedEnv home("HOME", dir.path());
    const std::string bin = dir.path() + "/.corvane/venv/flowerai-env/bin";
    const std::string record = dir.path() + "/record";
    ScopedEnv out("FAKE_RECORD", record);
    // The script itself, as pip would write one, and a stand-in of it for
    // telling which ran.
    testutil::WriteShellScript(bin + "/" + kDaemon,
                               "{ echo script; echo \"$0\"; printf '%s\\n' \"$@\"; "
                               "echo \"home=$FLWR_HOME\"; } > \"$FAKE_RECORD\"");
    if (c.interpreter) std::filesystem::create_symlink(python, bin + "/python3");
    const std::string site = dir.path() + "/site";
    ScopedEnv path("PYTHONPATH", site);
    if (c.entryPoint) {
      testutil::WriteTestFile(site + "/fakeflower.py", R"(import os, sys
def main():
    with open(os.environ["FAKE_RECORD"], "w") as f:
        print("entry point", sys.argv[0], *sys.argv[1:], sep="\n", file=f)
        print("home=" + os.environ["FLWR_HOME"], file=f)
        print("stdin=" + os.readlink("/proc/self/fd/0"), file=f)
)");
      testutil::WriteTestFile(site + "/fakeflower-1.0.dist-info/METADATA",
                              "Metadata-Version: 2.1\nName: fakeflower\nVersion: 1.0\n");
      testutil::WriteTestFile(site + "/fakeflower-1.0.dist-info/entry_points.txt",
                              "[console_scripts]\nflower-fake = fakeflower:main\n");
    }

    WarmDaemon warm = WarmDaemon::Start(kDaemon, dir.path() + "/flwr", -1);
    const pid_t loaded = warm.pid();
    EXPECT_EQ(loaded > 0, c.interpreter);
    if (c.killedBefore) {
      ::kill(loaded, SIGKILL);
      // Gone, not yet reaped: Launch reaps it.
      while (std::filesystem::exists(fmt::format("/proc/{}/status", loaded)) &&
             testutil::ReadTestFile(fmt::format("/proc/{}/status", loaded)).find("State:\tZ") ==
                 std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::string gone;
    auto pid = warm.Launch({"--port", "9 9", "--flag"}, &gone);
    ASSERT_TRUE(pid.ok()) << pid.message();
    EXPECT_EQ(pid.value() == loaded, c.interpreter && !c.killedBefore);
    EXPECT_EQ(!gone.empty(), c.killedBefore) << gone;
    EXPECT_EQ(warm.pid(), -1);

    const std::string seen = RunToEnd(pid.value(), record);
    const std::string script = bin + "/" + kDaemon;
    const std::string want = std::string(c.ran) + "\n" + script +
                             "\n--port\n9 9\n--flag\nhome=" + dir.path() + "/flwr\n";
    EXPECT_EQ(seen.substr(0, want.size()), want);
    if (std::string(c.ran) == "entry point") {
      EXPECT_NE(seen.find("stdin=/dev/null\n"), std::string::npos) << seen;
    }
  }
}

// An agent that fails before the arguments are known leaves no loaded
// process behind: it ends when the agent's end of its input closes.
TEST(WarmDaemon, EndsWhenNeverLaunched) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  testutil::TempDir dir;
  ScopedEnv home("HOME", dir.path());
  const std::string bin = dir.path() + "/.corvane/venv/flowerai-env/bin";
  testutil::WriteShellScript(bin + "/" + std::string(kDaemon), "exit 3");
  std::filesystem::create_symlink("/usr/bin/python3", bin + "/python3");
  pid_t pid = -1;
  {
    WarmDaemon warm = WarmDaemon::Start(kDaemon, dir.path() + "/flwr", -1);
    pid = warm.pid();
    ASSERT_GT(pid, 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace corvane::agent
