// The SLURM client against small stand-in tools on PATH.
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "slurm/client.h"
#include "testutil.h"

namespace corvane {
namespace {

using testutil::CapturedOutput;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteExecutable;

const std::vector<std::string> kProbeTools(slurm::kSlurmTools.begin(), slurm::kSlurmTools.end());

// Prints its name and each argument in brackets, so argument boundaries show.
// Shell built-ins only: PATH holds nothing but the stand-ins.
const char* const kEchoTool =
    "#!/bin/sh\nprintf '%s' \"${0##*/}\"\nfor a in \"$@\"; do printf ' [%s]' \"$a\"; "
    "done\necho\n";

// The client is built before SetUp writes the tools, and some tests replace a tool later still.
// That works because a tool is looked up when it is called, not when the client is made.
class Slurm : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : slurm::kSlurmTools) {
      WriteExecutable(bin_ / tool, kEchoTool);
    }
  }
  TempDir bin_;
  // Must come after bin_: members are built in declaration order and this one reads the
  // directory's path. Destruction runs in reverse, so the PATH guard goes before the directory it
  // points to.
  ScopedEnv path_{"PATH", bin_.path()};
  Logger logger_ = NewLogger(false);
  slurm::SlurmClient client_{logger_};
};

TEST_F(Slurm, ToolsGetExactlyTheirArguments) {
  using Call = std::function<Result<slurm::CommandResult>(const slurm::SlurmClient&)>;
  // The command field is the tool's name, a space and the arguments joined by spaces, hence the
  // trailing space in "sinfo " without arguments. It cannot show where an argument begins or ends;
  // the brackets in the output do that.
  struct Case {
    const char* name;
    Call call;
    std::string command, output;
  };
  const std::vector<Case> cases = {
      {"sinfo bare", [](const slurm::SlurmClient& c) { return c.Sinfo({}); }, "sinfo ", "sinfo\n"},
      {"sinfo args",
       [](const slurm::SlurmClient& c) {
         // The last argument contains spaces and must arrive as one, shown as [%N %T %C].
         return c.Sinfo({"-N", "-o", "%N %T %C"});
       },
       "sinfo -N -o %N %T %C", "sinfo [-N] [-o] [%N %T %C]\n"},
      {"squeue",
       [](const slurm::SlurmClient& c) {
         // An empty argument must still be passed on, which the tool shows as [].
         return c.Squeue({"-u", ""});
       },
       "squeue -u ", "squeue [-u] []\n"},
      {"scontrol",
       [](const slurm::SlurmClient& c) {
         // Without a shell in between, $X reaches the tool unexpanded.
         return c.Scontrol({"show", "job", "$X"});
       },
       "scontrol show job $X", "scontrol [show] [job] [$X]\n"},
      {"sbatch script only",
       [](const slurm::SlurmClient& c) -> Result<slurm::CommandResult> {
         // The stated return type gives the table the Result it expects, whereas a later test
         // reads Error straight from what Submit returns.
         return c.Submit("/tmp/a b.sh");
       },
       "sbatch /tmp/a b.sh", "sbatch [/tmp/a b.sh]\n"},
      {"sbatch options before the script",
       [](const slurm::SlurmClient& c) -> Result<slurm::CommandResult> {
         // Options have to precede the script, because sbatch hands anything after the script's
         // name to the script as its own arguments.
         return c.Submit("s.sh", {"--parsable", "-p"});
       },
       "sbatch --parsable -p s.sh", "sbatch [--parsable] [-p] [s.sh]\n"},
      {"scancel", [](const slurm::SlurmClient& c) { return c.Scancel("123"); }, "scancel 123",
       "scancel [123]\n"},
  };
  for (const auto& c : cases) {
    auto r = c.call(client_);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(r->Command, c.command) << c.name;
    EXPECT_EQ(r->Output, c.output) << c.name;
    EXPECT_FALSE(r->Error.has_value()) << c.name;
  }
}

TEST_F(Slurm, OutputKeepsArrivalOrderOfBothStreams) {
  WriteExecutable(bin_ / "sinfo", "#!/bin/sh\necho a\necho b >&2\necho c\n");
  auto r = client_.Sinfo({});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->Output, "a\nb\nc\n");
}

TEST_F(Slurm, FailuresWrapTheRunError) {
  struct Case {
    const char* name;
    std::string script;  // empty: the tool is absent
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit 1", "#!/bin/sh\necho 'sinfo: error: cannot reach controller' >&2\nexit 1\n",
       "command execution failed: exit status 1"},
      {"exit 2", "#!/bin/sh\nexit 2\n", "command execution failed: exit status 2"},
      {"signal", "#!/bin/sh\nkill -TERM $$\n", "command execution failed: signal: terminated"},
      {"absent", "",
       "command execution failed: exec: \"sinfo\": executable file not found in $PATH"},
  };
  // Each row installs its own sinfo or removes it. The expected error is a fixed prefix followed
  // by the text of the run error, so exit 1 gives "command execution failed: exit status 1".
  for (const auto& c : cases) {
    if (c.script.empty()) {
      ::unlink((bin_ / "sinfo").c_str());
    } else {
      WriteExecutable(bin_ / "sinfo", c.script);
    }
    // Verbose, so the Debug line about the failure shows.
    Logger verbose = NewLogger(true);
    slurm::SlurmClient client(verbose);
    CapturedOutput cap;
    auto r = client.Sinfo({"-N"});
    std::string out = cap.Stdout();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.error) << c.name;
    // The tool's own message never leaks into the error text.
    EXPECT_EQ(r.message().find("cannot reach"), std::string::npos) << c.name;
    // Matches only up to "Error: ", which ties the debug line to the command sinfo -N without
    // fixing the rest of the line.
    EXPECT_NE(out.find("\xF0\x9F\x94\x8D Command failed: sinfo -N, Error: "), std::string::npos)
        << c.name << "\n"
        << out;
  }
}

// A controller that hangs holds a tool, and the tool holds its caller: the
// limit ends it, with its process, and says so.
TEST_F(Slurm, AToolThatHangsIsStoppedAtItsLimit) {
  WriteExecutable(bin_ / "squeue", "#!/bin/sh\necho waiting\nexec /bin/sleep 29.7\n");
  slurm::SlurmClient client(logger_,
                            std::make_shared<slurm::ProcessRunner>(std::chrono::milliseconds(300)));
  const auto start = std::chrono::steady_clock::now();
  auto r = client.Squeue({"-j", "7"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "command execution failed: timed out after 300 ms");
  // Far above the 300 ms limit, to allow for a slow machine, yet far below the 29.7 s that the
  // tool would take by itself.
  EXPECT_LT(took, std::chrono::seconds(5));
  // pgrep: 1 when nothing matches.
  EXPECT_EQ(WEXITSTATUS(::system("/usr/bin/pgrep -fx '/bin/sleep 29.7' >/dev/null")), 1)
      << "the tool outlived its limit";
}

TEST_F(Slurm, AQuietClientPrintsNothingWhileRunning) {
  CapturedOutput cap;
  ASSERT_FALSE(client_.Submit("x.sh").Error.has_value());
  // The failing call matters as much as the successful one: a quiet client returns the error and
  // must not print it.
  WriteExecutable(bin_ / "scancel", "#!/bin/sh\nexit 1\n");
  ASSERT_FALSE(client_.Scancel("1").ok());
  EXPECT_EQ(cap.Stdout(), "");
  EXPECT_EQ(cap.Stderr(), "");
}

TEST(SlurmAvailability, LooksEveryToolUpOnPath) {
  struct Case {
    const char* name;
    std::vector<std::string> executable, not_executable;
    std::string error;  // "" when all are found
  };
  // Missing tools are named in one fixed order, sbatch first and sacct last, whatever order the
  // row lists the present ones in. A file without the execute bit counts as missing.
  const std::vector<Case> cases = {
      {"all present", kProbeTools, {}, ""},
      {"none", {}, {}, "SLURM commands not found: sbatch, scancel, scontrol, sinfo, squeue, sacct"},
      // The two that change the cluster are the ones a login node without
      // submit rights lacks.
      {"two missing",
       {"scontrol", "sinfo", "squeue", "sacct"},
       {},
       "SLURM commands not found: sbatch, scancel"},
      {"one not executable",
       {"sbatch", "scancel", "scontrol", "squeue", "sacct"},
       {"sinfo"},
       "SLURM commands not found: sinfo"},
  };
  for (const auto& c : cases) {
    TempDir bin;
    for (const auto& t : c.executable) WriteExecutable(bin / t, "#!/bin/sh\nexit 9\n");
    for (const auto& t : c.not_executable) testutil::WriteTestFile(bin / t, "#!/bin/sh\n", 0644);
    // Replaces PATH as a whole, so a real SLURM installation on the machine cannot fill the gaps.
    ScopedEnv path("PATH", bin.path());
    Logger logger = NewLogger(false);
    slurm::SlurmClient client(logger);
    CapturedOutput cap;
    Status st = client.CheckSlurmAvailability();
    std::string out = cap.Stdout(), err = cap.Stderr();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_EQ(out, "\xE2\x9C\x93 All SLURM commands are available\n") << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.message(), c.error) << c.name;
      EXPECT_EQ(out, "") << c.name;
    }
    EXPECT_EQ(err, "") << c.name;
  }
}

TEST(SlurmAvailability, RunsNothing) {
  TempDir bin, marks;
  for (const auto& t : kProbeTools) {
    // The colon is a shell built-in, so the redirection alone creates the mark without needing
    // another program on PATH. All tools share one mark, and a single run of one of them would
    // leave it.
    WriteExecutable(bin / t, "#!/bin/sh\n: > '" + marks.path() + "/ran'\n");
  }
  ScopedEnv path("PATH", bin.path());
  CapturedOutput cap;
  EXPECT_TRUE(slurm::SlurmClient(DefaultLogger).CheckSlurmAvailability().ok());
  EXPECT_EQ(testutil::FileMode(marks / "ran"), -1);
}

// What the site's accounting keeps of a job the controller forgot.
TEST(ParseAccounting, Cases) {
  using Kind = slurm::JobStatus::Kind;
  // The first line decides, split at the bars into state, exit code and reason, and "CANCELLED by
  // 1000" is cut to its first word. Blank output means there is no record (kUnknown), while a
  // failed call or text in another form means no answer was had (kNoAnswer).
  struct Case {
    const char* name;
    std::string output;
    bool failed;
    Kind kind;
    std::string state, exit_code, reason;
  } cases[] = {
      {"timeout", "TIMEOUT|0:15|TimeLimit\n", false, Kind::kEnded, "TIMEOUT", "0:15", "TimeLimit"},
      {"cancelled by a user", "CANCELLED by 1000|0:15|None\n", false, Kind::kEnded, "CANCELLED",
       "0:15", "None"},
      {"steps after the allocation", "FAILED|1:0|NonZeroExitCode\nCOMPLETED|0:0|None\n", false,
       Kind::kEnded, "FAILED", "1:0", "NonZeroExitCode"},
      {"still running", "RUNNING|0:0|None\n", false, Kind::kActive, "RUNNING", "0:0", "None"},
      {"no record", "", false, Kind::kUnknown, "", "", ""},
      {"no record, blank line", "  \n", false, Kind::kUnknown, "", "", ""},
      {"no accounting on the site", "sacct: error: Slurm accounting storage is disabled\n", true,
       Kind::kNoAnswer, "", "", ""},
      {"not sacct's format", "Submitted batch job 7\n", false, Kind::kNoAnswer, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slurm::JobStatus st = slurm::ParseAccounting(c.output, c.failed);
    EXPECT_EQ(st.kind, c.kind);
    EXPECT_EQ(st.State, c.state);
    EXPECT_EQ(st.ExitCode, c.exit_code);
    EXPECT_EQ(st.Reason, c.reason);
  }
}

// SLURM prints its times in the controller's local zone, without the zone.
TEST(ParseSlurmTime, LocalTimesAndWords) {
  // Declared outside the block so that the result outlives the zone guard and is compared after
  // the zone has changed back.
  std::optional<std::chrono::system_clock::time_point> t;
  {
    ScopedEnv tz("TZ", "CET-1");  // an hour ahead of UTC, spelled without tzdata
    // Makes the C library take up the new TZ at once.
    tzset();
    t = slurm::ParseSlurmTime("2026-12-17T13:50:00");
  }
  // The guard has ended by now, so this drops the test zone from the C library's state before
  // other tests run.
  tzset();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1797511800);  // 12:50:00Z
  // Besides the words, a time without seconds and one with a zone suffix are refused: only the
  // full form without a zone is read.
  for (const char* word : {"Unknown", "None", "", "2026-12-17T13:50", "2026-12-17T13:50:00Z"}) {
    EXPECT_FALSE(slurm::ParseSlurmTime(word).has_value()) << word;
  }
}

}  // namespace
}  // namespace corvane
