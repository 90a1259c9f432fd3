// `corvane init` run as a child with a throw-away HOME and a PATH of stand-in
// programs (python3, go, the module command) that fake the slow work, and the
// terminal spinner shown while that work runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "setup/debugger.h"
#include "testutil.h"
#include "util/process.h"
#include "util/progress.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

// The result of one child run. The two streams travel separately, stdout through the process
// helper and stderr through a file, so a test can compare each on its own.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// A login node in a directory: HOME, and a PATH holding only stand-ins and
// bash. The stand-ins log every call to calls.log.
class Machine {
 public:
  // Must stay the first member: the paths below are initialised from it in declaration order,
  // `corvane` needs `home`, and `venv` needs `corvane`. Moving one above its source would read a
  // string that is not constructed yet.
  TempDir dir;
  std::string home = dir / "home";
  std::string corvane = home + "/.corvane";
  std::string standins = dir / "standins";
  std::string templates = dir / "templates";
  std::string venv = corvane + "/venv/flowerai-env";
  // Handed to the child as it stands when Init() is called, so a test can change it between
  // construction and the run.
  std::map<std::string, std::string> env;  // beyond HOME and PATH

  // Sets up a machine on which every step succeeds. Tests then replace or remove single pieces by
  // calling Python(), NoPython() or NoModules() or by editing `env`.
  Machine() {
    fs::create_directories(home);
    fs::create_directories(standins);
    auto bash = process::LookPath("bash");
    // The child's PATH is `standins` alone, so bash is reachable only through this link. Without a
    // bash on the host no link is made; InitRun::SetUp checks for that beforehand.
    if (bash.ok()) fs::create_symlink(bash.value(), standins + "/bash");
    Python("Python 3.12.1");
    Toolchain();
    Lmod();
  }

  // python3 that reports `version`, says it lives at standins/python3 (or
  // fails that query) and makes a fake environment on `-m venv DIR`.
  void Python(const std::string& version, bool pathQueryWorks = true) {
    // This tree is the model environment that the fake `-m venv` copies. It lives under
    // `templates`, outside the PATH and outside HOME, so its presence cannot be mistaken for
    // something init made.
    testutil::WriteTestFile(templates + "/venv/bin/activate", "# activate\n");
    testutil::WriteShellScript(templates + "/venv/bin/python", "exit 0\n");
    // The package is the second argument, as in `install ray`. PIP_FAIL has to equal it exactly;
    // for `install --upgrade pip` the second argument is `--upgrade`, so the upgrade still passes
    // when PIP_FAIL names a package.
    testutil::WriteShellScript(
        templates + "/venv/bin/pip",
        Log("pip") +
            "if [ -n \"$PIP_FAIL\" ] && [ \"$2\" = \"$PIP_FAIL\" ]; then\n"
            "  echo \"ERROR: No matching distribution found for $2\"; exit 1\nfi\n"
            "echo \"Successfully installed $2\"\n");
    // The `for` loop leaves the last argument in `dir`, so `-m venv DIR` and `-m venv --clear DIR`
    // both find the directory; nothing is cleared, files are only copied over. mkdir and cp need
    // absolute paths because the PATH does not hold them. The version goes between single quotes
    // in the script and so must not contain one.
    testutil::WriteShellScript(
        standins + "/python3",
        Log("python3") +
            "case \"$1\" in\n"
            "  --version) echo '" +
            version +
            "';;\n"
            "  -c) " +
            (pathQueryWorks ? "echo '" + standins + "/python3'" : "exit 1") +
            ";;\n"
            "  -m) for a; do dir=$a; done; /bin/mkdir -p \"$dir\" && /bin/cp -R '" +
            templates +
            "/venv/.' \"$dir\";;\n"
            "esac\n");
  }
  void NoPython() { fs::remove(standins + "/python3"); }

  // go installs xcaddy and dlv into $GOBIN; xcaddy builds a Caddy that
  // answers `version`. DELVE_FAIL makes the Delve build fail.
  void Toolchain() {
    testutil::WriteShellScript(templates + "/caddy",
                               "[ \"$1\" = version ] && echo 'v2.11.9 h1:standin'\n");
    // The third argument is taken as the output path and receives the fake Caddy. A change in the
    // order of init's xcaddy arguments has to be made here too.
    testutil::WriteShellScript(templates + "/xcaddy",
                               Log("xcaddy") + "/bin/cp '" + templates + "/caddy' \"$3\"\n");
    testutil::WriteShellScript(templates + "/dlv", "exit 0\n");
    // Chooses by the second argument, the module in `go install MODULE`, so the patterns must keep
    // matching the module paths init uses. The result goes to $GOBIN, which Init() does not set:
    // the program under test has to. A module matching neither pattern is logged and succeeds
    // without installing anything.
    testutil::WriteShellScript(standins + "/go",
                               Log("go") +
                                   "case \"$2\" in\n"
                                   "  *xcaddy*) /bin/cp '" +
                                   templates +
                                   "/xcaddy' \"$GOBIN/xcaddy\";;\n"
                                   "  *delve*) if [ -n \"$DELVE_FAIL\" ]; then\n"
                                   "             echo 'go: dlv: build failed'; exit 1\n"
                                   "           fi\n"
                                   "           /bin/cp '" +
                                   templates +
                                   "/dlv' \"$GOBIN/dlv\";;\n"
                                   "esac\n");
  }

  // Lmod found through MODULESHOME, with a version to report.
  void Lmod() {
    env["MODULESHOME"] = "/opt/lmod";
    testutil::WriteShellScript(
        standins + "/module",
        "case \"$1\" in avail) exit 1;;\n"
        "  --version) echo 'Modules based on Lua: Version 8.7.32 2023-08-28';; esac\n");
  }
  // Removes both things Lmod() sets up, the variable and the command, so that neither can lead to
  // a detection.
  void NoModules() {
    env.erase("MODULESHOME");
    fs::remove(standins + "/module");
  }

  Outcome Init(bool withHome = true) const {
    // `-i` starts from an empty environment, so nothing from the developer's own shell, such as a
    // real MODULESHOME or GOBIN, reaches the child. Leaving HOME out here therefore makes it truly
    // unset.
    std::vector<std::string> args = {"-i", "PATH=" + standins};
    if (withHome) args.push_back("HOME=" + home);
    for (const auto& [k, v] : env) args.push_back(k + "=" + v);
    // Kept beside the home and not in it, so the file does not disturb checks on what init
    // created.
    const std::string errFile = dir / "stderr";
    // The shell gets the binary as $0 and the error file as $1, which spares quoting either path
    // in the script. `exec` replaces the shell, so the exit code is the program's own. `2>`
    // truncates, so a second Init() on the same machine returns only its own errors.
    args.insert(args.end(),
                {"/bin/sh", "-c", "exec \"$0\" init 2>\"$1\"", CORVANE_BINARY, errFile});
    process::Options options;
    // stderr is already redirected to the file, and `out` has to hold nothing but stdout because
    // tests compare its lines exactly.
    options.output = process::Output::kStdoutOnly;
    process::Completed done;
    Status st = process::Run("/usr/bin/env", args, options, &done);
    (void)st;  // the exit code tells
    return {done.exit_code, done.output, testutil::ReadTestFile(errFile)};
  }

  std::string Calls() const { return testutil::ReadTestFile(dir / "calls.log"); }
  std::vector<std::string> CallsOf(const std::string& program) const {
    std::vector<std::string> out;
    for (const auto& line : testutil::SplitLines(Calls())) {
      // The space after the name stops a program from matching a longer name that begins the same
      // way. The name is cut off: `pip install ray` comes back as `install ray`.
      if (line.rfind(program + " ", 0) == 0) out.push_back(line.substr(program.size() + 1));
    }
    return out;
  }

 private:
  std::string Log(const std::string& name) const {
    return "echo \"" + name + " $*\" >> '" + (dir / "calls.log") + "'\n";
  }
};

std::string Describe(const Outcome& o) {
  return "exit " + std::to_string(o.exit_code) + "\n--- stdout\n" + o.out + "--- stderr\n" + o.err;
}

// Translates the kernel's machine name to Go's, since init prints Go's: x86_64 becomes amd64 and
// aarch64 becomes arm64. Other names pass through unchanged.
std::string GoArch() {
  struct utsname u;
  ::uname(&u);
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  return m;
}

// Each of `markers` is a whole line of `out`, in this order.
::testing::AssertionResult LinesInOrder(const std::string& out,
                                        const std::vector<std::string>& markers) {
  auto lines = testutil::SplitLines(out);
  auto at = lines.begin();
  for (const auto& m : markers) {
    // The search begins where the last match ended, so other lines may stand between markers, but
    // a marker that occurs only before that point counts as missing.
    auto found = std::find(at, lines.end(), m);
    if (found == lines.end()) {
      return ::testing::AssertionFailure() << "no line \"" << m << "\" (in order) in:\n" << out;
    }
    // Steps past the match, so one output line cannot satisfy two equal markers.
    at = found + 1;
  }
  return ::testing::AssertionSuccess();
}

// The complete text of corvane.json, compared byte for byte: indentation, key order and the
// absence of a final newline all count.
std::string ExpectedConfig(const Machine& m) {
  return "{\n"
         "  \"version\": \"1.0.0\",\n"
         "  \"project_name\": \"corvane\",\n"
         "  \"settings\": {\n"
         "    \"environment\": \"development\"\n"
         "  },\n"
         "  \"venv\": {\n"
         "    \"name\": \"flowerai\",\n"
         "    \"path\": \"" +
         m.venv +
         "\",\n"
         "    \"python_path\": \"" +
         m.venv +
         "/bin/python\",\n"
         "    \"activate\": \"" +
         m.venv +
         "/bin/activate\"\n"
         "  }\n"
         "}";
}

class InitRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before each test because the Machine constructor quietly leaves out the bash link
    // when there is no bash.
    CORVANE_REQUIRE(process::LookPath("bash").ok(), "the module probe needs bash");
    CORVANE_REQUIRE(fs::exists("/usr/bin/env"), "no /usr/bin/env");
  }
  // Lines after `anchor`, up to `count` of them.
  static std::vector<std::string> After(const std::string& text, const std::string& anchor,
                                        size_t count) {
    auto lines = testutil::SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == anchor) {
        return {lines.begin() + static_cast<long>(i) + 1,
                lines.begin() + static_cast<long>(std::min(lines.size(), i + 1 + count))};
      }
    }
    // A missing anchor gives an empty list, so a comparison with expected lines fails instead of
    // passing unnoticed.
    return {};
  }
};

// Each step's header, then what it did; the steps' effects are checked on
// the files and on the calls the stand-ins logged.
TEST_F(InitRun, FirstRunDoesEveryStepInOrder) {
  Machine m;
  Outcome o = m.Init();
  ASSERT_EQ(o.exit_code, 0) << Describe(o);
  const std::string c = m.corvane;
  EXPECT_TRUE(LinesInOrder(o.out, {
                                      "ℹ Initializing Corvane in: " + c,
                                      "🔍 Checking system requirements...",
                                      "✓ Python: 3.12.1",
                                      "✓ Environment Modules: Lmod (Lua-based)",
                                      "📁 Setting up Corvane directory structure...",
                                      "🐍 Setting up Python virtual environment...",
                                      "✓ Virtual environment created: " + m.venv,
                                      "📦 Installing Python packages...",
                                      "✓ Installed ray",
                                      "🌐 Installing Caddy proxy...",
                                      "ℹ Building Caddy for linux/" + GoArch() + "...",
                                      "✓ Caddy installed successfully: v2.11.9 h1:standin",
                                      "✓ Created Caddyfile: " + c + "/config/Caddyfile",
                                      "🐛 Installing Delve debugger...",
                                      "✓ Delve installed at: " + c + "/bin/dlv",
                                      "✓ Created configuration file: " + c + "/config/corvane.json",
                                      "✨ Corvane initialized successfully!",
                                  }));
  EXPECT_EQ(o.err, "");

  EXPECT_EQ(testutil::ReadTestFile(c + "/config/corvane.json"), ExpectedConfig(m));
  // Paths relative to the Corvane home. The build tools and the Caddy build directory are expected
  // to remain after a successful run, not just the finished programs.
  for (const char* f : {"bin/caddy", "bin/xcaddy", "bin/dlv", "config/Caddyfile", "data", "logs",
                        "venv/flowerai-env/bin/pip", "tmp/caddy-build"}) {
    EXPECT_TRUE(fs::exists(c + "/" + f)) << f;
  }
  for (const char* f :
       {"config/proxy_secret", "config/tls/login.key", "config/Caddyfile", "config/corvane.json"}) {
    EXPECT_EQ(testutil::FileMode(c + "/" + f), 0600) << f;
  }
  EXPECT_TRUE(fs::exists(c + "/config/tls/ca.crt"));
  EXPECT_FALSE(fs::exists(c + "/config/tls/ca.key")) << "the CA's key outlived init";
  // Two separate installer runs, after the upgrade, in this order.
  EXPECT_EQ(m.CallsOf("pip"),
            (std::vector<std::string>{"install --upgrade pip", "install flwr[simulation]==1.42.0",
                                      "install ray"}));
  EXPECT_EQ(m.CallsOf("python3"),
            (std::vector<std::string>{"--version", "-c import sys; print(sys.executable)",
                                      "-m venv " + m.venv}));
  // xcaddy and Delve installed with go, then Caddy built with xcaddy for this machine.
  auto goCalls = m.CallsOf("go");
  // An assert, not an expect: the next lines index the first two entries.
  ASSERT_EQ(goCalls.size(), 2u) << m.Calls();
  EXPECT_NE(goCalls[0].find("xcaddy"), std::string::npos) << goCalls[0];
  EXPECT_NE(goCalls[1].find("delve"), std::string::npos) << goCalls[1];
  EXPECT_EQ(m.CallsOf("xcaddy").size(), 1u) << m.Calls();
}

TEST_F(InitRun, SecondRunReusesWhatExists) {
  Machine m;
  ASSERT_EQ(m.Init().exit_code, 0);
  // Calls are only appended, so this text is a prefix of the later log, and cutting off its length
  // leaves exactly what the second run called.
  const std::string callsBefore = m.Calls();
  testutil::WriteTestFile(m.corvane + "/config/Caddyfile", "# edited by hand\n");

  Outcome o = m.Init();
  ASSERT_EQ(o.exit_code, 0) << Describe(o);
  const std::string c = m.corvane;
  EXPECT_TRUE(LinesInOrder(
      o.out, {
                 // The hand edit left the file open; init closes it.
                 "⚠ " + c + "/config/Caddyfile was open to other users; now only you can access it",
                 "✓ Virtual environment already exists: " + m.venv,
                 "✓ Installed ray",
                 "✓ Caddy already installed",
                 "ℹ Caddyfile already exists at: " + c + "/config/Caddyfile",
                 "✓ Delve already installed",
                 "✨ Corvane initialized successfully!",
             }));
  EXPECT_EQ(o.err, "");
  // No venv, no pip upgrade, no go: only the probes and the two installs ran.
  const std::string added = m.Calls().substr(callsBefore.size());
  // Compared as one whole string, so any additional logged call fails the test, wherever it
  // occurs.
  EXPECT_EQ(added,
            "python3 --version\npython3 -c import sys; print(sys.executable)\n"
            "pip install flwr[simulation]==1.42.0\npip install ray\n");
  // Kept, but its admin endpoint is the private socket's.
  EXPECT_EQ(testutil::ReadTestFile(c + "/config/Caddyfile"),
            "{\n\tadmin unix/" + c + "/run/caddy-admin.sock\n}\n# edited by hand\n");
  EXPECT_EQ(testutil::FileMode(c + "/config/Caddyfile"), 0600);
  EXPECT_EQ(testutil::ReadTestFile(c + "/config/corvane.json"), ExpectedConfig(m));
}

// Nothing under the home is open to other users of the login node, also when
// an older version left it open.
TEST_F(InitRun, HomeIsPrivate) {
  struct Case {
    const char* name;
    bool looseBefore;
  } cases[] = {{"fresh account", false}, {"home left open by an older version", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    std::vector<std::string> loosened;
    if (c.looseBefore) {
      // The empty entry is the Corvane home itself. Directories such as /data and /run are left
      // for init to create, so the run mixes repaired and new ones.
      for (const char* dir : {"", "/config", "/logs", "/tmp", "/bin"}) {
        fs::create_directories(m.corvane + dir);
        ::chmod((m.corvane + dir).c_str(), 0755);
        // Each loosened path is recorded because init must warn about it once and about nothing
        // else; for the fresh account the list stays empty and so must the warnings.
        loosened.push_back(m.corvane + dir);
      }
      testutil::WriteTestFile(m.corvane + "/config/corvane.json", "{}\n", 0644);
      loosened.push_back(m.corvane + "/config/corvane.json");
    }
    Outcome o = m.Init();
    ASSERT_EQ(o.exit_code, 0) << Describe(o);
    const std::string c0 = m.corvane;
    const std::pair<std::string, int> modes[] = {
        {c0, 0700},
        {c0 + "/config", 0700},
        {c0 + "/data", 0700},
        {c0 + "/logs", 0700},
        {c0 + "/bin", 0700},
        {c0 + "/tmp", 0700},
        {c0 + "/run", 0700},
        {c0 + "/venv", 0700},
        {c0 + "/config/corvane.json", 0600},
        {c0 + "/config/Caddyfile", 0600},
    };
    for (const auto& [path, mode] : modes) {
      EXPECT_EQ(testutil::FileMode(path), mode) << path;
    }
    std::vector<std::string> warned;
    for (const auto& line : testutil::SplitLines(o.out)) {
      if (line.rfind("⚠ ", 0) == 0) warned.push_back(line);
    }
    std::vector<std::string> expected;
    // Both lists are sorted so the order of the warnings does not matter. Sorting the bare paths
    // suffices: where one path is the start of another, as with `/config` and
    // `/config/corvane.json`, the message goes on with a space, which sorts before `/`, so the
    // full lines keep the same order.
    std::sort(loosened.begin(), loosened.end());
    for (const auto& path : loosened) {
      expected.push_back("⚠ " + path + " was open to other users; now only you can access it");
    }
    std::sort(warned.begin(), warned.end());
    EXPECT_EQ(warned, expected) << o.out;
  }
}

// Failures before anything is built: fatal, exit 1, nothing under the home.
TEST_F(InitRun, StopsBeforeCreatingAnything) {
  struct Case {
    const char* name;
    std::optional<std::string> version;  // nullopt: no python3
    std::string shown;                   // what "Python: " then shows
    bool home;
    int stdoutLines;  // 0: nothing printed; 3: up to the checks; 6: the Python found too
    std::string err;
  } cases[] = {
      {"python too old", "Python 3.10.12", "3.10.12", true, 6,
       "✗ Python version must be >= 3.11 (found 3.10.12)\n"},
      {"old version without patch", "Python 3.10", "3.10", true, 6,
       "✗ Python version must be >= 3.11 (found 3.10)\n"},
      {"no readable version", "Python", "", true, 6,
       "✗ Python version must be >= 3.11 (found no readable version)\n"},
      {"no python3", std::nullopt, "", true, 3,
       "✗ Python 3 is not installed or not found in PATH\n"},
      {"no home", "Python 3.12.1", "", false, 0,
       "✗ Failed to get Corvane home directory: failed to get home directory: $HOME is not "
       "defined\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    // The constructor has already installed a working 3.12.1, so each case overwrites that script
    // or deletes it.
    if (c.version) {
      m.Python(*c.version);
    } else {
      m.NoPython();
    }
    Outcome o = m.Init(c.home);
    EXPECT_EQ(o.exit_code, 1) << Describe(o);
    // `stdoutLines` serves as a threshold and is not compared with a line count: 0 asks for empty
    // output, other values for the checks header, and values above 3 for the Python line as well.
    if (c.stdoutLines == 0) {
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_TRUE(LinesInOrder(o.out, {"🔍 Checking system requirements..."}));
    }
    if (c.stdoutLines > 3) {
      // For the unreadable version `shown` is empty, so the expected line is `✓ Python: ` with its
      // trailing space.
      EXPECT_TRUE(LinesInOrder(o.out, {"✓ Python: " + c.shown}));
    }
    // Stopped at the checks: no later step began.
    EXPECT_EQ(o.out.find("📁"), std::string::npos) << o.out;
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(fs::exists(m.corvane));
    EXPECT_EQ(m.CallsOf("pip").size() + m.CallsOf("go").size(), 0u);
  }
}

TEST_F(InitRun, MissingModuleSystemOnlyWarns) {
  Machine m;
  m.NoModules();
  Outcome o = m.Init();
  ASSERT_EQ(o.exit_code, 0) << Describe(o);
  // The lines must follow the anchor directly, which LinesInOrder would not show. The last one is
  // an empty info line, the marker and a space.
  EXPECT_EQ(
      After(o.out, "✓   ✓ Python version is >= 3.11", 4),
      (std::vector<std::string>{"⚠ Environment Modules: Not found",
                                "ℹ   Environment Modules (Lmod/TCL) not detected",
                                "ℹ   This is optional but useful for HPC environments", "ℹ "}));
  EXPECT_EQ(testutil::SplitLines(o.out).back(), "ℹ Corvane home: " + m.corvane);
}

TEST_F(InitRun, FailingDelveOnlyWarns) {
  Machine m;
  m.env["DELVE_FAIL"] = "1";
  Outcome o = m.Init();
  ASSERT_EQ(o.exit_code, 0) << Describe(o);
  // Eight consecutive lines show that the run goes straight on from the warning to the
  // configuration file and the success message. The module and version come from the setup
  // constants, so raising the version needs no edit here.
  EXPECT_EQ(After(o.out, "ℹ Building Delve from source...", 8),
            (std::vector<std::string>{
                std::string("⚠ Failed to install Delve: go install ") + setup::kDelveModule + "@" +
                    setup::kDelveVersion + ": exit status 1",
                "Output: go: dlv: build failed",
                "",
                "ℹ   Delve is optional and used for debugging",
                "ℹ   You can install it manually later if needed",
                "✓ Created configuration file: " + m.corvane + "/config/corvane.json",
                "ℹ ",
                "✨ Corvane initialized successfully!",
            }));
  EXPECT_EQ(o.err, "");
}

TEST_F(InitRun, PackageAndEnvironmentFailuresAreFatal) {
  // `prepare` is a plain function pointer, which works because the lambdas capture nothing. The
  // placeholder in `lastStdout` is needed because the path is known only once the case's Machine
  // has its temporary directory.
  struct Case {
    const char* name;
    void (*prepare)(Machine&);
    std::string lastStdout;  // "{venv}" stands for the environment path
    std::string errPrefix;
  } cases[] = {
      {"pip fails", [](Machine& m) { m.env["PIP_FAIL"] = "flwr[simulation]==1.42.0"; },
       "ℹ Installing flwr[simulation]==1.42.0...",
       "✗ Failed to install packages: failed to install flwr[simulation]==1.42.0: exit status 1\n"
       "Output: ERROR: No matching distribution found for flwr[simulation]==1.42.0\n"},
      {"interpreter path unknown",
       [](Machine& m) { m.Python("Python 3.12.1", /*pathQueryWorks=*/false); },
       "ℹ Creating virtual environment at: {venv}",
       "✗ Failed to create virtual environment: failed to create virtual environment: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.prepare(m);
    Outcome o = m.Init();
    EXPECT_EQ(o.exit_code, 1) << Describe(o);
    std::string last = c.lastStdout;
    // 6 is the length of `{venv}`. Cases without the placeholder keep their text.
    if (auto at = last.find("{venv}"); at != std::string::npos) last.replace(at, 6, m.venv);
    ASSERT_FALSE(testutil::SplitLines(o.out).empty());
    // The last stdout line has to be the announcement of the failing step, which shows that no
    // later step printed anything.
    EXPECT_EQ(testutil::SplitLines(o.out).back(), last) << Describe(o);
    // Only the beginning is compared: the text for the unknown interpreter path stops before the
    // cause, which this test leaves open.
    EXPECT_EQ(o.err.rfind(c.errPrefix, 0), 0u) << Describe(o);
    EXPECT_FALSE(fs::exists(m.corvane + "/bin")) << "nothing after the failing step runs";
    EXPECT_TRUE(fs::is_directory(m.corvane + "/config")) << "what was made stays";
  }
}

// An interrupted run leaves an environment without its interpreter or pip:
// the next run rebuilds it instead of failing on it for ever.
TEST_F(InitRun, IncompleteEnvironmentIsRebuilt) {
  // `damage` runs before init and creates the parent directories as well, so the Corvane home
  // already exists when the run starts.
  struct Case {
    const char* name;
    void (*damage)(const std::string& venv);
  } cases[] = {
      {"empty directory", [](const std::string& venv) { fs::create_directories(venv); }},
      {"pip missing",
       [](const std::string& venv) {
         // Has an interpreter and an activate script, so a check for those alone would accept this
         // environment; only the absent pip tells it apart.
         fs::create_directories(venv + "/bin");
         testutil::WriteShellScript(venv + "/bin/python", "exit 0\n");
         testutil::WriteTestFile(venv + "/bin/activate", "# activate\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    c.damage(m.venv);
    Outcome o = m.Init();
    ASSERT_EQ(o.exit_code, 0) << Describe(o);
    EXPECT_EQ(After(o.out, "🐍 Setting up Python virtual environment...", 2),
              (std::vector<std::string>{
                  "⚠ Virtual environment at " + m.venv + " is incomplete; rebuilding it",
                  "✓ Virtual environment created: " + m.venv}));
    // The rebuild is the last python3 call and carries `--clear`, unlike the plain `-m venv` of a
    // first run.
    EXPECT_EQ(m.CallsOf("python3").back(), "-m venv --clear " + m.venv);
    EXPECT_TRUE(fs::exists(m.venv + "/bin/pip"));
  }
}

// ---- spinner -------------------------------------------------------------------

TEST(InitProgress, SilentWhenNotATerminal) {
  // A pipe stands for redirected output: a valid descriptor that is not a terminal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The inner block ends the scope before the pipe is read, so anything written on destruction
    // would be noticed too.
    ProgressScope scope("Installing ray", fds[1]);
    EXPECT_FALSE(scope.active());
  }
  ::close(fds[1]);
  char buf[16];
  // Zero means end of file with nothing written. It depends on the write end being closed above;
  // otherwise the read would wait for data for ever.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0);
  ::close(fds[0]);
}

TEST(InitProgress, DrawsOnATerminalAndErasesWhenDone) {
  // The spinner draws on the slave side, which counts as a terminal, and the test reads the bytes
  // from the master. O_NOCTTY keeps the test process from acquiring it as its controlling
  // terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  CORVANE_REQUIRE(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0,
                  "no pseudo-terminal");
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string seen;
  // Waits up to `waitMs` for the first bytes, then sets the wait to 0 and takes only what is
  // already there, so a spinner that keeps drawing does not hold it for long.
  auto drain = [&](int waitMs) {
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      waitMs = 0;
    }
  };
  {
    ProgressScope scope("Building Caddy", slave);
    EXPECT_TRUE(scope.active());
    // Polls until the first text with a time counter has arrived, instead of sleeping for a fixed
    // time. At 100 rounds of at most 100 ms, a spinner that never draws costs about 10 seconds
    // before the checks below fail.
    for (int i = 0; i < 100 && seen.find("Building Caddy (") == std::string::npos; ++i) drain(100);
  }
  // Collects what the scope wrote as it ended. This has to happen before the descriptors are
  // closed, or the final erase could be lost.
  drain(0);
  ::close(slave);
  ::close(master);
  EXPECT_NE(seen.find("Building Caddy (0s)"), std::string::npos) << seen;
  // Carriage return to the first column, then the terminal sequence that clears to the end of the
  // line. It must be the very last output, so a frame drawn after it would fail the test.
  const std::string erase = "\r\033[K";
  // Without this the subtraction below could wrap around on short output and make substr throw.
  ASSERT_GE(seen.size(), erase.size());
  EXPECT_EQ(seen.substr(seen.size() - erase.size()), erase) << "the line is left clean";
}

}  // namespace
}  // namespace corvane
