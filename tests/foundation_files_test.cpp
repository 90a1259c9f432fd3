// The home-directory layout, directory creation, whole-file writes and the
// API token's sources.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/token.h"
#include "home/paths.h"
#include "testutil.h"
#include "util/file.h"
#include "util/http/server.h"

namespace corvane {
namespace {

using testutil::FileMode;
using testutil::ReadTestFile;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteTestFile;

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// queried, such as a missing one or a dangling link, gives false.
bool IsDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names come in whatever order readdir yields, so callers compare counts, not sequences. A
// directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      // Only the two exact names are dropped. Other dot names, such as .corvane, stay in the list,
      // so a hidden directory made by mistake is still noticed.
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

TEST(Paths, AccessorsJoinAndCleanHome) {
  using Accessor = std::function<Result<std::string>()>;
  // GetCorvaneTempDir is left out on purpose: it creates its directory, which would break the
  // check at the end that the home is still empty.
  const std::vector<std::pair<Accessor, std::string>> accessors = {
      {home::GetCorvaneHome, ""},
      {home::GetCorvaneBinDir, "/bin"},
      {home::GetCorvaneDataDir, "/data"},
      {home::GetCorvaneLogsDir, "/logs"},
      {home::GetCorvaneConfigDir, "/config"},
  };
  TempDir t;
  // Four spellings of one directory. The last goes through x, which does not exist, so the
  // accessors have to resolve ".." on the text of the path and not by asking the file system.
  for (const std::string& home :
       {t.path(), t.path() + "/", t.path() + "//", t.path() + "/./x/.."}) {
    ScopedEnv env("HOME", home);
    for (const auto& [get, suffix] : accessors) {
      auto p = get();
      ASSERT_TRUE(p.ok()) << home << ": " << p.message();
      EXPECT_EQ(p.value(), t.path() + "/.corvane" + suffix) << home;
    }
  }
  // None of them creates anything.
  EXPECT_TRUE(Entries(t.path()).empty());
}

TEST(Paths, CleanPathTable) {
  // A ".." at the root has nothing to remove and is dropped. In "a/../../b" the first ".." cancels
  // "a" and the second has nothing left to cancel, so it stays: "../b". An empty path becomes ".",
  // never an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
      {"/", "/"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // A later part that starts with a slash does not restart the path: "/.corvane" is still placed
  // below "/home/u", and the doubled and trailing slashes go.
  EXPECT_EQ(JoinPath({"/home/u/", "/.corvane", "tmp/"}), "/home/u/.corvane/tmp");
  EXPECT_EQ(DirName("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(DirName("c.txt"), ".");
}

TEST(Paths, WithoutHomeEveryAccessorFailsWithTheHomeError) {
  // Two ways to have no home: HOME unset, and HOME set but empty. An empty value must not pass, or
  // the paths would be built from the root or the working directory.
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("HOME", home);
    for (auto get : {home::GetCorvaneHome, home::GetCorvaneTempDir, home::GetCorvaneBinDir,
                     home::GetCorvaneDataDir, home::GetCorvaneLogsDir, home::GetCorvaneConfigDir}) {
      auto p = get();
      ASSERT_FALSE(p.ok());
      // rfind with position 0 can match only at the start, so this is a "starts with" test. What
      // follows the prefix is left open.
      EXPECT_EQ(p.message().rfind("failed to get home directory: ", 0), 0u) << p.message();
      // The temp accessor adds a prefix of its own when creating the directory fails. A missing
      // home is found before that step, so its error must come through without that prefix.
      EXPECT_EQ(p.message().find("temp directory"), std::string::npos) << p.message();
    }
  }
}

TEST(Paths, TempDirIsCreatedOnEveryCall) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  // Private: job scripts and unpacked Flower apps land there.
  const int want_mode = 0700 & ~static_cast<int>(testutil::CurrentUmask());

  auto tmp = home::GetCorvaneTempDir();
  ASSERT_TRUE(tmp.ok()) << tmp.message();
  EXPECT_EQ(tmp.value(), home / ".corvane/tmp");
  // The parent is made on the way and has to be as private as tmp itself. With a umask of 022 both
  // come out as 0700.
  EXPECT_EQ(FileMode(home / ".corvane"), want_mode);
  EXPECT_EQ(FileMode(home / ".corvane/tmp"), want_mode);

  // Only tmp is removed and .corvane stays. The next call must look at the disk again instead of
  // relying on the earlier success.
  ASSERT_EQ(::rmdir(tmp.value().c_str()), 0);
  ASSERT_TRUE(home::GetCorvaneTempDir().ok());
  EXPECT_TRUE(IsDir(tmp.value()));

  // A file at the path is no temporary directory: refused, kept as it is.
  ASSERT_EQ(::rmdir(tmp.value().c_str()), 0);
  WriteTestFile(tmp.value(), "not a dir");
  auto again = home::GetCorvaneTempDir();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ReadTestFile(tmp.value()), "not a dir");
}

TEST(Paths, TempDirCreationFailureIsWrapped) {
  // A dangling symbolic link where .corvane belongs: the status query says
  // "no such file", and creating below it fails.
  TempDir home;
  // This failure does not depend on permission bits, so it also happens when the tests run as
  // root, whom a read-only directory would not stop.
  ASSERT_EQ(::symlink((home / "gone").c_str(), (home / ".corvane").c_str()), 0);
  ScopedEnv env("HOME", home.path());
  auto tmp = home::GetCorvaneTempDir();
  ASSERT_FALSE(tmp.ok());
  // Two layers of message: the temp accessor's prefix, then CreateDirectory's. The inner one names
  // the whole path asked for, not the component that failed, and the system's reason after it is
  // not pinned down.
  EXPECT_EQ(tmp.message().rfind("failed to create temp directory: failed to create directory " +
                                    home / ".corvane/tmp" + ": ",
                                0),
            0u)
      << tmp.message();
}

TEST(Files, CreateDirectory) {
  TempDir t;
  ASSERT_TRUE(CreateDirectory(t / "a/b/c", 0750).ok());
  EXPECT_TRUE(IsDir(t / "a/b/c"));
  // Every directory made gets the mode (less the umask), parents included.
  const int made = 0750 & ~static_cast<int>(testutil::CurrentUmask());
  // With a umask of 022 the mode stays 0750; with 077 it becomes 0700. Computing it keeps the test
  // independent of the environment it runs in.
  for (const char* dir : {"a", "a/b", "a/b/c"}) EXPECT_EQ(FileMode(t / dir), made) << dir;
  // An existing directory: success, nothing changed.
  ::chmod((t / "a").c_str(), 0755);
  // Success means that the directory exists, not that it has the mode asked for. A caller that
  // needs 0700 on an existing directory has to see to that itself.
  EXPECT_TRUE(CreateDirectory(t / "a", 0700).ok());
  EXPECT_EQ(FileMode(t / "a"), 0755);
  // A regular file where the directory, or one of its parents, should be is
  // no directory: refused, the file kept.
  WriteTestFile(t / "f", "keep", 0600);
  // The file is the last component in the first path and two levels above it in the second. Both
  // must give the same reason, although mkdir itself reports "File exists" for the first.
  for (const std::string& path : {t / "f", t / "f/sub/dir"}) {
    Status refused = CreateDirectory(path, 0755);
    ASSERT_FALSE(refused.ok()) << path;
    EXPECT_NE(refused.message().find("Not a directory"), std::string::npos) << refused.message();
  }
  EXPECT_EQ(ReadTestFile(t / "f"), "keep");
  // Creation that fails.
  ASSERT_EQ(::symlink((t / "gone").c_str(), (t / "dangling").c_str()), 0);
  Status st = CreateDirectory(t / "dangling/sub", 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to create directory " + t / "dangling/sub: ", 0), 0u)
      << st.message();
}

// Any of the four levels may appear between one thread's check and its mkdir. Losing that race has
// to count as success, or some of the eight calls would fail.
TEST(Files, CreateDirectoryFromManyThreadsAtOnce) {
  TempDir t;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    // The threads only count failures in an atomic, and the check is made after the join. The join
    // also keeps the captured references valid.
    threads.emplace_back([&] {
      if (!CreateDirectory(t / "x/y/z/w", 0755).ok()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(IsDir(t / "x/y/z/w"));
}

TEST(Files, WriteFile) {
  TempDir t;
  const int umask = static_cast<int>(testutil::CurrentUmask());

  // Three levels down, only the first exists: the file and the directories
  // made for it get the modes asked for.
  ::mkdir((t / "one").c_str(), 0755);
  // The two modes are separate: 0640 for the file, 0750 for the directories made above it. With a
  // umask of 077 they become 0600 and 0700.
  ASSERT_TRUE(WriteFile(t / "one/two/three/file.txt", "hello", 0640, 0750).ok());
  EXPECT_EQ(ReadTestFile(t / "one/two/three/file.txt"), "hello");
  EXPECT_EQ(FileMode(t / "one/two/three/file.txt"), 0640 & ~umask);
  EXPECT_EQ(FileMode(t / "one/two"), 0750 & ~umask);

  // A longer file is replaced whole; its mode stays, looser or tighter.
  for (int mode : {0600, 0644}) {
    WriteTestFile(t / "kept", std::string(10000, 'x'), static_cast<mode_t>(mode));
    // The 0600 here applies only to a file that is newly made, so the round that starts at 0644
    // must end at 0644. Writing 5 bytes over 10000 without replacing the rest would leave 9995 old
    // ones behind.
    ASSERT_TRUE(WriteFile(t / "kept", "short", 0600, 0700).ok());
    EXPECT_EQ(ReadTestFile(t / "kept"), "short");
    EXPECT_EQ(FileMode(t / "kept"), mode);
  }

  // Empty and binary content.
  ASSERT_TRUE(WriteFile(t / "empty", "", 0644, 0755).ok());
  EXPECT_EQ(ReadTestFile(t / "empty"), "");
  // The explicit length is needed: without it the string would end at the zero byte and hold just
  // "a".
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(WriteFile(t / "bin", binary, 0644, 0755).ok());
  EXPECT_EQ(ReadTestFile(t / "bin"), binary);

  // No temporary file is left behind.
  EXPECT_EQ(Entries(t.path()).size(), 4u);
  EXPECT_EQ(Entries(t / "one/two/three").size(), 1u);
}

TEST(Files, WriteFileErrors) {
  TempDir t;
  // The parent cannot be created: the directory error, unchanged.
  ASSERT_EQ(::symlink((t / "gone").c_str(), (t / "dangling").c_str()), 0);
  Status st = WriteFile(t / "dangling/sub/file", "x", 0644, 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to create directory " + t / "dangling/sub: ", 0), 0u)
      << st.message();
  // The file itself cannot be written: a directory in its place, or a file
  // in place of its parent.
  WriteTestFile(t / "f", "x");
  ::mkdir((t / "d").c_str(), 0755);
  st = WriteFile(t / "d", "new", 0644, 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to write file " + t / "d: ", 0), 0u) << st.message();
  // Here the parent is the regular file, so the error comes from the directory step and names the
  // parent, not the file to be written.
  st = WriteFile(t / "f/file", "new", 0644, 0755);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("failed to create directory " + t / "f: ", 0), 0u) << st.message();
  EXPECT_TRUE(IsDir(t / "d"));
  EXPECT_EQ(ReadTestFile(t / "f"), "x");
  // The three are dangling, f and d. The failed write onto d must clean up after itself as a
  // successful one does.
  EXPECT_EQ(Entries(t.path()).size(), 3u) << "a temporary file was left behind";
}

// ---- API token ----------------------------------------------------------------------

TEST(ApiTokenSource, LoadPrefersEnvironmentThenFirstFileLine) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> file;  // nullopt: no file
    std::string want;                 // "" means an error
  };
  // In the trimmed row, cutting at the line feed leaves the carriage return, which trimming then
  // removes with the blanks. A blank first line is an error: the search does not go on to the
  // second line.
  const std::vector<Case> cases = {
      {"env only", "env-token", std::nullopt, "env-token"},
      {"env wins", "env-token", "file-token\n", "env-token"},
      {"empty env ignored", "", "file-token\n", "file-token"},
      {"trimmed first line", std::nullopt, " \tfile-token \r\nsecond\n", "file-token"},
      {"no newline", std::nullopt, "file-token", "file-token"},
      {"no token anywhere", std::nullopt, std::nullopt, ""},
      {"blank first line", std::nullopt, "  \nfile-token\n", ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    ScopedEnv e("CORVANE_API_TOKEN", c.env);
    if (c.file) WriteTestFile(home / ".corvane/config/api_token", *c.file, 0600);
    auto tok = api::LoadAPIToken();
    if (c.want.empty()) {
      EXPECT_FALSE(tok.ok()) << c.name << " gave " << (tok.ok() ? tok.value() : "");
    } else {
      ASSERT_TRUE(tok.ok()) << c.name << ": " << tok.message();
      EXPECT_EQ(tok.value(), c.want) << c.name;
    }
  }
}

TEST(ApiTokenSource, EnsureCreatesOnlyWhenThereIsNone) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  // A token in the environment of whoever runs the tests would take precedence, and no file would
  // be needed.
  ScopedEnv e("CORVANE_API_TOKEN", std::nullopt);
  const std::string path = home / ".corvane/config/api_token";

  auto first = api::EnsureAPIToken();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_TRUE(std::regex_match(first.value(), std::regex("[0-9a-f]{64}"))) << first.value();
  EXPECT_EQ(FileMode(path), 0600);
  // Only the first 64 characters are compared, which leaves room for a line ending after the
  // token.
  EXPECT_EQ(ReadTestFile(path).substr(0, 64), first.value());

  // The second call has to return what the first one stored. A new token here would shut out
  // clients that already hold the old one.
  auto second = api::EnsureAPIToken();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value());

  // Another home gets another token.
  TempDir other;
  ScopedEnv h2("HOME", other.path());
  auto third = api::EnsureAPIToken();
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third.value(), first.value());

  // An unusable file is reported, never silently replaced.
  WriteTestFile(other / ".corvane/config/api_token", "\n", 0600);
  // Only a missing file leads to a new token. This one exists, but its first line is empty.
  EXPECT_FALSE(api::EnsureAPIToken().ok());
  EXPECT_EQ(ReadTestFile(other / ".corvane/config/api_token"), "\n");
}

TEST(ApiTokenSource, TokenEquals) {
  // The comparison is exact: a shared prefix is not enough and case matters. Two empty strings are
  // equal, so a caller must rule out an empty expected token before relying on the result.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "abcd", false},
      {"", "", true},       {"abc", "", false},    {"ABC", "abc", false},
  };
  for (const auto& [a, b, want] : cases)
    EXPECT_EQ(http::TokenEquals(a, b), want) << a << " vs " << b;
}

}  // namespace
}  // namespace corvane
