#include <crypt.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "proxy/credentials.h"
#include "testutil.h"
#include "util/secret.h"

namespace corvane {
namespace {

using testutil::FileMode;
using testutil::ReadTestFile;
using testutil::WriteTestFile;

TEST(CaddyMinorVersion, Lines) {
  struct {
    std::string line;
    int want;
  } cases[] = {
      {"v2.11.9 h1:bhZtcRKQOq0fuLvEgCdPYvUxXyGn9kzjG4lh2332DTE=\n", 11},
      {"2.6.2\n", 6},
      {"v2.8.0", 8},
      {"v1.0.4", -1},
      {"caddy: command not found", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::CaddyMinorVersion(c.line), c.want) << c.line;
}

// A hash checks its own secret only, salts differ, and what bcrypt would
// check only in part is refused.
TEST(BcryptHash, ChecksTheSecretAndRefusesWhatItCannotHold) {
  const std::string secret(64, 'a');
  auto hash = BcryptHash(secret, 4);
  ASSERT_TRUE(hash.ok()) << hash.message();
  EXPECT_EQ(hash->rfind("$2b$04$", 0), 0u) << hash.value();
  EXPECT_EQ(hash->size(), 60u);
  crypt_data data{};
  EXPECT_EQ(std::string(crypt_r(secret.c_str(), hash->c_str(), &data)), hash.value());
  EXPECT_NE(std::string(crypt_r((secret + "b").c_str(), hash->c_str(), &data)), hash.value());
  EXPECT_NE(BcryptHash(secret, 4).value(), hash.value());

  struct {
    std::string secret;
    int cost;
  } refused[] = {{"s", 3}, {"s", 32}, {std::string(73, 'a'), 4}, {std::string("a\0b", 3), 4}};
  for (const auto& r : refused) EXPECT_FALSE(BcryptHash(r.secret, r.cost).ok()) << r.cost;
}

// A secret file is made once, private, and read back the same; a file that
// is there but unusable is an error, never replaced.
TEST(SecretFile, MadeOncePrivateAndKept) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/config";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/proxy_secret";

  auto first = EnsureSecretFile(path);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(first.value().size(), 64u);
  EXPECT_EQ(first.value().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadTestFile(path), first.value() + "\n");
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(dir), 0700);

  // Loosened by hand: read back the same, and closed again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto again = EnsureSecretFile(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value());
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_NE(EnsureSecretFile(tmp.path() + "/other").value(), first.value());

  WriteTestFile(path, " \n", 0600);
  auto empty = EnsureSecretFile(path);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.message(), "secret file " + path + " is empty");
  EXPECT_EQ(ReadTestFile(path), " \n");
}

}  // namespace
}  // namespace corvane
