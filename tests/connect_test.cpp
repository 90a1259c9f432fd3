// `corvane connect` and the edit it makes to the user's Flower configuration:
// the [superlink.corvane] table and the default, every other byte kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "setup/flower_config.h"
#include "testutil.h"
#include "util/process.h"

namespace corvane {
namespace {

using testutil::FileMode;
using testutil::ReadTestFile;
using testutil::RunCorvane;
using testutil::RunOptions;
using testutil::RunResult;
using testutil::TempDir;
using testutil::WriteTestFile;

// These are the lines handed to SetSuperlink as the body of the entry, while kBlock is the table
// they have to become: the header, then each line with a line break. The expected texts are built
// from kBlock, so a change to one constant needs the same change in the other.
const std::vector<std::string> kEntry = {"address = \"127.0.0.1:9093\"", "insecure = true"};
const std::string kBlock = "[superlink.corvane]\naddress = \"127.0.0.1:9093\"\ninsecure = true\n";

// What Flower 1.42 writes on first use.
const std::string kFlowerDefault =
    "[superlink]\n"
    "default = \"local\"\n"
    "\n"
    "[superlink.supergrid]\n"
    "address = \"api.flower.ai\"\n"
    "\n"
    "[superlink.local]\n"
    "address = \":local:\"\n";

// Parses `text` with Python's TOML reader and prints the value at `expr`
// (a Python expression on `d`); nullopt when Python has no tomllib.
std::optional<std::string> PythonReads(const std::string& text, const std::string& expr) {
  // A nullopt means only that no TOML reader is at hand, so the caller can tell a missing tool
  // from a wrong answer.
  if (!process::LookPath("python3").ok()) return std::nullopt;
  TempDir dir;
  WriteTestFile(dir / "c.toml", text);
  process::Options o;
  // Python reports a failed import on standard error. With both streams combined, that text ends
  // up in done.output, where the check after the run looks for it.
  o.output = process::Output::kCombined;
  process::Completed done;
  // The expression is pasted into the script, but the file's path goes in as sys.argv[1] and so
  // needs no quoting. The empty `end` keeps print from adding a line break, so callers can compare
  // the output exactly.
  Status st = process::Run("python3",
                           {"-c",
                            "import sys, tomllib\n"
                            "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
                            "print(" +
                                expr + ", end='')",
                            dir / "c.toml"},
                           o, &done);
  // Only the missing module counts as "no reader". Other failures, such as a syntax error in the
  // edited TOML, come back as text beginning "python failed: ", which cannot equal the expected
  // value and so fails the test instead of passing unnoticed.
  if (!st.ok() && done.output.find("No module named 'tomllib'") != std::string::npos) {
    return std::nullopt;
  }
  return st.ok() ? done.output : "python failed: " + done.output;
}

// Each case compares the whole text after the edit, so a byte changed outside the entry and the
// default fails it. The same result is then edited a second time and read by Python.
TEST(FlowerConfigEdit, AddsOrReplacesOnlyTheEntry) {
  struct Case {
    const char* name;
    std::string before;
    // Even when this is false, the new entry becomes the default if the file has none or an empty
    // one: the empty file gains default = "corvane", while Flower's own file keeps "local".
    bool makeDefault;
    std::string after;
    // The default left in place when it names another SuperLink, such as "local". It is empty when
    // "corvane" is the default after the edit, whether the edit set it or it was there before.
    std::string otherDefault;
  } cases[] = {
      {"empty file", "", false, "[superlink]\ndefault = \"corvane\"\n\n" + kBlock, ""},
      {"Flower's own file keeps its default", kFlowerDefault, false, kFlowerDefault + "\n" + kBlock,
       "local"},
      {"--default replaces the default line only", kFlowerDefault, true,
       "[superlink]\ndefault = \"corvane\"\n" +
           kFlowerDefault.substr(kFlowerDefault.find("\n[superlink.supergrid]")) + "\n" + kBlock,
       ""},
      {"[superlink] without a default gets one under its header",
       "# mine\n[superlink]\n\n[superlink.x]\naddress = \"h:1\"\n", false,
       "# mine\n[superlink]\ndefault = \"corvane\"\n\n[superlink.x]\naddress = \"h:1\"\n\n" +
           kBlock,
       ""},
      {"no [superlink]: it comes before the first SuperLink table",
       "[tool]\nx = 1\n[superlink.x]\naddress = \"h:1\"\n", false,
       "[tool]\nx = 1\n[superlink]\ndefault = \"corvane\"\n\n[superlink.x]\naddress = \"h:1\"\n\n" +
           kBlock,
       ""},
      {"an empty default counts as none", "[superlink]\ndefault = ''\n", false,
       "[superlink]\ndefault = \"corvane\"\n\n" + kBlock, ""},
      // The old entry's lines go; the comment and blank line after it stay
      // with the table they introduce, and so does a sub-table.
      {"old entry rewritten in place",
       "[superlink]\ndefault = \"corvane\" # ours\n\n[superlink.corvane]\naddress = \"old:1\"\n"
       "root-certificates = \"ca.pem\"\n\n# next\n[superlink.corvane.options]\nx = 1\n",
       false,
       "[superlink]\ndefault = \"corvane\" # ours\n\n" + kBlock +
           "\n# next\n[superlink.corvane.options]\nx = 1\n",
       ""},
      {"last line without a break", "[superlink]\ndefault = \"local\"", false,
       "[superlink]\ndefault = \"local\"\n\n" + kBlock, "local"},
      {"CRLF file gets CRLF lines", "[superlink]\r\ndefault = \"local\"\r\n", true,
       "[superlink]\r\ndefault = \"corvane\"\r\n\r\n[superlink.corvane]\r\naddress = "
       "\"127.0.0.1:9093\"\r\ninsecure = true\r\n",
       ""},
      // Lines that only look like tables inside a multi-line string or array.
      {"look-alike lines inside values",
       "[superlink.x]\nnote = \"\"\"\n[superlink.corvane]\n\"\"\"\nlist = [\n  [1, 2],\n]\n", false,
       "[superlink]\ndefault = \"corvane\"\n\n[superlink.x]\nnote = \"\"\"\n[superlink.corvane]\n"
       "\"\"\"\nlist = [\n  [1, 2],\n]\n\n" +
           kBlock,
       ""},
      {"quoted and spaced header is the same table",
       "[ superlink . \"corvane\" ]\naddress = \"old\"\n", false,
       "[superlink]\ndefault = \"corvane\"\n\n" + kBlock, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edit = setup::SetSuperlink(c.before, "corvane", kEntry, c.makeDefault);
    ASSERT_TRUE(edit.ok()) << edit.message();
    EXPECT_EQ(edit->text, c.after);
    EXPECT_EQ(edit->otherDefault, c.otherDefault);

    // Applying it again changes nothing.
    auto again = setup::SetSuperlink(edit->text, "corvane", kEntry, c.makeDefault);
    // The second edit starts from the first one's output with the same arguments. Both the text
    // and the two change flags are checked, since the flags have to say that nothing changed as
    // well.
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again->text, edit->text);
    EXPECT_FALSE(again->tableChanged || again->defaultChanged);

    // A real TOML reader sees the entry and the default.
    auto read = PythonReads(edit->text,
                            "(d['superlink']['corvane']['address'], "
                            "d['superlink']['corvane']['insecure'], d['superlink']['default'])");
    CORVANE_REQUIRE(read.has_value(), "python3 with tomllib");
    const std::string def = c.otherDefault.empty() ? "corvane" : c.otherDefault;
    EXPECT_EQ(*read, "('127.0.0.1:9093', True, '" + def + "')");
  }
}

// These inputs either set the entry in a form other than a single [superlink.corvane] table or
// cannot be parsed. The edit has to fail with a message that names the cause, and the line where
// one is known, rather than return a changed text.
TEST(FlowerConfigEdit, RefusesWhatItWouldHaveToRewrite) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"entry as dotted keys in [superlink]", "[superlink]\ncorvane.address = \"h:1\"\n",
       "line 2: SuperLink \"corvane\" is set inside [superlink]"},
      {"entry as an inline table", "[superlink]\ncorvane = { address = \"h:1\" }\n",
       "line 2: SuperLink \"corvane\" is set inside [superlink]"},
      {"superlink as dotted keys at the top", "superlink.default = \"x\"\n",
       "line 1: superlink is set with a dotted key"},
      {"array of tables", "[[superlink.corvane]]\naddress = \"h:1\"\n",
       "line 1: [[superlink.corvane]] is an array of tables"},
      {"entry twice", "[superlink.corvane]\n[superlink.corvane]\n",
       "line 2: table [superlink.corvane] is defined a second time"},
      {"string left open", "[superlink.x]\nnote = \"\"\"\nnever closed\n",
       "a value is not closed at the end of the file"},
      {"broken header", "[superlink.corvane\n", "line 1: table name not closed"},
      {"key without value", "[superlink]\ndefault =\n", "line 2: a key without a value"},
  };
  for (const auto& c : cases) {
    auto edit = setup::SetSuperlink(c.text, "corvane", kEntry, false);
    ASSERT_FALSE(edit.ok()) << c.name;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with c.error. Advice that follows it, such as where to move the entry, is
    // left open here.
    EXPECT_EQ(edit.message().rfind(c.error, 0), 0u) << c.name << ": " << edit.message();
  }
}

// The command as a user runs it, with a proxy secret in place.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTestFile(home_ / ".corvane/config/proxy_secret", kSecret + "\n", 0600);
    WriteTestFile(CA(), "stand-in CA\n", 0600);
    // The venv's Python, which writes Flower's credential store: what it is
    // given on its command line and on standard input is kept for the test.
    WriteTestFile(Python(),
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/python.args\"\n"
                  "cat > \"$HOME/python.stdin\"\n",
                  0755);
  }
  std::string Python() const { return home_ / ".corvane/venv/flowerai-env/bin/python"; }
  // The login node's CA, which flwr is told to trust alone.
  std::string CA() const { return home_ / ".corvane/config/tls/ca.crt"; }
  // HOME is the temporary directory, so the command works on the same paths that Config(), CA()
  // and Python() return. The check for the secret sits here so that both output streams of each
  // run are covered, failing runs included.
  RunResult Run(std::vector<std::string> args = {},
                std::optional<std::string> flwrHome = std::nullopt) {
    args.insert(args.begin(), "connect");
    RunOptions o;
    o.env = {{"HOME", home_.path()}, {"FLWR_HOME", flwrHome}};
    RunResult r = RunCorvane(args, o);
    EXPECT_EQ((r.out + r.err).find(kSecret), std::string::npos) << "the secret was printed";
    return r;
  }
  std::string Config() const { return home_ / ".flwr/config.toml"; }

  // Beside letters and digits this holds '-', '_', '.' and '~', the full set of characters that
  // the command's own error message allows, so a check that became too strict would fail these
  // tests.
  const std::string kSecret = "Zq3-proxy_secret.value~0123456789abcdef";
  TempDir home_;
};

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

TEST_F(Connect, AddsToAnExistingConfigAndASecondRunChangesNothing) {
  const std::string before = kFlowerDefault +
                             "\n# my own notes\n[superlink.lab]\naddress = "
                             "\"10.1.2.3:9093\"\ninsecure = true  # lab machine\n";
  // The file starts out readable by others so that the run has to tighten it: the mode is expected
  // to be 0600 afterwards, and the output has to carry the warning about it.
  WriteTestFile(Config(), before, 0644);

  RunResult first = Run();
  ASSERT_EQ(first.exit_code, 0) << Describe(first);
  const std::string after = ReadTestFile(Config());
  // The expected text is the old one with a block appended, so the user's notes, the lab entry and
  // its trailing comment must all survive. The entry names the CA file and has no `insecure` line.
  EXPECT_EQ(after, before +
                       "\n[superlink.corvane]\naddress = \"127.0.0.1:9093\"\n"
                       "root-certificates = \"" +
                       CA() + "\"\n");
  // The secret went to Flower's store on standard input, for the address as
  // the configuration names it; never on a command line.
  EXPECT_EQ(ReadTestFile(home_ / "python.stdin"), kSecret + "\n");
  const std::string args = ReadTestFile(home_ / "python.args");
  EXPECT_EQ(args.find(kSecret), std::string::npos) << args;
  // With one argument per line, the surrounding line breaks show that the address and the user
  // name are two whole arguments next to each other, and that at least one other argument comes
  // before them.
  EXPECT_NE(args.find("\n127.0.0.1:9093\ncorvane\n"), std::string::npos) << args;
  EXPECT_EQ(FileMode(Config()), 0600);
  EXPECT_EQ(
      testutil::SplitLines(first.out),
      (std::vector<std::string>{
          "✓ Added SuperLink \"corvane\" to " + Config(),
          "⚠ " + Config() + " was open to other users; now only you can read it (0600)",
          "ℹ   Address: 127.0.0.1:9093, the Corvane proxy (user corvane, password from " +
              home_.path() + "/.corvane/config/proxy_secret, kept in Flower's credential store)",
          "ℹ The default SuperLink stays \"local\"; name \"corvane\" in flwr commands or "
          "run 'corvane connect --default'",
          "ℹ ",
          "Next, with a stack running ('corvane spin'), from your Flower app's directory:",
          "ℹ   " + home_.path() +
              "/.corvane/venv/flowerai-env/bin/flwr run . corvane "
              "--stream",
      }));

  // Replacing the file by a rename would give it a new inode, and writing it in place would change
  // its modification time, so the two together catch either kind of rewrite. Nanoseconds are
  // compared because both runs can fall within the same second.
  struct stat st1, st2;
  ASSERT_EQ(::stat(Config().c_str(), &st1), 0);
  RunResult second = Run();
  ASSERT_EQ(second.exit_code, 0) << Describe(second);
  ASSERT_EQ(::stat(Config().c_str(), &st2), 0);
  EXPECT_EQ(ReadTestFile(Config()), after);
  EXPECT_EQ(st2.st_ino, st1.st_ino) << "the file was written again";
  EXPECT_TRUE(st2.st_mtim.tv_sec == st1.st_mtim.tv_sec &&
              st2.st_mtim.tv_nsec == st1.st_mtim.tv_nsec);
  EXPECT_NE(second.out.find("✓ SuperLink \"corvane\" in " + Config() + " is up to date"),
            std::string::npos)
      << second.out;

  // Another port and --default rewrite the entry and the default only.
  RunResult third = Run({"--port", "9100", "--default"});
  ASSERT_EQ(third.exit_code, 0) << Describe(third);
  std::string want = after;
  // 17 is the length of `default = "local"`: 10 characters up to the opening quote and 7 for the
  // quoted word.
  want.replace(want.find("default = \"local\""), 17, "default = \"corvane\"");
  // The lab entry also ends in port 9093, so the search text includes the start of the next line,
  // which only the corvane entry has. Just the first 4 characters of the match, the port, are
  // replaced.
  want.replace(want.find("9093\"\nroot-certificates"), 4, "9100");
  EXPECT_EQ(ReadTestFile(Config()), want);
  EXPECT_NE(third.out.find("✓ \"corvane\" is now the default SuperLink"), std::string::npos);
}

TEST_F(Connect, NewConfigUnderFlwrHomeIsPrivate) {
  // Neither this directory nor its parent exists yet, so the command has to create them, and the
  // modes checked below are the ones it chose itself.
  const std::string flwrHome = home_ / "elsewhere/flwr";
  RunResult r = Run({}, flwrHome);
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(FileMode(flwrHome), 0700);
  EXPECT_EQ(FileMode(flwrHome + "/config.toml"), 0600);
  EXPECT_EQ(ReadTestFile(flwrHome + "/config.toml"),
            "[superlink]\ndefault = \"corvane\"\n\n[superlink.corvane]\naddress = "
            "\"127.0.0.1:9093\"\nroot-certificates = \"" +
                CA() + "\"\n");
  EXPECT_NE(r.out.find("✓ \"corvane\" is now the default SuperLink"), std::string::npos);
  // A mode of -1 stands for a file that does not exist.
  EXPECT_EQ(FileMode(Config()), -1) << "~/.flwr must stay untouched";
}

// Without the login node's CA flwr could only trust anyone: nothing is written.
TEST_F(Connect, RefusedWithoutTheLoginCA) {
  ::unlink(CA().c_str());
  WriteTestFile(Config(), kFlowerDefault, 0600);
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(r.err,
            "✗ No login node CA at " + CA() + ": run 'corvane init' or 'corvane start' first\n");
  EXPECT_EQ(ReadTestFile(Config()), kFlowerDefault);
}

TEST_F(Connect, LinkedConfigStaysLinked) {
  WriteTestFile(home_ / "dotfiles/flwr.toml", kFlowerDefault, 0600);
  // Unlike WriteTestFile in the other tests, symlink does not create the directory that the link
  // goes into.
  ASSERT_EQ(::mkdir((home_ / ".flwr").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((home_ / "dotfiles/flwr.toml").c_str(), Config().c_str()), 0);
  RunResult r = Run();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  struct stat st;
  // lstat looks at the link itself, where stat would follow it and report a regular file. Renaming
  // a new file over the path would replace the link and fail this check; the next one makes sure
  // the edit reached the link's target.
  ASSERT_EQ(::lstat(Config().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(ReadTestFile(home_ / "dotfiles/flwr.toml").find("[superlink.corvane]"),
            std::string::npos);
}

TEST_F(Connect, FailuresLeaveTheConfigAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> secret;  // nullopt: no secret file
    std::string config;
    std::vector<std::string> args;
    // The whole of standard error, with {home} and {config} standing for paths that differ from
    // run to run. They are filled in before the comparison.
    std::string err;
  } cases[] = {
      {"no proxy secret",
       std::nullopt,
       kFlowerDefault,
       {},
       "✗ No proxy secret at {home}/.corvane/config/proxy_secret: run 'corvane init', then "
       "'corvane start', first\n"},
      {"secret that is no URL user info",
       std::string("a b@c\n"),
       kFlowerDefault,
       {},
       "✗ The proxy secret in {home}/.corvane/config/proxy_secret is not one line of letters, "
       "digits, '-', '.', '_' or '~'; remove the file and run 'corvane start' to make a new "
       "one\n"},
      {"config it cannot edit",
       std::string("ok\n"),
       "[superlink]\ncorvane.address = \"x\"\n",
       {},
       "✗ Failed to update the Flower configuration {config}: line 2: SuperLink \"corvane\" is "
       "set inside [superlink]; move it to its own [superlink.corvane] table or remove it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((home_ / ".corvane/config/proxy_secret").c_str());
    // SetUp or the case before has left a secret behind, so it is removed first. Without that, the
    // case with no secret would find one and succeed.
    if (c.secret) WriteTestFile(home_ / ".corvane/config/proxy_secret", *c.secret, 0600);
    WriteTestFile(Config(), c.config, 0644);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    std::string err = c.err;
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{home}", home_.path()}, {"{config}", Config()}}) {
      // Only the first occurrence is replaced, which is enough while a message names each path at
      // most once. A message that repeats one would need a loop here.
      if (auto at = err.find(key); at != std::string::npos) err.replace(at, key.size(), value);
    }
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(ReadTestFile(Config()), c.config);
    // A successful run tightens 0644 to 0600. A failed one must leave even the mode as it was.
    EXPECT_EQ(FileMode(Config()), 0644);
  }
  RunResult badPort = Run({"--port", "70000"});
  EXPECT_EQ(badPort.exit_code, 1);
}

// Without Flower's store written, an address would only be refused: the
// configuration stays as it was, and the user is told why.
TEST_F(Connect, NoCredentialStoreNoConfig) {
  struct Case {
    const char* name;
    // The script to put in place of the venv's Python. The second one prints a two-line traceback
    // and exits with 1, and the error expected from the command quotes its last line and the exit
    // status, not the "Traceback" line.
    std::optional<std::string> python;  // nullopt: no venv
    std::string err;
  } cases[] = {
      {"no venv", std::nullopt, "✗ Flower's credential store was not written: "},
      {"no Flower in it",
       std::string("#!/bin/sh\necho 'Traceback (most recent call last):'\n"
                   "echo \"ModuleNotFoundError: No module named 'flwr'\"\nexit 1\n"),
       "✗ Flower's credential store was not written: ModuleNotFoundError: No module named "
       "'flwr': exit status 1 (is Flower installed? run 'corvane init')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Python().c_str());
    if (c.python) WriteTestFile(Python(), *c.python, 0755);
    WriteTestFile(Config(), kFlowerDefault, 0644);
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 1) << Describe(r);
    // Only the start is compared, because the case without a venv leaves the reason open. The
    // advice that ends the message is therefore looked for separately.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(is Flower installed? run 'corvane init')"), std::string::npos);
    EXPECT_EQ(ReadTestFile(Config()), kFlowerDefault);
  }
}

}  // namespace
}  // namespace corvane
