// Delve and Caddy installers against stand-in `go`, `xcaddy` and `caddy`
// scripts that record their arguments and environment.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "proxy/build.h"
#include "setup/debugger.h"
#include "testutil.h"
#include "util/logger.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

using testutil::ScopedEnv;

// A home with its own PATH: `stand-ins` first, nothing else, and with GOBIN,
// GOOS and GOARCH set the way a user cross-compiling might have them.
struct Sandbox {
  // Members are built in this order, so dir has to come first for the paths and the ScopedEnv
  // values made from it. Destruction runs in reverse: the environment overrides go before the
  // directory they point into.
  TempDir dir;
  std::string home = dir / "home";
  std::string corvane = home + "/.corvane";
  std::string bin = corvane + "/bin";
  std::string standins = dir / "standins";
  std::string log = dir / "calls.log";
  ScopedEnv homeEnv{"HOME", home};
  ScopedEnv pathEnv{"PATH", standins};
  ScopedEnv gobin{"GOBIN", dir / "user-gobin"};
  ScopedEnv goos{"GOOS", "windows"};
  ScopedEnv goarch{"GOARCH", "riscv64"};

  // home and bin are left unmade, which lets the tests see whether an installer creates them;
  // tests that plant a file in bin create it first.
  Sandbox() { fs::create_directories(standins); }

  // Logs "<name> <args> | GOBIN=.. GOOS=.. GOARCH=.. PWD=.." and then runs `then`.
  void StandIn(const std::string& path, const std::string& then) const {
    // The $ expressions expand when the script runs, while the log path is fixed now and put in
    // single quotes. Lines are appended, so several commands log in the order they ran. `then`
    // comes last and so decides the exit status: with "exit 1\n" the call is logged and then
    // fails.
    testutil::WriteShellScript(path,
                               "echo \"$(/usr/bin/basename \"$0\") $* | GOBIN=$GOBIN GOOS=$GOOS "
                               "GOARCH=$GOARCH PWD=$(pwd)\" >> '" +
                                   log + "'\n" + then);
  }
  // A Caddy that answers `version` (or fails it).
  std::string CaddyScript(bool versionWorks) const {
    // This text carries its own #! line because WorkingToolchain writes it with a plain ofstream.
    // In the working variant, an argument other than `version` makes the test command fail, so the
    // script exits with 1 and prints nothing.
    return versionWorks ? "#!/bin/sh\n[ \"$1\" = version ] && echo 'v2.9.9 h1:abc'\n"
                        : "#!/bin/sh\necho 'broken' >&2\nexit 1\n";
  }
  // `go install` that writes the named tool into $GOBIN from `content`.
  void Go(const std::string& then) const { StandIn(standins + "/go", then); }
  std::string Calls() const { return testutil::ReadTestFile(log); }
};

// Go and uname name some machines differently: x86_64 becomes amd64 and aarch64 becomes arm64.
// Other names pass through as they are, which holds where the two agree, as for riscv64.
std::string ExpectedGoArch() {
  struct utsname u;
  ::uname(&u);
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

// ---- Delve -----------------------------------------------------------------

TEST(InstallersDelveLookup, WhereDlvIsFound) {
  {
    Sandbox s;
    testutil::WriteShellScript(s.standins + "/dlv", "exit 0\n");
    fs::create_directories(s.bin);
    testutil::WriteShellScript(s.bin + "/dlv", "exit 0\n");
    setup::DebuggerManager m = setup::NewDebuggerManager(nullptr);
    EXPECT_TRUE(m.IsDelveInstalled());
    EXPECT_EQ(m.GetDelveBinaryPath(), "dlv");
  }
  {
    // A file that is no program, or a directory, is no installed debugger.
    Sandbox s;
    fs::create_directories(s.bin);
    std::ofstream(s.bin + "/dlv") << "not a program";
    setup::DebuggerManager m = setup::NewDebuggerManager(nullptr);
    EXPECT_FALSE(m.IsDelveInstalled());
    fs::remove(s.bin + "/dlv");
    // A directory with mode 0755 does have execute bits, so a check of permissions alone would
    // take it for a program.
    fs::create_directories(s.bin + "/dlv");
    ::chmod((s.bin + "/dlv").c_str(), 0755);
    EXPECT_FALSE(m.IsDelveInstalled());
    fs::remove(s.bin + "/dlv");
    testutil::WriteShellScript(s.bin + "/dlv", "exit 0\n");
    // The same manager said no twice above, so its answer has to come from a new look at the disk,
    // not from a remembered result.
    EXPECT_TRUE(m.IsDelveInstalled());
    EXPECT_EQ(m.GetDelveBinaryPath(), s.bin + "/dlv");
  }
  {
    // A non-executable dlv on PATH is not a find.
    Sandbox s;
    testutil::WriteTestFile(s.standins + "/dlv", "#!/bin/sh\nexit 0\n", 0644);
    setup::DebuggerManager m = setup::NewDebuggerManager(nullptr);
    EXPECT_FALSE(m.IsDelveInstalled());
    EXPECT_EQ(m.GetDelveBinaryPath(), s.bin + "/dlv");
  }
}

TEST(InstallersDelveLookup, UnsetHomeWarnsOnceAndFallsBackToTmp) {
  ScopedEnv home("HOME", std::nullopt);
  Logger logger(false);
  setup::DebuggerManager m(logger);
  testutil::CapturedOutput out;
  std::string first = m.GetDelveBinaryPath();
  std::string second = m.GetDelveBinaryPath();
  std::string printed = out.Stdout();
  EXPECT_EQ(first, "/tmp/.corvane/bin/dlv");
  EXPECT_EQ(second, first);
  const std::string warning = "⚠ Could not determine bin directory: failed to get home directory: ";
  EXPECT_EQ(printed.rfind(warning, 0), 0u) << printed;
  // The first newline being the last character means a single line. With nothing printed both
  // sides would be npos and match, so the prefix check before it is needed too.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1) << "one warning line only: " << printed;
}

TEST(InstallersDelve, BuildsIntoTheBinDirectoryWhateverGobinSays) {
  Sandbox s;
  // The copy of /bin/true lands wherever GOBIN points when go runs, so the file's place shows
  // which value InstallDelve passed. It arrives executable, so no chmod is needed afterwards.
  s.Go("/bin/cp /bin/true \"$GOBIN/dlv\"\n");
  Logger logger(false);
  setup::DebuggerManager m(logger);
  ASSERT_FALSE(m.IsDelveInstalled());
  testutil::CapturedOutput out;
  Status st = m.InstallDelve();
  std::string printed = out.Stdout();
  ASSERT_TRUE(st.ok()) << st.message();
  // The log is compared whole, so go must run exactly once. Only GOBIN is replaced for it; GOOS,
  // GOARCH and the working directory are those of the test process.
  EXPECT_EQ(s.Calls(), "go install github.com/go-delve/delve/cmd/dlv@v1.21.2 | GOBIN=" + s.bin +
                           " GOOS=windows GOARCH=riscv64 PWD=" + fs::current_path().string() +
                           "\n");
  EXPECT_EQ(printed,
            "ℹ Installing Delve v1.21.2...\n"
            "ℹ Building Delve from source...\n"
            "✓ Delve installed at: " +
                s.bin + "/dlv\n");
  EXPECT_FALSE(fs::exists(s.dir / "user-gobin/dlv"));
}

TEST(InstallersDelve, Failures) {
  struct Case {
    const char* name;
    std::optional<std::string> go;  // nullopt: no go on PATH
    std::string message;            // "{bin}" stands for the bin directory
    // False only when go is missing: InstallDelve looks for go before it creates the bin
    // directory.
    bool binDirMade;
  } cases[] = {
      {"go missing", std::nullopt, "Go is not installed or not in PATH. Please install Go first",
       false},
      {"build fails", "echo 'compile: cannot build'\nexit 1\n",
       std::string("go install ") + setup::kDelveModule + "@" + setup::kDelveVersion +
           ": exit status 1\nOutput: compile: cannot build\n",
       true},
      {"nothing installed", "exit 0\n", "Delve binary not found after installation: {bin}/dlv",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    if (c.go) s.Go(*c.go);
    Logger logger(false);
    setup::DebuggerManager m(logger);
    testutil::CapturedOutput out;
    Status st = m.InstallDelve();
    std::string printed = out.Stdout();
    ASSERT_FALSE(st.ok());
    std::string expected = c.message;
    // The temporary directory is not known until the Sandbox exists, so the table holds a
    // five-character placeholder that is filled in here; messages without it are compared
    // unchanged.
    if (auto at = expected.find("{bin}"); at != std::string::npos) expected.replace(at, 5, s.bin);
    EXPECT_EQ(st.message(), expected);
    // The toolchain's failure travels as text, not as an attached cause.
    EXPECT_EQ(st.error().cause(), nullptr);
    EXPECT_EQ(fs::is_directory(s.bin), c.binDirMade);
    EXPECT_EQ(printed.rfind("ℹ Installing Delve v1.21.2...\n", 0), 0u) << printed;
  }
}

// ---- Caddy -------------------------------------------------------------------

// go installs an xcaddy whose `build --output P` writes a Caddy to P with
// mode 0644, so the installer's chmod is what makes it runnable.
void WorkingToolchain(const Sandbox& s, bool builtCaddyVersionWorks = true) {
  // Everything is prepared as templates, since the tools only copy: go puts xcaddy.template at
  // $GOBIN/xcaddy, and running that as `build --output P` puts caddy.template at P.
  std::ofstream(s.dir / "caddy.template") << s.CaddyScript(builtCaddyVersionWorks);
  s.StandIn(s.dir / "xcaddy.template",
            "[ \"$1\" = build ] && [ \"$2\" = --output ] || exit 9\n"
            "/bin/cp '" +
                (s.dir / "caddy.template") + "' \"$3\" && /bin/chmod 644 \"$3\"\n");
  s.Go("/bin/cp '" + (s.dir / "xcaddy.template") + "' \"$GOBIN/xcaddy\"\n");
}

TEST(InstallersCaddy, BuildsForThisMachineIntoTheBinDirectory) {
  Sandbox s;
  WorkingToolchain(s);
  Logger logger(false);
  testutil::CapturedOutput out;
  Status st = proxy::InstallCaddy(logger);
  std::string printed = out.Stdout();
  ASSERT_TRUE(st.ok()) << st.message();

  const std::string caddy = s.bin + "/caddy";
  const std::string buildDir = s.corvane + "/tmp/caddy-build";
  const std::string arch = ExpectedGoArch();
  // The user's GOBIN, GOOS and GOARCH are overridden where each matters.
  EXPECT_EQ(s.Calls(),
            "go install github.com/caddyserver/xcaddy/cmd/xcaddy@latest | GOBIN=" + s.bin +
                " GOOS=windows GOARCH=riscv64 PWD=" + fs::current_path().string() + "\n" +
                "xcaddy build --output " + caddy + " | GOBIN=" + (s.dir / "user-gobin") +
                " GOOS=linux GOARCH=" + arch + " PWD=" + buildDir + "\n");
  EXPECT_EQ(printed,
            "ℹ Installing Caddy from source...\n"
            "ℹ Installing xcaddy build tool...\n"
            "ℹ Building Caddy (this may take a few minutes)...\n"
            "ℹ Building Caddy for linux/" +
                arch +
                "...\n"
                "✓ Caddy installed successfully: v2.9.9 h1:abc\n\n"
                "ℹ Caddy binary: " +
                caddy + "\n");
  struct stat info;
  ASSERT_EQ(::stat(caddy.c_str(), &info), 0);
  // The mask drops the file type bits. The toolchain left the file at 0644, so 0755 can only come
  // from InstallCaddy.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(s.bin + "/xcaddy"));  // both stay behind
  EXPECT_TRUE(fs::is_directory(buildDir));
}

TEST(InstallersCaddy, WorkingCaddyIsKept) {
  Sandbox s;
  // A full toolchain is on hand so that a needless rebuild would work and be logged, rather than
  // fail for lack of go.
  WorkingToolchain(s);
  fs::create_directories(s.bin);
  // Written without StandIn, so being asked for its version adds nothing to the log. An empty log
  // then means that neither go nor xcaddy ran.
  testutil::WriteShellScript(s.bin + "/caddy", "[ \"$1\" = version ] && echo 'v2.8.0 h1:old'\n");
  Logger logger(false);
  testutil::CapturedOutput out;
  Status st = proxy::InstallCaddy(logger);
  std::string printed = out.Stdout();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(printed, "ℹ Caddy already installed at: " + s.bin +
                         "/caddy\n✓ Caddy version: v2.8.0 h1:old\n\n");
  EXPECT_EQ(s.Calls(), "");
}

TEST(InstallersCaddy, BrokenCaddyIsRebuiltOver) {
  Sandbox s;
  WorkingToolchain(s);
  fs::create_directories(s.bin);
  testutil::WriteShellScript(s.bin + "/caddy", "exit 1\n");
  Logger logger(false);
  testutil::CapturedOutput out;
  Status st = proxy::InstallCaddy(logger);
  std::string printed = out.Stdout();
  ASSERT_TRUE(st.ok()) << st.message();
  // The file's presence is reported before its version is asked for; when that fails, no version
  // line follows and the build starts.
  EXPECT_EQ(printed.rfind("ℹ Caddy already installed at: " + s.bin +
                              "/caddy\nℹ Installing Caddy from source...\n",
                          0),
            0u)
      << printed;
  EXPECT_EQ(testutil::ReadTestFile(s.bin + "/caddy"), s.CaddyScript(true));
}

TEST(InstallersCaddy, VersionCheckFailingAfterTheBuildStillSucceeds) {
  Sandbox s;
  WorkingToolchain(s, /*builtCaddyVersionWorks=*/false);
  Logger logger(false);
  testutil::CapturedOutput out;
  Status st = proxy::InstallCaddy(logger);
  std::string printed = out.Stdout();
  ASSERT_TRUE(st.ok()) << st.message();
  // Only the end is compared, as the lines before it are the ones of a normal build. The failed
  // check is a warning, and the path is still shown.
  const std::string tail =
      "⚠ Caddy installed but version check failed: exit status 1\n"
      "ℹ Caddy binary: " +
      s.bin + "/caddy\n";
  // Without this guard a shorter output would make the subtraction wrap round, and substr would
  // throw.
  ASSERT_GE(printed.size(), tail.size());
  EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail) << printed;
}

TEST(InstallersCaddy, Failures) {
  struct Case {
    const char* name;
    std::optional<std::string> go;      // nullopt: no go on PATH
    std::optional<std::string> xcaddy;  // what the installed xcaddy does
    std::string message;                // exact, or a prefix when `prefixOnly`
    bool prefixOnly;
    std::string printed;  // "{bin}" stands for the bin directory
  } cases[] = {
      {"go missing", std::nullopt, std::nullopt,
       "go is not installed or not in PATH - required to build Caddy", false,
       "ℹ Installing Caddy from source...\n"},
      // xcaddy's install output stays out of the error.
      {"xcaddy install fails", "echo 'go: module not found'\nexit 1\n", std::nullopt,
       "failed to install xcaddy: exit status 1", false,
       "ℹ Installing Caddy from source...\nℹ Installing xcaddy build tool...\n"},
      {"build fails", "", "echo 'xcaddy: compile error' >&2\nexit 2\n",
       "failed to build Caddy: exit status 2\nOutput: xcaddy: compile error\n", false, ""},
      {"build writes nothing", "", "exit 0\n",
       "caddy binary not found after build: stat {bin}/caddy: ", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    if (c.go) {
      // For the two build cases the empty go text only says that go exists; the copy command
      // replaces it, so that installing yields an xcaddy with the case's behaviour.
      std::string go = *c.go;
      if (c.xcaddy) {
        testutil::WriteShellScript(s.dir / "xcaddy.template", *c.xcaddy);
        go = "/bin/cp '" + (s.dir / "xcaddy.template") + "' \"$GOBIN/xcaddy\"\n";
      }
      s.Go(go);
    }
    Logger logger(false);
    testutil::CapturedOutput out;
    Status st = proxy::InstallCaddy(logger);
    std::string printed = out.Stdout();
    ASSERT_FALSE(st.ok());
    std::string expected = c.message;
    if (auto at = expected.find("{bin}"); at != std::string::npos) expected.replace(at, 5, s.bin);
    if (c.prefixOnly) {
      EXPECT_EQ(st.message().rfind(expected, 0), 0u) << st.message();
    } else {
      EXPECT_EQ(st.message(), expected);
    }
    if (!c.printed.empty()) {
      EXPECT_EQ(printed, c.printed);
    }
    // Unlike InstallDelve, InstallCaddy creates the directory before it looks for go, so it exists
    // even in the "go missing" case.
    EXPECT_TRUE(fs::is_directory(s.bin)) << "the bin directory is made first";
    if (c.xcaddy) {
      EXPECT_TRUE(fs::exists(s.bin + "/xcaddy")) << "xcaddy stays installed";
    }
  }
}

}  // namespace
}  // namespace corvane
