// Virtual environment manager: paths, creation, package installs, with
// stand-in interpreters and pip scripts; one real `python3 -m venv`.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "home/paths.h"
#include "setup/venv.h"
#include "testutil.h"
#include "util/logger.h"
#include "util/process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

using testutil::ScopedEnv;

// A stand-in pip that appends one line per call (argument count, then each
// argument in brackets) to `log`, and fails for the requirement `failFor`.
void WritePip(const std::string& venv, const std::string& log, const std::string& failFor = "") {
  // Each call is logged before the failure check, so a failing call leaves its line too: `pip
  // install ray` adds "2 [install] [ray]". `failFor` is compared with `$2`, the word after
  // `install`; left empty, it matches just a call whose second argument is missing or empty. Paths
  // and `failFor` go into single-quoted shell text, so they must not contain a single quote.
  testutil::WriteShellScript(venv + "/bin/pip",
                             "printf '%s' \"$#\" >> '" + log +
                                 "'\n"
                                 "for a in \"$@\"; do printf ' [%s]' \"$a\" >> '" +
                                 log +
                                 "'; done\n"
                                 "echo >> '" +
                                 log +
                                 "'\n"
                                 "if [ \"$2\" = '" +
                                 failFor +
                                 "' ]; then echo \"ERROR: nothing for $2\"; exit 1; fi\n"
                                 "echo \"pip did $*\"\n");
}

// ---- paths -------------------------------------------------------------------

TEST(VenvPaths, UnderTheCorvaneHome) {
  // The expected paths are in cleaned form: a trailing slash is dropped, a doubled one is merged
  // and ".." is resolved, so "/a//b/../c" becomes "/a/c" before ".corvane/venv" is appended.
  struct Case {
    std::optional<std::string> home;
    std::string venvDir, flowerEnv;
  } cases[] = {
      {"/home/user", "/home/user/.corvane/venv", "/home/user/.corvane/venv/flowerai-env"},
      {"/home/user/", "/home/user/.corvane/venv", "/home/user/.corvane/venv/flowerai-env"},
      {"/a//b/../c", "/a/c/.corvane/venv", "/a/c/.corvane/venv/flowerai-env"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    auto dir = home::GetCorvaneVenvDir();
    auto env = home::GetFlowerAIVenvPath();
    ASSERT_TRUE(dir.ok() && env.ok()) << *c.home;
    EXPECT_EQ(dir.value(), c.venvDir);
    EXPECT_EQ(env.value(), c.flowerEnv);
  }
  // nullopt removes HOME and "" sets it to nothing; both must be refused, or the paths would start
  // at the root directory.
  for (auto bad : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", bad);
    auto dir = home::GetCorvaneVenvDir();
    auto env = home::GetFlowerAIVenvPath();
    ASSERT_FALSE(dir.ok());
    ASSERT_FALSE(env.ok());
    // The home error comes through unwrapped.
    EXPECT_EQ(dir.message().rfind("failed to get home directory: ", 0), 0u) << dir.message();
    // Equal messages show that the second lookup adds no prefix of its own to the first one's
    // error.
    EXPECT_EQ(env.message(), dir.message());
  }
}

TEST(VenvPaths, ManagerPathsFollowTheSetDirectory) {
  setup::VenvManager m = setup::NewVenvManager("/usr/bin/python3", DefaultLogger);
  // Before a directory is set the getters return "", not a relative "bin/python" that could name
  // some other file.
  EXPECT_EQ(m.GetVenvPythonPath(), "");
  EXPECT_EQ(m.GetVenvActivateScript(), "");
  // The trailing slash must not show up as "/d/env//bin/python" in the derived paths.
  m.SetVenvPath("/d/env/");
  EXPECT_EQ(m.GetVenvPythonPath(), "/d/env/bin/python");
  EXPECT_EQ(m.GetVenvActivateScript(), "/d/env/bin/activate");
  // An empty path puts the manager back in the unset state.
  m.SetVenvPath("");
  EXPECT_EQ(m.GetVenvPythonPath(), "");
}

TEST(VenvVerify, NeedsPythonPipAndActivate) {
  struct Case {
    bool python, pip, activate, expected;
  } cases[] = {{true, true, true, true},
               {true, true, false, false},
               {true, false, true, false},
               {false, true, true, false},
               {false, false, false, false}};
  for (const auto& c : cases) {
    // A new directory for every row, so files from an earlier row cannot make a later one look
    // complete.
    TempDir dir;
    fs::create_directories(dir / "bin");
    if (c.python) testutil::WriteShellScript(dir / "bin/python", "exit 0\n");
    if (c.pip) testutil::WriteShellScript(dir / "bin/pip", "exit 0\n");
    // An empty file is enough for activate: the first row expects success with it, so its content
    // does not matter. The temporary stream closes at the end of the statement, before the check.
    if (c.activate) std::ofstream(dir / "bin/activate") << "";
    // The manager has no interpreter of its own here, so the result depends on the directory
    // passed in alone.
    EXPECT_EQ(setup::NewVenvManager("", DefaultLogger).VerifyVenv(dir.path()), c.expected)
        << c.python << c.pip << c.activate;
  }
  {
    // A python that cannot run is no interpreter.
    TempDir dir;
    fs::create_directories(dir / "bin");
    // A plain stream creates the file without execute permission. All three names exist, so a
    // check for existence alone would wrongly pass.
    std::ofstream(dir / "bin/python") << "";
    testutil::WriteShellScript(dir / "bin/pip", "exit 0\n");
    std::ofstream(dir / "bin/activate") << "";
    EXPECT_FALSE(setup::NewVenvManager("", DefaultLogger).VerifyVenv(dir.path()));
  }
  TempDir dir;
  EXPECT_FALSE(setup::NewVenvManager("", DefaultLogger).VerifyVenv(dir / "missing"));
}

// ---- CreateVenv ----------------------------------------------------------------

TEST(VenvCreate, CompleteEnvironmentIsTakenAsIsAnIncompleteOneRebuilt) {
  TempDir dir;
  // This interpreter records its arguments and exits 0 without touching the environment. The
  // python and activate files below therefore survive the `--clear` call, and adding pip later is
  // all it takes to complete the environment.
  testutil::WriteShellScript(dir / "python", "echo \"$@\" >> '" + (dir / "calls") + "'\n");
  fs::create_directories(dir / "env/bin");
  testutil::WriteShellScript(dir / "env/bin/python", "exit 0\n");
  std::ofstream(dir / "env/bin/activate") << "";
  setup::VenvManager m = setup::NewVenvManager(dir / "python", DefaultLogger);
  {
    // No pip: the environment was left half made.
    testutil::CapturedOutput out;
    // Success follows the interpreter's exit status: pip is still absent after this call, yet the
    // result is ok.
    ASSERT_TRUE(m.CreateVenv(dir / "env").ok());
    EXPECT_EQ(out.Stdout(),
              "⚠ Virtual environment at " + (dir / "env") + " is incomplete; rebuilding it\n");
    EXPECT_EQ(testutil::ReadTestFile(dir / "calls"), "-m venv --clear " + (dir / "env") + "\n");
  }
  testutil::WriteShellScript(dir / "env/bin/pip", "exit 0\n");
  // With the log gone, its absence after the next call proves that the interpreter was not run
  // again.
  fs::remove(dir / "calls");
  testutil::CapturedOutput out;
  ASSERT_TRUE(m.CreateVenv(dir / "env").ok());
  EXPECT_EQ(out.Stdout(), "ℹ Virtual environment already exists at: " + (dir / "env") + "\n");
  EXPECT_FALSE(fs::exists(dir / "calls"));
  EXPECT_TRUE(m.VerifyVenv(dir / "env"));
  // The manager adopts the path even when it finds an existing environment and creates nothing.
  EXPECT_EQ(m.GetVenvPythonPath(), dir / "env/bin/python");
}

TEST(VenvCreate, CreatesMissingParentsThenRunsTheInterpreter) {
  TempDir dir;
  const std::string env = dir / "a/b/env";
  // In `-m venv <env>` the third argument is the target directory. `mkdir -p` could also create
  // the parents, but with ordinary permissions, so the mode check below tells whether CreateVenv
  // made them first.
  testutil::WriteShellScript(dir / "python",
                             "echo \"$@\" > '" + (dir / "args") + "'\n/bin/mkdir -p \"$3/bin\"\n");
  setup::VenvManager m = setup::NewVenvManager(dir / "python", DefaultLogger);
  testutil::CapturedOutput out;
  Status st = m.CreateVenv(env);
  // Stdout() ends the capture, so it comes before the assertions; a failure message then reaches
  // the real output instead of the captured file.
  std::string printed = out.Stdout();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(printed, "ℹ Creating virtual environment at: " + env + "\n");
  EXPECT_EQ(testutil::ReadTestFile(dir / "args"), "-m venv " + env + "\n");
  struct stat s;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &s), 0);
  // umask can be read just by setting it, so the second call puts the old value back. With a mask
  // of 022 the expected mode is 0700 & ~022 = 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(s.st_mode & 0777, 0700 & ~mask) << "directories under the home are private";
}

TEST(VenvCreate, FailuresKeepThePathAndCarryTheOutput) {
  TempDir dir;
  // Writes to both streams; the expected suffix "Error: ensurepip failed\nmore\n" requires them to
  // be merged in the order written.
  testutil::WriteShellScript(dir / "failing",
                             "echo 'Error: ensurepip failed'\necho 'more' >&2\nexit 3\n");
  // Only the start and end of each message are fixed, leaving room for system error text between
  // them. The empty suffix in the last row matches any ending.
  struct Case {
    const char* name;
    std::string python, env, prefix, suffix;
  } cases[] = {
      {"interpreter exits non-zero", dir / "failing", dir / "env",
       "failed to create virtual environment: exit status 3\nOutput: ",
       "Error: ensurepip failed\nmore\n"},
      // Nothing learned about the interpreter: it cannot start, empty output.
      {"empty interpreter path", "", dir / "env",
       "failed to create virtual environment: ", "\nOutput: "},
      {"parent cannot be made", dir / "failing", "/proc/corvane-no-such-dir/env",
       "failed to create parent directory: failed to create directory /proc/corvane-no-such-dir: ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup::VenvManager m = setup::NewVenvManager(c.python, DefaultLogger);
    testutil::CapturedOutput out;
    Status st = m.CreateVenv(c.env);
    std::string printed = out.Stdout();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message().rfind(c.prefix, 0), 0u) << st.message();
    // The size test comes first because the subtraction is unsigned and would wrap around for a
    // message shorter than the suffix.
    EXPECT_TRUE(
        st.message().size() >= c.suffix.size() &&
        st.message().compare(st.message().size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << st.message();
    EXPECT_NE(st.error().cause(), nullptr);
    // The notice comes before any work, so it appears even when the parent directory cannot be
    // made.
    EXPECT_EQ(printed, "ℹ Creating virtual environment at: " + c.env + "\n");
    // A failed creation still leaves the manager pointing at the requested path.
    EXPECT_EQ(m.GetVenvPythonPath(), c.env + "/bin/python");
  }
}

TEST(VenvCreate, RealInterpreterMakesACompleteEnvironment) {
  auto python = process::LookPath("python3");
  // The macro returns from the test when the condition is false, so python.value() below is
  // reached only with a path found.
  CORVANE_REQUIRE(python.ok(), "no python3 on PATH");
  process::Completed probe;
  CORVANE_REQUIRE(process::Run(python.value(), {"-c", "import venv"}, {}, &probe).ok(),
                  "python3 has no venv module");
  TempDir dir;
  // The real venv module with its bundled pip: a complete environment has one.
  testutil::WriteShellScript(dir / "python3", "[ \"$1 $2\" = '-m venv' ] || exit 9\nexec '" +
                                                  python.value() + "' -m venv \"$3\"\n");
  setup::VenvManager m = setup::NewVenvManager(dir / "python3", DefaultLogger);
  testutil::CapturedOutput out;
  Status st = m.CreateVenv(dir / "env");
  // Called to end the capture; the text is dropped, since what the real tool prints is not under
  // test.
  out.Stdout();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(m.VerifyVenv(dir / "env"));
  process::Completed ran;
  ASSERT_TRUE(
      process::Run(m.GetVenvPythonPath(), {"-c", "import sys; print(sys.prefix)"}, {}, &ran).ok());
  // sys.prefix is the environment's directory when its own interpreter runs, which shows that the
  // path leads into the new environment and not to the system Python. The newline comes from
  // print.
  EXPECT_EQ(ran.output, dir / "env\n");
}

// ---- packages ------------------------------------------------------------------

TEST(VenvPackages, NothingRunsWithoutAnEnvironment) {
  setup::VenvManager m = setup::NewVenvManager("/usr/bin/python3", DefaultLogger);
  testutil::CapturedOutput out;
  Status install = m.InstallPackage("ray");
  Status many = m.InstallPackages({"ray"});
  Status upgrade = m.UpgradePip();
  EXPECT_EQ(out.Stdout(), "");
  for (const Status* st : {&install, &many, &upgrade}) {
    ASSERT_FALSE(st->ok());
    EXPECT_EQ(st->message(), "virtual environment path not set");
  }
  // An empty list succeeds even with no path set, as there is nothing to install.
  EXPECT_TRUE(m.InstallPackages({}).ok());
}

TEST(VenvPackages, InstallsInOrderEachRequirementAsOneArgument) {
  TempDir dir;
  // The environment holds nothing but bin/pip, so installing does not depend on python or activate
  // being there.
  WritePip(dir / "env", dir / "pip.log");
  setup::VenvManager m = setup::NewVenvManager("", DefaultLogger);
  m.SetVenvPath(dir / "env");
  testutil::CapturedOutput out;
  // The square brackets are a glob pattern to a shell. A logged count of 2 with the text intact
  // shows that the requirement reached pip as one unexpanded argument.
  Status st = m.InstallPackages({"flwr[simulation]==1.42.0", "ray"});
  std::string printed = out.Stdout();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(testutil::ReadTestFile(dir / "pip.log"),
            "2 [install] [flwr[simulation]==1.42.0]\n"
            "2 [install] [ray]\n");
  // pip's own output is never shown on success.
  EXPECT_EQ(printed,
            "ℹ Installing flwr[simulation]==1.42.0...\n"
            "✓ Installed flwr[simulation]==1.42.0\n"
            "ℹ Installing ray...\n"
            "✓ Installed ray\n");
}

TEST(VenvPackages, FirstFailureStopsTheList) {
  TempDir dir;
  WritePip(dir / "env", dir / "pip.log", "flwr[simulation]");
  setup::VenvManager m = setup::NewVenvManager("", DefaultLogger);
  m.SetVenvPath(dir / "env");
  testutil::CapturedOutput out;
  Status st = m.InstallPackages({"flwr[simulation]", "ray"});
  std::string printed = out.Stdout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "failed to install flwr[simulation]: exit status 1\n"
            "Output: ERROR: nothing for flwr[simulation]\n");
  ASSERT_NE(st.error().cause(), nullptr);
  // The cause holds the bare exit status; the package name and pip's output are added in the outer
  // message.
  EXPECT_EQ(st.error().cause()->message(), "exit status 1");
  // A single logged line proves that pip was not called for "ray" after the failure.
  EXPECT_EQ(testutil::ReadTestFile(dir / "pip.log"), "2 [install] [flwr[simulation]]\n");
  EXPECT_EQ(printed, "ℹ Installing flwr[simulation]...\n");
}

TEST(VenvPackages, MissingPipIsAFailedInstall) {
  TempDir dir;
  // bin exists but pip does not, so the failure comes from starting the program, not from an exit
  // status.
  fs::create_directories(dir / "env/bin");
  setup::VenvManager m = setup::NewVenvManager("", DefaultLogger);
  m.SetVenvPath(dir / "env");
  testutil::CapturedOutput out;
  Status st = m.InstallPackage("ray");
  out.Stdout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to install ray: ", 0), 0u) << st.message();
  // The output label is kept even though no program ran to print anything.
  EXPECT_NE(st.message().find("\nOutput: "), std::string::npos);
}

TEST(VenvPackages, UpgradePip) {
  TempDir dir;
  WritePip(dir / "env", dir / "pip.log");
  setup::VenvManager m = setup::NewVenvManager("", DefaultLogger);
  m.SetVenvPath(dir / "env");
  {
    // The block limits this capture's lifetime, so the real output is restored before the second
    // capture redirects it again.
    testutil::CapturedOutput out;
    ASSERT_TRUE(m.UpgradePip().ok());
    EXPECT_EQ(out.Stdout(), "ℹ Upgrading pip...\n");
    EXPECT_EQ(testutil::ReadTestFile(dir / "pip.log"), "3 [install] [--upgrade] [pip]\n");
  }
  // Replaces the script with one that fails on "--upgrade", which is `$2` in `pip install
  // --upgrade pip`.
  WritePip(dir / "env", dir / "pip.log", "--upgrade");
  testutil::CapturedOutput out;
  Status st = m.UpgradePip();
  out.Stdout();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "failed to upgrade pip: exit status 1\nOutput: ERROR: nothing for --upgrade\n");
}

}  // namespace
}  // namespace corvane
