// Python and module-system probes: the pure helpers as tables, the probes
// themselves against stand-in executables on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "setup/modules.h"
#include "setup/python.h"
#include "testutil.h"
#include "util/process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

using testutil::ScopedEnv;

// ---- pure helpers -----------------------------------------------------------

TEST(ProbesPythonVersion, ParsesFirstMatchOfThreeNumbers) {
  // Twenty nines exceed the int64_t maximum of 9223372036854775807. The parser has to clamp such a
  // number to that maximum, while Version keeps the digits as printed.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // The version may stand anywhere in the output, after the word in this exact case and a single
  // blank. Text after the numbers is dropped, so 3.13.0rc1 gives 3.13.0, and of two versions the
  // first counts, even if the later one is newer.
  struct Case {
    std::string output;
    std::string version;
    int64_t major, minor, patch;
  } cases[] = {
      {"Python 3.12.1", "3.12.1", 3, 12, 1},
      {"Python 3.13.0rc1\n", "3.13.0", 3, 13, 0},
      {"  Python 3.11.0 \n", "3.11.0", 3, 11, 0},
      {"Welcome\nCPython-ish Python 3.10.2 build", "3.10.2", 3, 10, 2},
      {"Python 2.7.18\nPython 3.12.0", "2.7.18", 2, 7, 18},
      {"Python 99999999999999999999.1.2", "99999999999999999999.1.2", kMax, 1, 2},
      // Some builds print no patch level.
      {"Python 3.12", "3.12", 3, 12, 0},
      {"Python 3.12.", "3.12", 3, 12, 0},
      // No match leaves the fields untouched.
      {"Python 3.", "", 0, 0, 0},
      {"python 3.12.1", "", 0, 0, 0},
      {"Python  3.12.1", "", 0, 0, 0},
      {"Python 3.x.1", "", 0, 0, 0},
      {"", "", 0, 0, 0},
  };
  // Each row starts from a new PythonInfo, so the zeros and empty versions of the rows without a
  // match are the struct's defaults. A shared object would let the numbers of the row before show
  // through.
  for (const auto& c : cases) {
    setup::PythonInfo info;
    setup::detail::ParsePythonVersion(c.output, &info);
    EXPECT_EQ(info.Version, c.version) << c.output;
    EXPECT_EQ(info.Major, c.major) << c.output;
    EXPECT_EQ(info.Minor, c.minor) << c.output;
    EXPECT_EQ(info.Patch, c.patch) << c.output;
  }
}

// Paths that fit several rules pin their order: conda is tried before pyenv, pyenv before
// virtualenv, and homebrew before the system prefixes. A path that fits none is custom, while the
// empty path is unknown.
TEST(ProbesPythonSource, FirstMatchingRuleDecides) {
  struct Case {
    std::string path, source;
  } cases[] = {
      {"", "unknown"},
      {"/usr/bin/python3", "system"},
      {"/usr/local/bin/python3", "system"},
      {"/bin/python3", "system"},
      {"/bin2/python", "system"},  // a plain prefix test
      {"/usr/binaries/python", "system"},
      {"/opt/conda/envs/x/bin/python", "conda"},
      {"/home/u/miniconda3/bin/python", "conda"},
      {"/home/u/anaconda3/bin/python", "conda"},
      {"/home/u/.pyenv/versions/3.12.1/bin/python", "pyenv"},
      {"/home/u/.corvane/venv/flowerai-env/bin/python", "virtualenv"},
      {"/srv/virtualenv/x/bin/python", "virtualenv"},
      {"/opt/homebrew/bin/python3", "homebrew"},
      {"/usr/local/Cellar/python/3.12/bin/python3", "homebrew"},  // before the system prefixes
      {"/usr/bin/cellar/python", "system"},                       // case-sensitive
      {"/opt/conda/pyenv/venv/python", "conda"},                  // order of the rules
      {"/home/u/.pyenv/venv/python", "pyenv"},
      {"/opt/python/3.12/bin/python3", "custom"},
      {"python3", "custom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup::detail::DeterminePythonSource(c.path), c.source) << c.path;
  }
}

// Support begins at 3.11. The major number is compared first, which is why 4.0 passes although its
// minor is below 11, while 3.10 and 2.7 do not.
TEST(ProbesPythonInfo, VersionVerdictAndDisplayTexts) {
  struct Case {
    bool available;
    int64_t major, minor;
    bool supported;
  } cases[] = {
      {true, 3, 11, true}, {true, 4, 0, true},  {true, 3, 12, true},   {true, 3, 10, false},
      {true, 2, 7, false}, {true, 0, 0, false}, {false, 3, 12, false},  // not available wins over
                                                                        // any version
  };
  for (const auto& c : cases) {
    setup::PythonInfo info;
    info.Available = c.available;
    info.Major = c.major;
    info.Minor = c.minor;
    EXPECT_EQ(info.IsPythonVersionSupported(), c.supported) << c.major << "." << c.minor;
  }

  // Version is filled while Available is still false, and the text must be Not available all the
  // same. Once Available is set, the version is returned as it stands, even when empty.
  setup::PythonInfo info;
  info.Version = "3.12.1";
  EXPECT_EQ(info.GetVersionString(), "Not available");
  info.Available = true;
  EXPECT_EQ(info.GetVersionString(), "3.12.1");
  info.Version = "";
  EXPECT_EQ(info.GetVersionString(), "");

  struct Text {
    std::string source, text;
  } texts[] = {
      {"conda", "Conda/Anaconda"},
      {"pyenv", "pyenv"},
      {"virtualenv", "Virtual Environment"},
      {"homebrew", "Homebrew"},
      {"system", "System Python"},
      {"custom", "Custom Installation"},
      {"unknown", "Unknown"},
      {"", "Unknown"},
      {"Conda", "Unknown"},
  };
  for (const auto& t : texts) {
    info.Source = t.source;
    EXPECT_EQ(info.GetSourceString(), t.text) << t.source;
  }
}

// The check for lmod comes before the one for tcl, so output naming both is lmod. The Lua banner
// also means lmod, without that word in it.
TEST(ProbesModuleType, LowerCasedOutputDecides) {
  struct Case {
    std::string output, type;
  } cases[] = {
      {"Lmod Warning: something", "lmod"},
      {"MODULES BASED ON LUA: Version 8.7", "lmod"},
      {"Modules Release 5.3 (Tcl-based)", "tcl"},
      {"------ /usr/share/modulefiles ------\nTCL modules here", "tcl"},
      {"Lmod and tcl both", "lmod"},
      {"gcc/12  openmpi/4", "lmod"},  // unsure: lmod, never "unknown"
      {"", "lmod"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setup::detail::DetermineModuleType(c.output), c.type) << c.output;
}

// The helper goes line by line, splits at white space, looks for a field with the word version in
// any case and returns the field after it. In "Tool version: 1.2 (build 7)" the field "version:"
// matches and 1.2 is the answer. The result need not be a number, hence "scheme" for "Versioning
// scheme 2".
TEST(ProbesModuleVersion, WordAfterFirstVersionField) {
  struct Case {
    std::string output, version;
  } cases[] = {
      {"Tool version: 1.2 (build 7)", "1.2"},
      {"VERSION 3", "3"},
      {"Modules based on Lua: Version 8.7.32  2023-08-28", "8.7.32"},
      // A line whose only "version" is its last field is skipped.
      {"  Modules Release 5.3.1 version\nreal Version 5.3.1 here", "5.3.1"},
      {"Versioning scheme 2", "scheme"},
      {"no such word\nnothing", ""},
      {"version", ""},
      {"", ""},
      {"a\r\nVersion 4.1\r\n", "4.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup::detail::ParseModuleVersion(c.output), c.version) << c.output;
  }
}

TEST(ProbesModuleInfo, TypeDisplayText) {
  struct Case {
    std::string type, text;
  } cases[] = {
      {"lmod", "Lmod (Lua-based)"},
      {"tcl", "Environment Modules (TCL)"},
      {"unknown", "Environment Modules"},
      {"", "Environment Modules"},
  };
  for (const auto& c : cases) {
    setup::ModuleInfo info;
    info.Type = c.type;
    EXPECT_EQ(info.GetTypeString(), c.text) << c.type;
  }
  // A ModuleInfo that no probe fills must already read as unknown, the type CheckModules reports
  // when it finds nothing.
  EXPECT_EQ(setup::ModuleInfo{}.Type, "unknown");
}

// ---- CheckPython against a stand-in python3 ---------------------------------

TEST(ProbesCheckPython, StandInInterpreters) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // nullopt: no python3 at all
    bool available;
    std::string version;
    int64_t major, minor, patch;
    std::string path, source;
    bool supported;
  } cases[] = {
      {"full",
       "case \"$1\" in --version) echo 'Python 3.12.1';; -c) echo '/usr/bin/python3';; esac\n",
       true, "3.12.1", 3, 12, 1, "/usr/bin/python3", "system", true},
      {"no patch number",
       "case \"$1\" in --version) echo 'Python 3.12';; -c) echo /opt/py/bin/python3;; esac\n", true,
       "3.12", 3, 12, 0, "/opt/py/bin/python3", "custom", true},
      // Python 2 printed its version on stderr.
      {"version on stderr",
       "case \"$1\" in --version) echo 'Python 2.7.18' >&2;; -c) echo /usr/bin/python2;; esac\n",
       true, "2.7.18", 2, 7, 18, "/usr/bin/python2", "system", false},
      // Only stdout of the path query counts, trimmed.
      {"path query noise",
       "case \"$1\" in --version) echo 'Python 3.11.4';; -c) echo 'warning: x' >&2; printf '  "
       "/opt/conda/bin/python3 \\n\\n';; esac\n",
       true, "3.11.4", 3, 11, 4, "/opt/conda/bin/python3", "conda", true},
      {"path query fails",
       "case \"$1\" in --version) echo 'Python 3.12.1';; -c) echo /usr/bin/python3; exit 1;; "
       "esac\n",
       true, "3.12.1", 3, 12, 1, "", "unknown", true},
      {"version fails", "echo 'Python 3.12.1'; exit 1\n", false, "", 0, 0, 0, "", "", false},
      {"missing", std::nullopt, false, "", 0, 0, 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.script) testutil::WriteShellScript(dir / "bin/python3", *c.script);
    fs::create_directories(dir / "bin");
    ScopedEnv path("PATH", dir / "bin");

    // A failing --version makes the interpreter unavailable even though it printed a version
    // first. A failing -c costs only the path: its output is dropped and Source becomes unknown.
    auto result = setup::CheckPython();
    // A missing interpreter is a result, not an error: the call succeeds and Available tells the
    // outcome.
    ASSERT_TRUE(result.ok());
    const setup::PythonInfo& info = result.value();
    EXPECT_EQ(info.Available, c.available);
    EXPECT_EQ(info.Version, c.version);
    EXPECT_EQ(info.Major, c.major);
    EXPECT_EQ(info.Minor, c.minor);
    EXPECT_EQ(info.Patch, c.patch);
    EXPECT_EQ(info.Path, c.path);
    EXPECT_EQ(info.Source, c.source);
    EXPECT_EQ(info.IsPythonVersionSupported(), c.supported);
    if (!c.available) {
      EXPECT_EQ(info.GetVersionString(), "Not available");
      EXPECT_EQ(info.GetSourceString(), "Unknown");
    }
  }
}

// ---- CheckModules: real bash, stand-in module tools -------------------------

TEST(ProbesCheckModules, FirstProbeThatFindsASystemWins) {
  // This lookup has to come before the loop, which replaces PATH for each row.
  auto bash = process::LookPath("bash");
  ASSERT_TRUE(bash.ok()) << "bash is needed for the module probe";

  // The probe asks module avail first, then looks at MODULESHOME, then for lmod and last for
  // modulecmd. Rows with several signs show which one wins. A version is expected only where
  // MODULESHOME decides and module --version succeeds; there the line "Modules Release 5.3.1"
  // lacks the word version, so the next line gives 8.7.32.
  struct Case {
    const char* name;
    std::optional<std::string> module;  // stand-in `module` executable
    std::optional<std::string> moduleshome;
    bool lmod, modulecmd;  // stand-ins found by `command -v`
    bool available;
    std::string type, version;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, false, false, "unknown", ""},
      // `module avail` answering ends the probe; --version is never asked.
      {"avail lmod",
       "case \"$1\" in avail) echo 'Lmod: gcc/12';; --version) echo 'Version 8.7';; esac\n",
       "/opt/lmod", true, true, true, "lmod", ""},
      {"avail tcl on stderr", "case \"$1\" in avail) echo '--- Tcl modulefiles ---' >&2;; esac\n",
       std::nullopt, false, false, true, "tcl", ""},
      {"avail blank output counts", "echo ' '\n", std::nullopt, false, false, true, "lmod", ""},
      // A failing or silent avail falls through to MODULESHOME: lmod whatever it is.
      {"moduleshome with version",
       "case \"$1\" in avail) exit 0;; --version) echo 'Modules Release 5.3.1'; "
       "echo 'Modules based on Lua: Version 8.7.32 2023-08-28';; esac\n",
       "/usr/share/Modules", false, true, true, "lmod", "8.7.32"},
      {"moduleshome version fails",
       "case \"$1\" in avail) echo 'no avail' >&2; exit 1;; --version) echo 'Version 5.0'; exit "
       "1;; "
       "esac\n",
       "/usr/share/Modules", false, false, true, "lmod", ""},
      {"moduleshome without module", std::nullopt, "/opt/lmod", false, false, true, "lmod", ""},
      {"blank moduleshome ignored", std::nullopt, "   ", false, true, true, "tcl", ""},
      {"lmod on path", std::nullopt, std::nullopt, true, true, true, "lmod", ""},
      {"modulecmd on path", std::nullopt, std::nullopt, false, true, true, "tcl", ""},
      {"failing avail alone", "echo 'module: command failed'; exit 1\n", std::nullopt, false, false,
       false, "unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "bin");
    // PATH is cut down to this directory, and the probe has to find a bash in it. The link lets
    // the real shell in without the machine's own module tools beside it.
    fs::create_symlink(bash.value(), dir / "bin/bash");
    if (c.module) testutil::WriteShellScript(dir / "bin/module", *c.module);
    if (c.lmod) testutil::WriteShellScript(dir / "bin/lmod", "exit 0\n");
    if (c.modulecmd) testutil::WriteShellScript(dir / "bin/modulecmd", "exit 0\n");
    ScopedEnv path("PATH", dir / "bin");
    ScopedEnv home("MODULESHOME", c.moduleshome);
    ScopedEnv bashEnv("BASH_ENV", std::nullopt);

    auto result = setup::CheckModules();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->Available, c.available);
    EXPECT_EQ(result->Type, c.type);
    EXPECT_EQ(result->Version, c.version);
  }
}

}  // namespace
}  // namespace corvane
