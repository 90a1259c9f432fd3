// Child processes: lookup on PATH, environment, working directory, standard
// streams, inherited descriptors and how a child's end is reported.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"
#include "util/process.h"

namespace corvane {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteExecutable;
using testutil::WriteTestFile;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
// failed run is recorded and whatever output it left is still returned. The message is asked for
// only on failure.
std::string RunOk(const std::string& program, const std::vector<std::string>& args,
                  const process::Options& opt = {}) {
  process::Completed done;
  Status st = process::Run(program, args, opt, &done);
  EXPECT_TRUE(st.ok()) << program << ": " << (st.ok() ? "" : st.message());
  return done.output;
}

TEST(LookPath, SkipsWhatCannotBeExecuted) {
  TempDir a, b, c;
  WriteTestFile(a / "tool", "#!/bin/sh\necho a\n", 0644);  // not executable
  ::mkdir((b / "tool").c_str(), 0755);                     // a directory
  WriteExecutable(c / "tool", "#!/bin/sh\necho c\n");
  // The two unusable entries come first, so the search must pass over both and go on to c instead
  // of stopping at the first name that matches.
  ScopedEnv path("PATH", a.path() + ":" + b.path() + ":" + c.path());

  auto found = process::LookPath("tool");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found.value(), c / "tool");
  // Running by bare name must reach the same file that LookPath found.
  EXPECT_EQ(RunOk("tool", {}), "c\n");

  auto missing = process::LookPath("nosuch-tool");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "exec: \"nosuch-tool\": executable file not found in $PATH");

  // A name with a slash is a path and is not searched for.
  EXPECT_TRUE(process::LookPath(c / "tool").ok());
  EXPECT_FALSE(process::LookPath(a / "tool").ok());
  EXPECT_FALSE(process::LookPath("sub/tool").ok());
}

TEST(ProcessRun, EnvironmentAndWorkingDirectory) {
  ScopedEnv inherited("CORVANE_TEST_INHERITED", "from-parent");
  ScopedEnv overridden("CORVANE_TEST_OVERRIDDEN", "from-parent");
  process::Options opt;
  // One name is already in the parent's environment and one is new. The count of 1 from grep shows
  // that the override replaces the inherited entry and does not leave a duplicate beside it.
  opt.extra_env = {"CORVANE_TEST_OVERRIDDEN=from-extra", "CORVANE_TEST_NEW=new"};
  EXPECT_EQ(RunOk("bash",
                  {"-c",
                   "echo \"$CORVANE_TEST_INHERITED $CORVANE_TEST_OVERRIDDEN $CORVANE_TEST_NEW\"; "
                   "env | grep -c '^CORVANE_TEST_OVERRIDDEN='"},
                  opt),
            "from-parent from-extra new\n1\n");

  TempDir dir;
  char real[PATH_MAX];
  // The pwd program prints the physical directory, so the expected path has its symbolic links
  // resolved too.
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  process::Options in_dir;
  in_dir.cwd = dir.path();
  EXPECT_EQ(RunOk("pwd", {}, in_dir), std::string(real) + "\n");
}

TEST(ProcessRun, StandardStreams) {
  // stdin is the null device: a reader sees end of file at once.
  EXPECT_EQ(RunOk("bash", {"-c", "cat; readlink /proc/self/fd/0"}), "/dev/null\n");

  // The lines alternate between the streams, so the combined mode passes only if arrival order is
  // kept. Reading two separate pipes could give one, three, two, four.
  const std::string script = "echo one; echo two >&2; echo three; echo four >&2";
  struct Case {
    process::Output mode;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{process::Output::kCombined, "one\ntwo\nthree\nfour\n"},
                                         {process::Output::kStdoutOnly, "one\nthree\n"},
                                         {process::Output::kDiscard, ""}}) {
    process::Options opt;
    opt.output = c.mode;
    EXPECT_EQ(RunOk("bash", {"-c", script}, opt), c.want) << static_cast<int>(c.mode);
  }

  // Arguments go through untouched, without a shell.
  EXPECT_EQ(RunOk("printf", {"[%s]", "a b", "$HOME", "*", ""}), "[a b][$HOME][*][]");
}

TEST(ProcessRun, OnlyStandardDescriptorsAreInherited) {
  // A descriptor without close-on-exec, as accepted sockets are.
  int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 50);
  // F_DUPFD takes the lowest free number from 50 up and leaves close-on-exec off, so the child
  // would inherit it unless the process code prevents that.
  ASSERT_GE(leaked, 50);
  std::string out = RunOk("bash", {"-c", "ls /proc/self/fd"});
  ::close(leaked);

  std::set<std::string> fds;
  for (const auto& line : testutil::SplitLines(out)) fds.insert(line);
  // 0-2 and the one ls opens to read the directory.
  EXPECT_EQ(fds.size(), 4u) << out;
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fds.count(fd), 1u) << out;
  EXPECT_EQ(fds.count(std::to_string(leaked)), 0u) << out;
}

// An exit code of -1 covers both death by signal and a program that was not found, so only the
// message tells them apart. Output written before a failing exit is kept, as with "partial" and
// exit 3.
TEST(ProcessRun, HowAChildEndsIsReported) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;  // "" for success
    int exit_code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"bash", {"-c", "echo fine"}, "", 0, "fine\n"},
      {"bash", {"-c", "echo partial; exit 3"}, "exit status 3", 3, "partial\n"},
      {"bash", {"-c", "echo msg >&2; exit 1"}, "exit status 1", 1, "msg\n"},
      {"bash", {"-c", "kill -KILL $$"}, "signal: killed", -1, ""},
      {"bash", {"-c", "kill -TERM $$"}, "signal: terminated", -1, ""},
      {"corvane-no-such-program",
       {},
       "exec: \"corvane-no-such-program\": executable file not found in $PATH",
       -1,
       ""},
  };
  for (const auto& c : cases) {
    process::Completed done;
    // Default options are used, and the row that writes msg to stderr expects it in the output, so
    // the default mode includes both streams.
    Status st = process::Run(c.program, c.args, {}, &done);
    std::string name = c.program + (c.args.empty() ? "" : " " + c.args.back());
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << name << ": " << st.message();
    } else {
      ASSERT_FALSE(st.ok()) << name;
      EXPECT_EQ(st.message(), c.error) << name;
    }
    EXPECT_EQ(done.exit_code, c.exit_code) << name;
    EXPECT_EQ(done.output, c.output) << name;
  }
}

TEST(ProcessSpawn, StartsWithoutWaiting) {
  // Declared first so that it outlives the child working in it, which is killed and reaped before
  // the test ends.
  TempDir dir;
  process::Options options;
  options.cwd = dir.path();
  options.output = process::Output::kDiscard;
  // With exec, sleep takes over the shell's process. The returned pid is then sleep itself, and
  // killing it leaves no grandchild behind.
  auto pid = process::Spawn("bash", {"-c", "exec sleep 30"}, options);
  ASSERT_TRUE(pid.ok()) << pid.message();
  // Returned while the child still runs; reap it ourselves.
  EXPECT_EQ(::waitpid(pid.value(), nullptr, WNOHANG), 0);
  ::kill(pid.value(), SIGKILL);
  int status = 0;
  // This blocking wait collects the killed child; without it a zombie would stay until the test
  // process ends.
  ASSERT_EQ(::waitpid(pid.value(), &status, 0), pid.value());
  EXPECT_TRUE(WIFSIGNALED(status));

  // A failed lookup is reported by Spawn itself, so the caller gets no pid to wait for.
  EXPECT_FALSE(process::Spawn("corvane-no-such-program", {}).ok());
}

}  // namespace
}  // namespace corvane
